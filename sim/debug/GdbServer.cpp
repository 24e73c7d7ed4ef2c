/*
 * Runs the connections of the GDB server and the runs of the target. One poll loop, serve, waits
 * on a wake pipe, the listening socket, the client and any refused clients, and hands complete
 * packets to handle. A resumed target runs in a thread of its own, which stores its stop in
 * result_, sets runDone_ and writes to the pipe; the loop then joins it and sends the stop if the
 * client waits for one. The loop's side uses the target only while no run is in progress, calling
 * haltAndWait first where needed. listen comes before serve.
 */
#include "debug/GdbServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/core.h>

#include "core/Diagnostics.h"

namespace vboard::debug {

namespace {
constexpr const char* kRefusal = "vboard: a debugger is already attached; one client at a time";
constexpr const char* kRefusedLog = "gdb: refused a second client";
// A refused client is answered this long, and this often at most: GDB gives up after
// its second packet.
constexpr auto kRefusalTime = std::chrono::seconds(2);
constexpr int kRefusalAnswers = 8;
// Past this number a further client gets the plain line and is closed at once, so refused
// connections can't pile up.
constexpr size_t kMaxRefused = 4;

// For a client that does not speak the protocol (telnet, nc).
void sendRefusalLine(int fd) {
    const std::string line = std::string(kRefusal) + "\n";
    // The flags keep the server going whatever the peer does: no SIGPIPE if it has gone, no wait
    // if its buffer is full. The result doesn't matter, as the connection is about to be closed.
    [[maybe_unused]] const ssize_t w = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}
}  // namespace

GdbServer::GdbServer(DebugTarget& target, GdbServerSettings settings)
    : target_(target), settings_(std::move(settings)) {
    // Non-blocking at both ends: serve reads until the pipe is empty, which would otherwise hang,
    // and a writer never waits on a full pipe.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("gdb server: no pipe");
    // Gives `?` an answer before the first run has produced a stop.
    lastStop_.kind = StopEvent::Kind::Halted;
    lastStop_.signal = kSigTrap;
}

GdbServer::~GdbServer() {
    // The run comes first: its thread still writes to the pipe closed below, and destroying a
    // thread that was not joined ends the program.
    if (running_) haltAndWait();
    if (clientFd_ >= 0) ::close(clientFd_);
    while (!refused_.empty()) closeRefused(0);
    if (listenFd_ >= 0) ::close(listenFd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void GdbServer::log(const std::string& line) const {
    if (settings_.log) settings_.log(line);
}

void GdbServer::listen() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("gdb server: no socket");
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(settings_.port);
    // inet_pton takes only dotted numbers, so this one name is translated by hand.
    const std::string host = settings_.address == "localhost" ? "127.0.0.1" : settings_.address;
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        throw std::runtime_error("gdb server: not an IPv4 address: " + settings_.address);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 4) != 0)
        throw std::runtime_error(fmt::format("gdb server: cannot listen on {}:{}: {}", settings_.address,
                                             settings_.port, std::strerror(errno)));
    // With port 0 the system picks a free one, so the real number is read back from the socket.
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (host != "127.0.0.1")
        log(fmt::format("warning: the GDB server listens on {}:{}: anyone who can reach it can run code on the board",
                        settings_.address, port_));
}

void GdbServer::stop() {
    // Set before the write, so that the loop finds it when the pipe wakes it.
    stopping_ = true;
    const char c = 's';
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &c, 1);
}

void GdbServer::startRunning() {
    // startRun must not be called during a run: assigning over a thread that is still joinable
    // ends the program.
    if (!running_) startRun(false);
}

void GdbServer::serve() {
    using clock = std::chrono::steady_clock;
    std::vector<pollfd> fds;
    while (!stopping_) {
        // Negative descriptors are left out by poll().
        fds.assign({{wake_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}, {clientFd_, POLLIN, 0}});
        int timeout = -1;
        for (const Refused& r : refused_) {
            fds.push_back({r.fd, POLLIN, 0});
            // Rounded up, because rounding down would give a timeout of 0 in the last millisecond
            // and make the loop spin.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(r.until - clock::now()).count();
            // Keeps the nearest deadline: with 1500, 700 and 900 ms left the timeout goes 1500,
            // 700, 700. Without refused clients it stays at -1 and poll waits for as long as it
            // takes.
            timeout = static_cast<int>(std::clamp<int64_t>(left, 0, timeout < 0 ? INT32_MAX : timeout));
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("gdb server: poll failed");
        }
        // From the back, so that closing one leaves the indices before it as they were.
        for (size_t i = refused_.size(); i-- > 0;) {
            Refused& r = refused_[i];
            const bool ready = fds[3 + i].revents & (POLLIN | POLLHUP | POLLERR);
            if ((ready && !answerRefused(r)) || clock::now() >= r.until) closeRefused(i);
        }
        if (fds[0].revents & POLLIN) {
            char buf[16];
            while (::read(wake_[0], buf, sizeof buf) > 0) {
            }
            // A wake left over from a run already joined finds runDone_ clear.
            if (running_ && runDone_) onRunEnded();
        }
        if (stopping_) break;
        if (clientFd_ >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) onClientData();
        // After the client's own data, so that if it has just gone, its place is free for the one
        // now waiting.
        if (fds[1].revents & POLLIN) acceptClient();
        // Packets that came in while a reply waited for its acknowledgement.
        while (rsp_ && rsp_->pending() && !stopping_) processEvents();
    }
    if (running_) haltAndWait();
}

