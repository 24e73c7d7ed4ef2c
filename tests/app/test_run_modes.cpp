// Every way of running the board, as a user runs vboard: plain, paced to the wall clock,
// with a console, with semihosting, under GDB and in the live view. Each gives the same
// outputs, and in each a WFI returns only when an interrupt is taken.
#include <gtest/gtest.h>

#include <fmt/core.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Board.h"
#include "ChildProcess.h"
#include "TestFolder.h"
#include "sim/debug/GdbClient.h"

namespace vboard::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string image(const std::string& name) { return std::string(SIM_TEST_IMAGE_DIR) + "/" + name; }

class RunModes : public TestFolder {};

// How a row's run is driven once vboard is started.
enum class Drive {
    ToItsEnd,  // it ends by itself
    Gdb,       // GDB attaches and continues; Ctrl-C ends the session
    Live,      // the live view runs it; Ctrl-C ends it once the image has spoken
};

struct Mode {
    const char* name;
    const char* image;
    std::vector<std::string> args;
    Drive drive;
    bool semihosting;
};

// Runs vboard as the row says; returns its exit status, its standard output in `out`.
int runMode(const Mode& m, const fs::path& dir, std::string& out) {
    std::vector<std::string> args{VBOARD, image(m.image), "--out", dir.string()};
    args.insert(args.end(), m.args.begin(), m.args.end());
    ChildProcess vboard(args);
    if (m.drive == Drive::Gdb) {
        const std::regex attach(R"(target extended-remote :(\d+))");
        EXPECT_TRUE(vboard.readUntil("'\n", 20s)) << vboard.output();
        std::smatch port;
        if (!std::regex_search(vboard.output(), port, attach)) {
            ADD_FAILURE() << vboard.output();
            return -1;
        }
        const std::string gdb = fmt::format(
            "timeout 60 gdb-multiarch -nx -batch -ex 'target extended-remote :{}' -ex continue {} >/dev/null 2>&1",
            port[1].str(), image(m.image));
        EXPECT_EQ(std::system(gdb.c_str()), 0);
    }
    if (m.drive == Drive::Live) {
        EXPECT_TRUE(vboard.readUntil("ticks 5 wakes", 20s)) << vboard.output();
    }
    if (m.drive != Drive::ToItsEnd) vboard.signal(SIGINT);
    const int status = vboard.wait(60s);
    out = vboard.output();
    return status;
}

TEST_F(RunModes, EachWayOfRunningWakesOncePerInterruptAndWritesTheSameOutputs) {
    const std::vector<std::string> none{"--terminal", "none"};
    const Mode modes[] = {
        {"plain", "wfi.elf", none, Drive::ToItsEnd, false},
        {"realtime", "wfi.elf", {"--realtime"}, Drive::ToItsEnd, false},
        {"console", "wfi.elf", {"--terminal", "none", "--uart1", "tcp:0"}, Drive::ToItsEnd, false},
        {"semihosting", "wfi_semihost.elf", {"--terminal", "none", "--semihosting"}, Drive::ToItsEnd, true},
        {"gdb", "wfi_semihost.elf", {"--terminal", "none", "--semihosting", "--gdb", "0"}, Drive::Gdb, true},
        {"gdb paced", "wfi_semihost.elf", {"--terminal", "none", "--semihosting", "--gdb", "0", "--gdb-realtime"},
         Drive::Gdb, true},
        {"live view", "wfi.elf", {"--terminal", "none", "--serve", "0"}, Drive::Live, false},
    };
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.name);
        fs::remove_all(dir);
        std::string out;
        EXPECT_EQ(runMode(m, dir, out), 0) << out;
        // Five SysTick interrupts, five returns from WFI: none at a slice's end.
        EXPECT_NE(fileText(dir / "uart1.log").find(" ms  ticks 5 wakes 5\n"), std::string::npos)
            << fileText(dir / "uart1.log");
        EXPECT_NE(out.find("ticks 5 wakes 5\n"), std::string::npos) << "the USART shows on the terminal:\n" << out;
        EXPECT_NE(out.find("\nstop             "), std::string::npos) << out;
        EXPECT_NE(out.find("\nuart1            "), std::string::npos) << out;
        std::vector<std::string> files{"screen.png", "link.vcd", "link.log", "report.html", "uart1.log"};
        if (m.semihosting) files.push_back("console.log");
        std::string listed = "outputs         ";
        for (const auto& f : files) {
            EXPECT_TRUE(fs::exists(dir / f)) << f;
            listed += " " + (dir / f).string();
        }
        EXPECT_NE(out.find(listed + "\n"), std::string::npos) << out;
        EXPECT_GT(fs::file_size(dir / "report.html"), 10000U);
        EXPECT_NE(fileText(dir / "link.vcd").find("$enddefinitions"), std::string::npos);
    }
}

