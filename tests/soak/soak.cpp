// Memory under floods, as figures printed by `make soak`, not asserted: what a `vboard`
// process holds resident at its peak (VmHWM in /proc/PID/status) while a client floods
// it, against the bound of 256 MB.
//   gdb   a client of `vboard --gdb` sending 2 GB: stray bytes after its opening ack, then
//         one endless packet; then a packet the server must still answer.
// Usage: vboard-soak VBOARD FIRMWARE.elf
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <fmt/core.h>

#include "ChildProcess.h"

namespace {

using vboard::test::ChildProcess;
using namespace std::chrono_literals;

constexpr double kBoundMb = 256;

// A field of /proc/PID/status in MB.
double statusMb(int pid, const std::string& field) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;  // in kB
    return -1;
}

int connectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("cannot connect");
    return fd;
}

void sendAll(int fd, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("the server stopped reading");
        at += static_cast<size_t>(n);
    }
}

// Reads until `text` has come; false when the connection ends first.
bool readUntil(int fd, const std::string& text) {
    std::string got;
    char buf[4096];
    while (got.find(text) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<size_t>(n));
    }
    return true;
}

void gdbFlood(const std::string& vboard, const std::string& image) {
    const auto out = std::filesystem::temp_directory_path() / "vboard-soak";
    ChildProcess board({vboard, image, "--gdb", "0", "--quiet", "--out", out.string()});
    if (!board.readUntil("'\n", 10s))  // the line to attach with, ending in the port
        throw std::runtime_error("vboard --gdb did not start");
    std::smatch port;
    if (!std::regex_search(board.output(), port, std::regex(R"(target extended-remote :(\d+))")))
        throw std::runtime_error("no port in: " + board.output());
    const int fd = connectTo(static_cast<uint16_t>(std::stoi(port[1])));
    const auto t0 = std::chrono::steady_clock::now();
    const std::string noise(1 << 20, 'x'), endless(1 << 20, 'a');
    constexpr int kMbEach = 1024;
    sendAll(fd, "+");
    for (int i = 0; i < kMbEach; ++i) sendAll(fd, noise);
    sendAll(fd, "$");
    for (int i = 0; i < kMbEach; ++i) sendAll(fd, endless);
    sendAll(fd, "$qAttached#8f");  // its `$` ends the endless one
    const bool answered = readUntil(fd, "$1#31");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double peak = statusMb(board.pid(), "VmHWM");
    ::close(fd);
    std::fflush(stdout);
    fmt::print("gdb port, a client sending {} GB (stray bytes, one endless packet): peak resident {:.1f} MB "
               "of {:.0f} MB allowed, {}, {:.1f} s\n",
               2 * kMbEach / 1024, peak, kBoundMb, answered ? "its next packet answered" : "NOT ANSWERED", seconds);
    board.signal(SIGINT);
    board.wait(30s);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vboard-soak VBOARD FIRMWARE.elf\n");
        return 2;
    }
    try {
        gdbFlood(argv[1], argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vboard-soak: %s\n", e.what());
        return 1;
    }
    return 0;
}
