// A GDB server on a fake target, and a raw protocol client through a real socket on
// 127.0.0.1: what a debugger would send, byte for byte, and what comes back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "debug/GdbServer.h"

namespace vboard::debug::testing {

inline StopEvent stopOf(StopEvent::Kind kind, int signal, bool hardware = false) {
    StopEvent s;
    s.kind = kind;
    s.signal = signal;
    s.hardware = hardware;
    return s;
}

// Keeps the whole device in plain public members, so a test can prepare state before a request and
// inspect it after. The overrides run on the thread that serves the connection while the test runs
// on another, which is why the flags and counters a test may poll meanwhile are atomic.
class FakeTarget : public DebugTarget {
public:
    static constexpr uint32_t kFlash = 0x08000000, kFlashSize = 0x10000, kRam = 0x20000000, kRamSize = 0x5000;

    FakeTarget() : flash(kFlashSize, 0xFF), ram(kRamSize, 0) {
        // Each register gets a distinct value, so a reply with registers swapped shows up:
        // register 3 holds 0x3001. The PC is then replaced by an address inside flash.
        for (int i = 0; i < kRegCount; ++i) regs[static_cast<size_t>(i)] = 0x1000U * static_cast<uint32_t>(i) + 1;
        regs[kPc] = 0x08000100;
    }

    std::optional<uint32_t> readRegister(int n) override {
        if (n < 0 || n >= kRegCount) return std::nullopt;
        return regs[static_cast<size_t>(n)];
    }
    bool writeRegister(int n, uint32_t v) override {
        if (n < 0 || n >= kRegCount) return false;
        regs[static_cast<size_t>(n)] = v;
        return true;
    }
    // Returns a pointer only when all n bytes lie in one region. In RAM, 0x20004FFE with n = 2
    // just fits (0x4FFE + 2 = 0x5000) and n = 3 gives null. Flash is refused for writing, so plain
    // memory writes cannot change it; flashErase and flashWrite do that.
    uint8_t* at(uint32_t addr, size_t n, bool forWrite) {
        if (addr >= kRam && addr - kRam + n <= kRamSize) return &ram[addr - kRam];
        if (!forWrite && addr >= kFlash && addr - kFlash + n <= kFlashSize) return &flash[addr - kFlash];
        return nullptr;
    }
    bool readMemory(uint32_t addr, std::span<uint8_t> out) override {
        uint8_t* p = at(addr, out.size(), false);
        if (!p) return false;
        std::copy(p, p + out.size(), out.begin());
        return true;
    }
    bool writeMemory(uint32_t addr, std::span<const uint8_t> data) override {
        // Counted before the range check, so refused writes count too.
        ++memoryWrites;
        uint8_t* p = at(addr, data.size(), true);
        if (!p) return false;
        std::copy(data.begin(), data.end(), p);
        return true;
    }
    std::vector<MemoryRegion> memoryMap() const override {
        return {{MemoryRegion::Type::Flash, kFlash, kFlashSize, 0x400}, {MemoryRegion::Type::Ram, kRam, kRamSize, 0}};
    }
    bool flashErase(uint32_t addr, uint32_t len) override {
        // Only whole 0x400-byte pages can be erased, the block size memoryMap reports: address
        // 0x08000400 with length 0x800 passes, 0x08000200 does not. Testing the absolute address
        // works because kFlash is itself page-aligned.
        if (addr < kFlash || addr - kFlash + len > kFlashSize || addr % 0x400 || len % 0x400) return false;
        std::fill_n(&flash[addr - kFlash], len, 0xFF);
        return true;
    }
    bool flashWrite(uint32_t addr, std::span<const uint8_t> data) override {
        if (addr < kFlash || addr - kFlash + data.size() > kFlashSize) return false;
        // Replaces the bytes outright, whether or not they were erased first.
        std::copy(data.begin(), data.end(), &flash[addr - kFlash]);
        return true;
    }
    bool flashDone() override {
        // Shares its counter with reset(), but leaves the PC alone.
        ++resets;
        return true;
    }
    // `comparators` of each, breakpoints of either kind alike.
    Insertion addBreakpoint(BreakKind k, uint32_t addr) override {
        // The limit is tested before the insertion, so with a full set even a breakpoint already
        // present gets NoComparator. Below the limit a duplicate reports Done and leaves the set
        // unchanged, and a single removal then clears it.
        if (breakpoints.size() >= comparators) return Insertion::NoComparator;
        breakpoints.insert({k, addr});
        return Insertion::Done;
    }
    bool removeBreakpoint(BreakKind k, uint32_t addr) override { return breakpoints.erase({k, addr}) == 1; }
    Insertion addWatchpoint(WatchKind k, uint32_t addr, uint32_t len) override {
        if (watchpoints.size() >= comparators) return Insertion::NoComparator;
        watchpoints.insert({k, addr, len});
        return Insertion::Done;
    }
    bool removeWatchpoint(WatchKind k, uint32_t addr, uint32_t len) override {
        return watchpoints.erase({k, addr, len}) == 1;
    }
    void clearBreakpoints() override {
        breakpoints.clear();
        watchpoints.clear();
    }