void GdbServer::acceptClient() {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (clientFd_ >= 0) {
        refuse(fd);
        return;
    }
    adopt(fd);
}

void GdbServer::refuse(int fd) {
    if (refused_.size() >= kMaxRefused) {
        log(kRefusedLog);
        sendRefusalLine(fd);
        ::close(fd);
        return;
    }
    // Kept open until its time is up, so that GDB can send its first packets and get the reason as
    // a reply.
    refused_.push_back({fd, Rsp(fd, settings_.packetSize), std::chrono::steady_clock::now() + kRefusalTime});
}

void GdbServer::logForeign(const Rsp& rsp) const {
    log(fmt::format("gdb: closed a connection that does not speak GDB's protocol (it began \"{}\"); nothing was run",
                    printable(rsp.opening().substr(0, 40))));
}

// Each packet gets the refusal as an error reply: GDB prints it as the reason its
// `target remote` failed. False once the client has gone or had its answers.
bool GdbServer::answerRefused(Refused& r) {
    // The result is used only at the end: packets that arrived before the client hung up are still
    // gone through.
    const bool alive = r.rsp.receive();
    if (r.rsp.foreign()) {
        logForeign(r.rsp);
        return false;
    }
    if (r.rsp.started() && !r.logged) {
        log(kRefusedLog);
        r.logged = true;
    }
    RspEvent e;
    // Interrupts are neither answered nor counted. `answered` can pass the limit, since packets
    // beyond it are counted but get no reply.
    while (r.rsp.next(e))
        if (e.kind != RspEvent::Kind::Interrupt && r.answered++ < kRefusalAnswers)
            r.rsp.post(std::string("E.") + kRefusal);
    return alive && r.answered < kRefusalAnswers;
}

void GdbServer::closeRefused(size_t i) {
    const Refused& r = refused_[i];
    // A foreign client was logged by answerRefused and gets no line. One that stayed silent is
    // logged here and gets the refusal as plain text.
    if (!r.rsp.foreign()) {
        if (!r.logged) log(kRefusedLog);
        if (r.answered == 0) sendRefusalLine(r.fd);
    }
    ::close(r.fd);
    // Last, because `r` refers into this vector.
    refused_.erase(refused_.begin() + static_cast<std::ptrdiff_t>(i));
}

void GdbServer::adopt(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    clientFd_ = fd;
    rsp_ = std::make_unique<Rsp>(fd, settings_.packetSize);
    // Connecting alone doesn't disturb a running board; attachClient halts it once the first bytes
    // prove to be GDB's.
    attached_ = false;
}

// The client's first bytes were the protocol's. Attaching halts the core; a new session
// starts without the last one's breakpoints.
void GdbServer::attachClient() {
    attached_ = true;
    // The halt must come before the calls to the target below. Its result becomes the stop that
    // the new client's `?` reports.
    if (running_) {
        haltAndWait();
        lastStop_ = result_;
    }
    replyPending_ = false;
    watchStepDone_ = false;
    target_.clearBreakpoints();
    target_.attach(true);
    log("gdb: client attached");
}

void GdbServer::closeClient() {
    ::close(clientFd_);
    clientFd_ = -1;
    rsp_.reset();
    attached_ = false;
}

void GdbServer::dropClient(const char* why) {
    if (!attached_) {
        closeClient();  // it never spoke: the target knows nothing of it
        return;
    }
    // The target is told only while no run is in it; a running board runs on.
    if (running_) {
        // The run is interrupted just long enough to tell the target, then started again.
        haltAndWait();
        target_.attach(false);
        startRun(false);
    } else {
        target_.attach(false);
    }
    closeClient();
    replyPending_ = false;
    log(fmt::format("gdb: client {}{}", why, running_ ? "; the board runs on" : "; the board stays halted"));
}

void GdbServer::onClientData() {
    const bool alive = rsp_->receive();
    peakBuffered_ = std::max<size_t>(peakBuffered_, rsp_->buffered());
    if (rsp_->foreign()) {
        logForeign(*rsp_);
        closeClient();
        return;
    }
    if (!alive) {
        dropClient("went away");  // what it sent last is not run
        return;
    }
    // Attaching precedes the packets, so the first of them already finds the core halted and the
    // old breakpoints gone.
    if (!attached_ && rsp_->started()) attachClient();
    processEvents();
}

