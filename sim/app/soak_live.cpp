// The live view's memory under load, printed; not a test. `vboard --serve` runs the SPI
// flood image (endless link traffic) at real time with every output written, while tabs
// open one after the other and read their event streams; the process's resident memory
// is sampled from /proc as it goes. Prints the peak against its bound and exits 1 above
// it.
//   vboard-soak-live [--seconds 60] [--tabs 30]
#include <fmt/core.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Wall = std::chrono::steady_clock;
constexpr double kBoundMb = 256;

// A figure of /proc/PID/status in MB (VmRSS: now, VmHWM: the peak so far).
double statusMb(pid_t pid, const std::string& key) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024;
    return 0;
}

struct Tab {
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> firstEvent{0};  // bytes of the start it was given
    std::thread reader;
};

}  // namespace

int main(int argc, char** argv) {
    int seconds = 60, tabs = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--tabs") == 0) tabs = std::atoi(argv[i + 1]);
    }
    const std::filesystem::path out = std::filesystem::temp_directory_path() / fmt::format("vboard-soak-live-{}", getpid());
    std::filesystem::create_directories(out);

    int pipeFd[2];
    if (pipe(pipeFd) != 0) return 2;
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeFd[1], STDOUT_FILENO);
        close(pipeFd[0]);
        execl(VBOARD_PATH, VBOARD_PATH, VBOARD_FLOOD, "--serve", "0", "--quiet", "--out", out.c_str(), nullptr);
        _exit(127);
    }
    close(pipeFd[1]);
    std::string said;
    std::smatch m;
    char buf[256];
    while (!std::regex_search(said, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/)"))) {
        const ssize_t n = read(pipeFd[0], buf, sizeof buf);
        if (n <= 0) {
            std::fprintf(stderr, "vboard-soak-live: vboard --serve did not start\n");
            return 2;
        }
        said.append(buf, static_cast<size_t>(n));
    }
    const int port = std::stoi(m[1]);
    std::printf("live view soak: %s over %d s of SPI flood at real time, a new tab every %.1f s up to %d\n",
                m[0].str().c_str(), seconds, double(seconds) / tabs, tabs);

    std::atomic<bool> done{false};
    std::vector<std::unique_ptr<Tab>> open;
    auto openTab = [&] {
        auto tab = std::make_unique<Tab>();
        Tab& t = *tab;
        t.reader = std::thread([&t, &done, port] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(10, 0);
            std::string head;
            c.Get("/events", [&](const char* data, size_t n) {
                t.bytes += n;
                // The start ends at the first blank line after the first chunk's data.
                if (!t.firstEvent) {
                    head.append(data, n);
                    const size_t chunk = head.find("event: chunk\ndata: ");
                    const size_t window = head.find("event: window\ndata: ");
                    const size_t at = std::min(chunk, window);
                    const size_t end = at == std::string::npos ? at : head.find("\n\n", at);
                    if (end != std::string::npos) {
                        t.firstEvent = end + 2;
                        head.clear();
                    }
                }
                return !done;
            });
        });
        open.push_back(std::move(tab));
    };

    const auto start = Wall::now();
    double peak = 0;
    for (int second = 1; second <= seconds; ++second) {
        std::this_thread::sleep_until(start + std::chrono::seconds(second));
        const auto due = static_cast<size_t>(tabs) * static_cast<size_t>(second) / static_cast<size_t>(seconds);
        while (open.size() < due) openTab();
        const double rss = statusMb(child, "VmRSS");
        peak = std::max(peak, statusMb(child, "VmHWM"));
        if (second % 10 == 0 || second == seconds)
            std::printf("  %3d s  %2zu tabs  resident %6.1f MB  peak %6.1f MB\n", second, open.size(), rss, peak);
        std::fflush(stdout);
    }
    done = true;
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    for (auto& t : open) t->reader.join();
    uint64_t total = 0, largestStart = 0;
    for (auto& t : open) {
        total += t->bytes;
        largestStart = std::max<uint64_t>(largestStart, t->firstEvent);
    }
    std::filesystem::remove_all(out);
    std::printf("streamed         %.1f MB to %zu tabs; the largest start a tab was given %.1f MB\n", double(total) / 1e6,
                open.size(), double(largestStart) / 1e6);
    std::printf("peak resident    %.1f MB (bound %.0f MB)%s\n", peak, kBoundMb, peak > kBoundMb ? "  OVER THE BOUND" : "");
    return peak > kBoundMb ? 1 : 0;
}