    // A step moves the PC on by one halfword instruction; a continue ends with
    // `nextStop` when one is set, or runs until halted.
    StopEvent resume(bool step, const std::atomic<bool>& halt) override {
        ++resumes;
        // A step returns at once: it looks at neither `halt` nor `nextStop`, so a stop prepared
        // for a continue survives any steps before it.
        if (step) {
            ++steps;
            regs[kPc] += 2;
            return stopOf(StopEvent::Kind::Step, kSigTrap);
        }
        running = true;
        // Used up by one continue; the next one waits for `halt` unless the test sets it again. It
        // is not atomic, so set it before sending the continue.
        if (nextStop) {
            StopEvent s = *nextStop;
            nextStop.reset();
            running = false;
            return s;
        }
        while (!halt) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        running = false;
        return stopOf(StopEvent::Kind::Halted, kSigInt);
    }
    void attach(bool on) override { attached = on; }
    void reset() override {
        ++resets;
        regs[kPc] = 0x08000100;
    }
    // Held while `holdTime` is set, so that a test can send more while the server waits.
    std::string timeText() override {
        // Tells the test that the server is now inside this call. It is never cleared here, so it
        // marks only the first entry unless the test resets it. The test must clear `holdTime`
        // again, or this call never returns.
        inTime = true;
        while (holdTime) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return "device time 1.000000 s";
    }
    std::string screenText() override { return "SCREEN"; }
    std::string linkText(size_t n) override { return fmt::format("last {} lines", n); }
    std::string injectFault(const std::string& what) override {
        // Records every request, including those answered with the usage text.
        faultsAsked.push_back(what);
        return what == "nmi" ? "an NMI is pending" : "usage: fault nmi";
    }
    std::string faultInfo() override { return "no fault"; }
    std::string setSemihosting(bool on) override {
        semihosting = on;
        return on ? "semihosting enabled" : "semihosting disabled";
    }
    std::string setSpeed(const std::string& to) override {
        // An unknown word leaves the current speed as it was.
        if (to != "realtime" && to != "max") return "error: speed takes realtime or max";
        speed = to;
        return speedText();
    }
    std::string speedText() override { return "speed " + speed; }

    std::array<uint32_t, kRegCount> regs{};
    std::vector<uint8_t> flash, ram;
    std::set<std::pair<BreakKind, uint32_t>> breakpoints;
    std::set<std::tuple<WatchKind, uint32_t, uint32_t>> watchpoints;
    // The default amounts to no limit; a test lowers it to provoke NoComparator.
    size_t comparators = SIZE_MAX;
    std::optional<StopEvent> nextStop;
    std::atomic<bool> running{false};
    std::atomic<int> resumes{0}, steps{0}, resets{0}, memoryWrites{0};
    std::vector<std::string> faultsAsked;
    bool semihosting = false;
    std::string speed = "max";
    std::atomic<bool> attached{false};
    std::atomic<bool> holdTime{false}, inTime{false};
};

// A connection speaking the protocol by hand.
class Client {
public:
    explicit Client(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "cannot connect";
        // Sends small packets immediately instead of letting TCP hold them back to be merged.
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Client() { close(); }
    // Can be called repeatedly: the descriptor becomes -1, so a test may hang up early and the
    // destructor then does nothing.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // The payload `g` becomes `$g#67`. Nothing is escaped here, so a payload containing `$`, `#`
    // or `}` must arrive already escaped.
    static std::string frame(const std::string& payload) {
        return fmt::format("${}#{:02x}", payload, Rsp::checksum(payload));
    }
    // MSG_NOSIGNAL turns a send on a closed connection into a failed assertion, where SIGPIPE
    // would end the whole test process.
    void raw(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size()); }