void GdbServer::processEvents() {
    RspEvent e;
    // `rsp_` is tested each time because a packet, such as a detach, may have closed the
    // connection.
    while (rsp_ && rsp_->next(e)) {
        // Nothing a client queued runs once it has gone.
        if (rsp_->hungUp()) {
            dropClient("went away");
            return;
        }
        switch (e.kind) {
            case RspEvent::Kind::Interrupt:
                // Only a request: the run ends in its own time and onRunEnded sends the stop. With
                // the core halted an interrupt has no effect.
                if (running_) halt_ = true;
                break;
            case RspEvent::Kind::TooLong:
                rsp_->send("E02");
                break;
            case RspEvent::Kind::Packet:
                // All-stop: a packet while the target runs (after `monitor reset run` or
                // `monitor resume`) halts it first; nobody waits for that stop.
                if (running_) {
                    haltAndWait();
                    replyPending_ = false;
                    lastStop_ = result_;
                }
                handle(e.data);
                break;
        }
        if (clientFd_ < 0) return;
    }
}

void GdbServer::resume(bool step) {
    // The client steps once after a watchpoint hit to get past the access. That step is reported
    // as done without running the core, and only once, since sendStop clears the flag for a stop
    // of kind Step.
    if (step && watchStepDone_) {
        StopEvent done;
        done.kind = StopEvent::Kind::Step;
        lastStop_ = done;
        sendStop(done);
        return;
    }
    replyPending_ = true;
    startRun(step);
}

void GdbServer::startRun(bool step) {
    watchStepDone_ = false;
    // Cleared before the thread starts, or the last halt would stop the new run at once.
    halt_ = false;
    runDone_ = false;
    running_ = true;
    runner_ = std::thread([this, step] {
        // The order matters: the result is stored before runDone_ announces it, and the pipe is
        // written last so that the woken loop finds both.
        result_ = target_.resume(step, halt_);
        runDone_ = true;
        const char c = 'r';
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], &c, 1);
    });
}

// Every run ends here, whether it stopped by itself or was halted. result_ may be read only after
// the join.
void GdbServer::finishRun() {
    runner_.join();
    running_ = false;
    runDone_ = false;
    if (observer_) observer_(result_);
}

// Blocks until the target has returned. If the run had just stopped by itself, result_ holds that
// stop instead of the requested halt.
void GdbServer::haltAndWait() {
    halt_ = true;
    finishRun();
}

void GdbServer::onRunEnded() {
    finishRun();
    lastStop_ = result_;
    // A run that nobody waits for, such as one from startRunning or `monitor resume`, ends without
    // a reply.
    if (clientFd_ >= 0 && replyPending_) {
        replyPending_ = false;
        sendStop(result_);
    }
}

void GdbServer::resetTarget() {
    target_.clearBreakpoints();
    target_.reset();
    lastStop_ = StopEvent{};
    watchStepDone_ = false;
}

void GdbServer::sendStop(const StopEvent& stop) {
    // Set only when the client is told of a watch address; any other stop clears it.
    watchStepDone_ = stop.kind == StopEvent::Kind::Watchpoint && stop.watchAddress;
    // Goes out before the stop reply, as that ends the client's wait for the target.
    if (!stop.text.empty()) rsp_->sendConsole(stop.text + "\n");
    if (stop.kind == StopEvent::Kind::Exited) {
        // The protocol has two digits for the exit code, so 259 is sent as 03.
        rsp_->send(fmt::format("W{:02x}", stop.exitCode & 0xFF));
        return;
    }
    std::string reply = fmt::format("T{:02x}", stop.signal);
    if (stop.kind == StopEvent::Kind::Breakpoint) reply += stop.hardware ? "hwbreak:;" : "swbreak:;";
    if (stop.kind == StopEvent::Kind::Watchpoint && stop.watchAddress) {
        const char* kind = stop.watchKind == WatchKind::Write ? "watch" : stop.watchKind == WatchKind::Read ? "rwatch"
                                                                                                          : "awatch";
        // A write watchpoint hit at 0x20000010 adds "watch:20000010;".
        reply += fmt::format("{}:{:08x};", kind, *stop.watchAddress);
    }
    // The PC and SP save a round trip for each stop.
    for (int r : {kPc, kSp}) {
        // The PC at 0x08000100 adds "0f:00010008;", number and value both in hex. A register that
        // can't be read is left out, and the client asks for it if needed.
        if (const auto v = target_.readRegister(r))
            reply += fmt::format("{:02x}:{};", r,
                                 Rsp::hex(std::string_view(reinterpret_cast<const char*>(&*v), 4)));
    }
    rsp_->send(reply);
}

}  // namespace vboard::debug
