// The GDB server on any bytes a client could send: framing, checksums, escapes, Ctrl-C,
// acknowledgements and every packet, against a small fake target. Each input goes, as it
// is, into a fresh socketpair before the server sees it, so the server reads it in the
// same pieces and parses it the same way every run; the harness then acts as the
// client's other half: it acknowledges the replies as gdb does, and ends the session
// with a sentinel monitor command whose answer says the server has dealt with everything
// before it (an input that does not open as a client is closed at once instead). No
// input may keep the server busy for long.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/core.h>

#include "debug/GdbServer.h"

namespace {

using namespace vboard::debug;

// 64 KB of flash in 1 KB pages and 20 KB of RAM, as on the board; each resume ends at
// once with a stop of a kind that changes from one resume to the next.
class FakeTarget : public DebugTarget {
public:
    static constexpr uint32_t kFlash = 0x08000000, kFlashSize = 0x10000, kPage = 0x400;
    static constexpr uint32_t kRam = 0x20000000, kRamSize = 0x5000;
    static constexpr size_t kComparators = 4;

    FakeTarget() : flash_(kFlashSize, 0xFF), ram_(kRamSize, 0) { reset(); }

    std::optional<uint32_t> readRegister(int n) override {
        if (n < 0 || n >= kRegCount) return std::nullopt;
        return regs_[static_cast<size_t>(n)];
    }
    bool writeRegister(int n, uint32_t v) override {
        if (n < 0 || n >= kRegCount) return false;
        regs_[static_cast<size_t>(n)] = v;
        return true;
    }
    bool readMemory(uint32_t addr, std::span<uint8_t> out) override {
        const uint8_t* p = at(addr, out.size(), false);
        if (!p) return false;
        std::copy(p, p + out.size(), out.begin());
        return true;
    }
    bool writeMemory(uint32_t addr, std::span<const uint8_t> data) override {
        uint8_t* p = at(addr, data.size(), true);
        if (!p) return false;
        std::copy(data.begin(), data.end(), p);
        return true;
    }
    std::vector<MemoryRegion> memoryMap() const override {
        return {{MemoryRegion::Type::Flash, kFlash, kFlashSize, kPage}, {MemoryRegion::Type::Ram, kRam, kRamSize, 0}};
    }
    bool flashErase(uint32_t addr, uint32_t len) override {
        if (!inFlash(addr, len) || addr % kPage || len % kPage) return false;
        std::fill_n(&flash_[addr - kFlash], len, 0xFF);
        return true;
    }
    bool flashWrite(uint32_t addr, std::span<const uint8_t> data) override {
        if (!inFlash(addr, data.size())) return false;
        uint8_t* p = &flash_[addr - kFlash];
        if (!std::all_of(p, p + data.size(), [](uint8_t b) { return b == 0xFF; })) return false;  // not erased
        std::copy(data.begin(), data.end(), p);
        return true;
    }
    bool flashDone() override {
        reset();
        return true;
    }
    Insertion addBreakpoint(BreakKind k, uint32_t addr) override {
        if (addr % 2) return Insertion::Refused;
        if (breakpoints_.size() >= kComparators) return Insertion::NoComparator;
        breakpoints_.insert({k, addr});
        return Insertion::Done;
    }
    bool removeBreakpoint(BreakKind k, uint32_t addr) override { return breakpoints_.erase({k, addr}) == 1; }
    Insertion addWatchpoint(WatchKind k, uint32_t addr, uint32_t len) override {
        if (len > 4 || addr % len) return Insertion::Refused;
        if (watchpoints_.size() >= kComparators) return Insertion::NoComparator;
        watchpoints_.insert({k, addr, len});
        return Insertion::Done;
    }
    bool removeWatchpoint(WatchKind k, uint32_t addr, uint32_t len) override {
        return watchpoints_.erase({k, addr, len}) == 1;
    }
    void clearBreakpoints() override {
        breakpoints_.clear();
        watchpoints_.clear();
    }