    // True when the server closes the connection within the time, having sent nothing.
    bool closedAtOnce(int timeoutMs = 3000) {
        pollfd p{fd_, POLLIN, 0};
        char c;
        // Bytes still buffered mean the server did send something. After that, only recv returning
        // 0, an orderly close, counts; data or an error gives false.
        return buf_.empty() && ::poll(&p, 1, timeoutMs) > 0 && ::recv(fd_, &c, 1, 0) == 0;
    }
    // One byte, or -1 on time-out or end of stream.
    int byte(int timeoutMs = 3000) {
        if (!buf_.empty()) {
            // The cast keeps a 0xFF byte as 255, distinct from the -1 that means no byte.
            const int c = static_cast<uint8_t>(buf_.front());
            buf_.erase(0, 1);
            return c;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return -1;
        char tmp[4096];
        const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return -1;
        buf_.assign(tmp, static_cast<size_t>(n));
        return byte(timeoutMs);
    }
    // The next packet's payload, acknowledged, escapes undone; "<timeout>" when none.
    std::string packet(int timeoutMs = 3000) {
        int c;
        // Skips whatever precedes the packet, such as a leftover `+`. The time-out applies to each
        // wait for bytes, not to the whole packet.
        while ((c = byte(timeoutMs)) != '$')
            if (c < 0) return "<timeout>";
        std::string body;
        while ((c = byte(timeoutMs)) != '#') {
            if (c < 0) return "<timeout>";
            body += static_cast<char>(c);
        }
        const int h = byte(timeoutMs), l = byte(timeoutMs);
        const std::string sum{static_cast<char>(h), static_cast<char>(l)};
        // The checksum covers the bytes as sent, so it is checked before the escapes are undone.
        EXPECT_EQ(sum, fmt::format("{:02x}", Rsp::checksum(body))) << body;
        if (ack) raw("+");
        std::string out;
        // The byte after `}` is XORed with 0x20: `}` followed by 0x03 yields `#` (0x23).
        for (size_t i = 0; i < body.size(); ++i) out += body[i] == '}' ? static_cast<char>(body[++i] ^ 0x20) : body[i];
        return out;
    }
    // Sends a packet, expects its `+`, and returns the reply, console output skipped
    // into `console`.
    std::string ask(const std::string& payload) {
        raw(frame(payload));
        if (ack) {
            // The very next byte must be the `+`, so earlier replies have to be read before asking
            // again.
            EXPECT_EQ(byte(), '+') << payload;
        }
        return reply();
    }
    std::string reply() {
        for (;;) {
            std::string p = packet();
            // Console output is `O` followed by hex digits, so `O4f4b` adds "OK" to `console`,
            // while the literal reply `OK` must be let through.
            if (p.size() > 1 && p[0] == 'O' && p != "OK") {
                for (size_t i = 1; i + 1 < p.size(); i += 2)
                    console += static_cast<char>(std::stoi(p.substr(i, 2), nullptr, 16));
                continue;
            }
            return p;
        }
    }

    // Clear this only after the reply that turns acknowledgements off, since that exchange is
    // still acknowledged.
    bool ack = true;
    std::string console;

private:
    int fd_ = -1;
    std::string buf_;
};

// Runs the server on its own thread against `target`, with the test body as the debugger. Calling
// start() again, for another packet size, needs TearDown() first: assigning to a thread that is
// still joinable terminates the process.
class GdbServerTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void start(size_t packetSize = 4096) {
        GdbServerSettings s;
        // Port 0 lets the system choose a free port, which port() reports afterwards.
        s.port = 0;
        s.packetSize = packetSize;
        s.log = [this](const std::string& line) {
            std::lock_guard lock(logMutex);
            logLines.push_back(line);
        };
        server = std::make_unique<GdbServer>(target, s);
        // Listening before the thread starts means a client can connect as soon as start()
        // returns.
        server->listen();
        thread = std::thread([this] { server->serve(); });
    }
    void TearDown() override {
        // Must precede the join, which waits for serve() to return.
        server->stop();
        thread.join();
    }
    uint16_t port() const { return server->port(); }
    std::vector<std::string> log() {
        // Returns a copy made under the lock, since the server may log while the test reads.
        std::lock_guard lock(logMutex);
        return logLines;
    }
    // Waits for the server to log `line`.
    bool logged(const std::string& line) {
        // Polls for about two seconds (1000 × 2 ms). The whole line must match, and one logged
        // before the call counts as well.
        for (int i = 0; i < 1000; ++i) {
            const auto lines = log();
            if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    FakeTarget target;
    std::unique_ptr<GdbServer> server;
    std::thread thread;
    std::mutex logMutex;
    std::vector<std::string> logLines;
};

}  // namespace vboard::debug::testing