// Ctrl-C ends a run in slices as a run's end: the summary and the files, exit status 0.
TEST_F(RunModes, CtrlCEndsAPacedRunWithItsOutputs) {
    ChildProcess vboard({VBOARD, image("wfi.elf"), "--out", dir.string(), "--realtime", "--time", "60s"});
    ASSERT_TRUE(vboard.readUntil("ticks 5 wakes 5\n", 20s)) << vboard.output();
    vboard.signal(SIGINT);
    EXPECT_EQ(vboard.wait(20s), 0) << vboard.output();
    EXPECT_NE(vboard.output().find("\nstop             halted at "), std::string::npos) << vboard.output();
    EXPECT_NE(vboard.output().find(": stopped with Ctrl-C\n"), std::string::npos) << vboard.output();
    for (const char* f : {"screen.png", "link.vcd", "link.log", "report.html", "uart1.log"})
        EXPECT_TRUE(fs::exists(dir / f)) << f;
}

// Under GDB each stop adds what is new to the files, whatever the record keeps: with a
// record of a thousand bytes, link.log at a stop has every byte sent so far.
TEST_F(RunModes, UnderGdbEachStopAddsToTheFilesPastTheRecordLimit) {
    ChildProcess vboard(
        {VBOARD, image("flood.elf"), "--out", dir.string(), "--quiet", "--gdb", "0", "--record-limit", "64K"});
    ASSERT_TRUE(vboard.readUntil("'\n", 20s)) << vboard.output();
    std::smatch port;
    const std::string said = vboard.output();
    ASSERT_TRUE(std::regex_search(said, port, std::regex(R"(target extended-remote :(\d+))"))) << said;
    debug::testing::Client gdb(static_cast<uint16_t>(std::stoi(port[1].str())));
    EXPECT_EQ(gdb.ask("QStartNoAckMode"), "OK");
    gdb.ack = false;
    const auto dataLines = [this] {
        size_t n = 0;
        std::istringstream log(fileText(dir / "link.log"));
        for (std::string l; std::getline(log, l);) n += l.find("  data  ") != std::string::npos;
        return n;
    };
    double device = 0;
    size_t before = 0;
    for (int stop = 0; stop < 2; ++stop) {
        // Run until 0.1 s more of device time has passed: 12,500 bytes at 1 MHz SCK.
        for (const double until = device + 0.1; device < until;) {
            gdb.raw(debug::testing::Client::frame("c"));
            std::this_thread::sleep_for(50ms);
            gdb.raw("\x03");
            EXPECT_EQ(gdb.reply().substr(0, 3), "T02");
            ASSERT_EQ(gdb.ask("qRcmd,74696d65"), "OK");  // monitor time
            const size_t at = gdb.console.rfind("device time ");
            ASSERT_NE(at, std::string::npos) << gdb.console;
            device = std::stod(gdb.console.substr(at + 12));
        }
        const size_t lines = dataLines();
        EXPECT_GE(lines, static_cast<size_t>(device * 125000) - 150) << "at " << device << " s";
        EXPECT_GT(lines, before + 12000) << "the second stop added to the first's";
        before = lines;
    }
    EXPECT_GT(before, 20 * (64U << 10) / sizeof(ByteEvent)) << "far beyond what the record keeps";
    gdb.ask("D");
    vboard.signal(SIGINT);
    EXPECT_EQ(vboard.wait(20s), 0) << vboard.output();
}

// The Board API run in slices of device time: each slice's end leaves the WFI asleep.
TEST(BoardSlices, AWfiCutBySlicesWakesOncePerInterrupt) {
    for (const Picos slice : {kPicosPerMillisecond, 7 * kPicosPerMillisecond, 50 * kPicosPerMillisecond}) {
        SCOPED_TRACE(slice);
        Board board;
        board.load(image("wfi.elf"));
        RunOptions o;
        o.until = Picos{0};
        RunOutcome r{Stop::TimeReached, 0, 0, ""};
        while (r.stop == Stop::TimeReached && *o.until < kPicosPerSecond) {
            *o.until += slice;
            r = board.run(o);
        }
        EXPECT_EQ(r.stop, Stop::Idle) << r.what;
        EXPECT_EQ(board.read32("ticks"), 5U);
        EXPECT_EQ(board.read32("wakes"), 5U);
    }
}

// A C program on newlib's semihosting run-time, linked with an ordinary linker script:
// its printf reaches the console, and main's return value is the run's exit code.
TEST_F(RunModes, ARdimonProgramPrintsAndExitsWithMainsCode) {
    struct Case {
        const char* image;
        int status;
        const char* says;
    } cases[] = {{"rdimon_0.elf", 0, "main returns 0\n"}, {"rdimon_7.elf", 3, "main returns 7\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        ChildProcess vboard({VBOARD, image(c.image), "--out", dir.string(), "--semihosting", "--terminal", "none"});
        EXPECT_EQ(vboard.wait(60s), c.status) << vboard.output();
        EXPECT_EQ(vboard.output().rfind(c.says, 0), 0U) << vboard.output();
        const std::string code = std::string(c.says).substr(std::string("main returns ").size(), 1);
        EXPECT_NE(vboard.output().find("stop             exit at "), std::string::npos) << vboard.output();
        EXPECT_NE(vboard.output().find("firmware exit code " + code + "\n"), std::string::npos) << vboard.output();
        EXPECT_NE(fileText(dir / "console.log").find(" ms  " + std::string(c.says)), std::string::npos);
    }
}

}  // namespace
}  // namespace vboard::test