    StopEvent resume(bool step, const std::atomic<bool>&) override {
        StopEvent s;
        regs_[kPc] += 2;
        if (step) {
            s.kind = StopEvent::Kind::Step;
            return s;
        }
        switch (resumes_++ % 5) {
            case 0:
                s.kind = StopEvent::Kind::Breakpoint;
                s.hardware = !breakpoints_.empty() && breakpoints_.begin()->first == BreakKind::Hardware;
                break;
            case 1:
                s.kind = StopEvent::Kind::Watchpoint;
                s.watchAddress = watchpoints_.empty() ? kRam : std::get<1>(*watchpoints_.begin());
                s.watchKind = watchpoints_.empty() ? WatchKind::Access : std::get<0>(*watchpoints_.begin());
                break;
            case 2:
                s.kind = StopEvent::Kind::Fault;
                s.signal = kSigSegv;
                s.text = "lockup: a fault in the HardFault handler";
                break;
            case 3:
                s.kind = StopEvent::Kind::Exited;
                s.exitCode = static_cast<int>(regs_[0]);
                break;
            default:
                s.kind = StopEvent::Kind::Halted;
                s.signal = kSigInt;
                break;
        }
        return s;
    }
    void attach(bool) override {}
    void reset() override {
        for (int i = 0; i < kRegCount; ++i) regs_[static_cast<size_t>(i)] = 0;
        regs_[kSp] = kRam + kRamSize;
        regs_[kPc] = kFlash + 0x100;
        regs_[kXpsr] = 0x01000000;
    }
    std::string timeText() override { return "device time 0.001000 s, 8000 cycles"; }
    std::string screenText() override {
        std::string glass;
        for (int row = 0; row < 8; ++row) glass += std::string(128, row % 2 ? '#' : ' ') + "\n";
        return glass;
    }
    std::string linkText(size_t lines) override {
        std::string out;
        for (size_t i = 0; i < std::min<size_t>(lines, 40); ++i) out += fmt::format("{:6} spi1 mosi 0x{:02x}\n", i, i);
        return out;
    }
    std::string injectFault(const std::string& what) override {
        return what == "help" ? "faults: nmi, hardfault" : what == "nmi" ? "an NMI is pending" : "error: no such fault";
    }
    std::string faultInfo() override { return "no fault taken"; }
    std::string setSemihosting(bool on) override { return on ? "semihosting enabled" : "semihosting disabled"; }
    std::string setSpeed(const std::string& speed) override {
        if (speed != "realtime" && speed != "max") return "error: speed takes realtime or max";
        speed_ = speed;
        return speedText();
    }
    std::string speedText() override { return "speed " + speed_; }

private:
    bool inFlash(uint32_t addr, size_t n) const { return addr >= kFlash && addr - kFlash <= kFlashSize && n <= kFlashSize - (addr - kFlash); }
    uint8_t* at(uint32_t addr, size_t n, bool forWrite) {
        if (addr >= kRam && addr - kRam <= kRamSize && n <= kRamSize - (addr - kRam)) return &ram_[addr - kRam];
        if (!forWrite && inFlash(addr, n)) return &flash_[addr - kFlash];
        return nullptr;
    }

    std::array<uint32_t, kRegCount> regs_{};
    std::vector<uint8_t> flash_, ram_;
    std::set<std::pair<BreakKind, uint32_t>> breakpoints_;
    std::set<std::tuple<WatchKind, uint32_t, uint32_t>> watchpoints_;
    unsigned resumes_ = 0;
    std::string speed_ = "max";
};

constexpr size_t kMaxInput = 64 * 1024;  // well inside the socket's buffer
// Everything here is instant; an answer this late is a server stuck waiting.
constexpr auto kAnswerTime = std::chrono::milliseconds(250);

const std::string kSentinel = "fuzz-end";

std::string frame(const std::string& payload) { return fmt::format("${}#{:02x}", payload, Rsp::checksum(payload)); }

// Whatever state the input left the parser in (inside a packet, an escape or a checksum),
// two plain bytes bring it to where the next `$` starts a packet.
std::string ending() { return "xx" + frame("qRcmd," + Rsp::hex(kSentinel)); }

// The console line the server answers the sentinel with.
std::string sentinelAnswer() {
    return "O" + Rsp::hex("unknown monitor command '" + kSentinel + "'; 'monitor help' lists them\n");
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_gdb: %s\n", what);
    std::abort();
}

// Reads the server's replies, acknowledging each packet, until the one after the
// sentinel's console line, or the end of the connection.
void converse(int fd) {
    const std::string answer = sentinelAnswer();
    const auto deadline = std::chrono::steady_clock::now() + kAnswerTime;
    enum { Idle, Body, Sum1, Sum2 } state = Idle;
    std::string body;
    bool sentinelSeen = false;
    // A reply whose checksum starts with 0 is refused once, as after line noise: the
    // server sends it again (in no-ack mode the `-` is just noise).
    bool nak = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) fail("the server did not answer in time");
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;  // the server closed it (a detach)
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buf[i];
            switch (state) {
                case Idle:
                    if (c == '$') {
                        body.clear();
                        state = Body;
                    }
                    break;
                case Body:
                    if (c == '#')
                        state = Sum1;
                    else
                        body += c;
                    break;
                case Sum1:
                    state = Sum2;
                    nak = c == '0' && !nak;
                    break;
                case Sum2: {
                    state = Idle;
                    [[maybe_unused]] const ssize_t w = ::send(fd, nak ? "-" : "+", 1, MSG_NOSIGNAL);
                    std::string data;
                    for (size_t j = 0; j < body.size(); ++j)
                        data += body[j] == '}' && j + 1 < body.size() ? static_cast<char>(body[++j] ^ 0x20) : body[j];
                    if (data == answer)
                        sentinelSeen = true;
                    else if (sentinelSeen)
                        return;  // its OK: all answered
                    break;
                }
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("no socketpair");
    const int big = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    const std::string bytes = std::string(reinterpret_cast<const char*>(data), size) + ending();
    if (::send(fds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        fail("the input does not fit the socket");

    FakeTarget target;
    GdbServerSettings settings;
    settings.port = 0;
    GdbServer server(target, settings);
    server.adopt(fds[0]);  // the server owns and closes it
    std::thread serving([&] { server.serve(); });
    converse(fds[1]);
    ::close(fds[1]);
    server.stop();
    serving.join();
    return 0;
}
