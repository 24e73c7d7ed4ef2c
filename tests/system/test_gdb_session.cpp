// A real debugger on the real image: gdb-multiarch in batch mode against the board's GDB
// server, as a developer would drive it from the shell.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "SystemFixture.h"
#include "debug/BoardTarget.h"
#include "debug/GdbServer.h"

namespace vboard {
namespace {
using systest::imagePath;

// The line of the demo's idle loop in the firmware's source.
// The number of the first line of main.cpp that holds `text` after line `after`, so
// that the expectations follow the source as it changes.
int sourceLine(const std::string& text, int after = 0) {
    std::ifstream src(std::string(TEST_DATA_DIR) + "/../../../firmware/Src/main.cpp");
    std::string line;
    for (int n = 1; std::getline(src, line); ++n)
        if (n > after && line.find(text) != std::string::npos) return n;
    ADD_FAILURE() << "no line with " << text << " in main.cpp";
    return 0;
}

int idleLine() { return sourceLine("__asm__ volatile(\"\")"); }

// What GDB prints for a source line: its number, a tab, the line as written.
std::string listed(const std::string& text, int after = 0) {
    return fmt::format("{}\t{}", sourceLine(text, after), text);
}

class GdbSession : public ::testing::Test {
protected:
    void SetUp() override { start(imagePath("firmware.elf")); }
    void start(const std::string& image) {
        debug::BoardTargetSettings t;
        t.image = image;
        target = std::make_unique<debug::BoardTarget>(t);
        debug::GdbServerSettings s;
        s.port = 0;
        s.log = [](const std::string&) {};
        server = std::make_unique<debug::GdbServer>(*target, s);
        server->listen();
        thread = std::thread([this] { server->serve(); });
    }
    void TearDown() override { stop(); }
    void stop() {
        if (!server) return;
        server->stop();
        thread.join();
        server.reset();
    }

    // Runs the commands after attaching; returns everything GDB printed. GDB is to exit
    // with `status` (a batch script ends at its first error, with 1).
    std::string gdb(const std::string& commands, int status = 0) {
        const auto script = std::filesystem::temp_directory_path() / fmt::format("vboard_gdb_{}.gdb", server->port());
        std::ofstream(script) << fmt::format("set pagination off\nset confirm off\ntarget extended-remote :{}\n{}\n",
                                             server->port(), commands);
        const std::string cmd =
            fmt::format("timeout 120 gdb-multiarch -nx -batch -x {} {} 2>&1", script.string(), elf);
        std::string out;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            const int exit = ::pclose(p);
            EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == status) << exit << "\n" << out;
        } else {
            ADD_FAILURE() << "cannot run gdb-multiarch";
        }
        std::filesystem::remove(script);
        return out;
    }

    static std::vector<std::string> all(const std::string& text, const std::string& pattern) {
        std::vector<std::string> found;
        const std::regex re(pattern);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
            found.push_back((*it)[1]);
        return found;
    }

    std::unique_ptr<debug::BoardTarget> target;
    std::unique_ptr<debug::GdbServer> server;
    std::thread thread;
    std::string elf = imagePath("firmware.elf");  // GDB's
};

TEST_F(GdbSession, BreakReadStepResetAndRunAgainToTheSameDeviceTime) {
    const std::string out = gdb(R"(
info registers pc
break main
continue
break lcd_reset
continue
print uwTick
print SystemCoreClock
print/x hspi1.Instance
print hspi1.State
monitor time
stepi
stepi
info registers pc
monitor reset halt
maintenance flush register-cache
info registers pc
delete 1
continue
print uwTick
monitor time
detach
)");
    // Attached halted before the first instruction: the reset vector's target.
    EXPECT_NE(out.find("<Reset_Handler"), std::string::npos) << out;
    EXPECT_NE(out.find("Breakpoint 1, main ()"), std::string::npos) << out;
    EXPECT_NE(out.find("Breakpoint 2, lcd_reset ()"), std::string::npos) << out;
    EXPECT_NE(out.find("$2 = 72000000"), std::string::npos) << out;
    EXPECT_NE(out.find("$3 = 0x40013000"), std::string::npos) << out;
    EXPECT_NE(out.find("$4 = HAL_SPI_STATE_READY"), std::string::npos) << out;

    // Two single steps from lcd_reset's first instruction move the PC on, inside it.
    const auto pcs = all(out, R"(pc\s+0x([0-9a-f]+)\s)");
    ASSERT_EQ(pcs.size(), 3U) << out;
    const uint32_t lcdReset = target->board().symbol("lcd_reset");
    const uint32_t stepped = static_cast<uint32_t>(std::stoul(pcs[1], nullptr, 16));
    EXPECT_GT(stepped, lcdReset);
    EXPECT_LE(stepped, lcdReset + 8);
    EXPECT_EQ(pcs[2], pcs[0]);  // the reset put the PC back on the reset vector's target

    // The run after the reset reaches lcd_reset at the same device time, with the same tick.
    const auto times = all(out, R"(device time ([0-9.]+ s \([0-9]+ cycles))");
    ASSERT_EQ(times.size(), 2U) << out;
    EXPECT_EQ(times[0], times[1]);
    const auto ticks = all(out, R"(\$[15] = ([0-9]+))");
    ASSERT_EQ(ticks.size(), 2U) << out;
    EXPECT_EQ(ticks[0], ticks[1]);
    EXPECT_NE(out.find("Breakpoint 2, lcd_reset ()"), out.rfind("Breakpoint 2, lcd_reset ()")) << out;
    EXPECT_NE(out.find("(Remote target) detached]"), std::string::npos) << out;
}

TEST_F(GdbSession, MonitorCommandsAnswerInGdbsConsole) {
    const std::string out = gdb(fmt::format(R"(
monitor help
break lcd_init
continue
monitor link 3
monitor fault-info
monitor semihosting
monitor mdw {:#x}
print/x uwTickPrio
monitor reg pc
monitor halt
monitor fault nmi
detach
)",
                                             target->board().symbol("uwTickPrio")));
    EXPECT_NE(out.find("semihosting enable|disable"), std::string::npos) << out;
    EXPECT_NE(out.find("the link is quiet so far"), std::string::npos) << out;  // nothing sent before lcd_init
    EXPECT_NE(out.find("no fault since reset"), std::string::npos) << out;
    // A usage, and the script goes on.
    EXPECT_NE(out.find("usage: monitor semihosting enable|disable"), std::string::npos) << out;
    const auto words = all(out, R"(0x[0-9a-f]{8}: ([0-9a-f]{8}) \n)");
    const auto printed = all(out, R"(\$1 = 0x([0-9a-f]+))");
    ASSERT_EQ(words.size(), 1U) << out;
    ASSERT_EQ(printed.size(), 1U) << out;
    EXPECT_EQ(std::stoul(words[0], nullptr, 16), std::stoul(printed[0], nullptr, 16));
    // lcd_init is inlined into main: where GDB put the breakpoint is where the core is.
    const auto at = all(out, R"(Breakpoint 1 at 0x([0-9a-f]+):)");
    ASSERT_EQ(at.size(), 1U) << out;
    const uint32_t lcdInit = static_cast<uint32_t>(std::stoul(at[0], nullptr, 16));
    EXPECT_NE(out.find(fmt::format("pc (/32): {:#010x}", lcdInit)), std::string::npos) << out;
    EXPECT_NE(out.find(fmt::format("target halted due to breakpoint, current mode: Thread \nxPSR: 0x01000000 pc: {:#010x}",
                                   lcdInit)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("NMI pending"), std::string::npos) << out;
}

// A step with SysTick pending halts on its handler's first instruction; a watchpoint on
// the tick its handler writes stops right after the store, in the handler's frame.
TEST_F(GdbSession, StepIntoAPendingInterruptAndWatchInItsHandler) {
    const std::string out = gdb(R"(
break lcd_reset
continue
delete
set *(unsigned *)0xE000ED04 = 0x04000000
stepi
print/x $pc
print/x $xpsr & 0x1ff
watch uwTick
continue
x/i $pc - 2
bt
detach
)");
    EXPECT_NE(out.find("SysTick_Handler () at"), std::string::npos) << out;
    EXPECT_NE(out.find(fmt::format("$1 = {:#x}", target->board().symbol("SysTick_Handler"))), std::string::npos) << out;
    EXPECT_NE(out.find("$2 = 0xf"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(Hardware watchpoint \d+: uwTick\n\nOld value = (\d+)\nNew value = )")))
        << out;
    // The instruction before the PC is the store, in HAL_IncTick (SysTick_Handler's tail
    // call), and GDB unwinds through the exception frame to the interrupted lcd_reset.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(<HAL_IncTick\(\)\+\d+>:\s+str\s)"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(#0  0x[0-9a-f]+ in HAL_IncTick \(\) at .*\n#1  <signal handler called>\n#2 .* lcd_reset \(\))")))
        << out;
}

// The chip's six breakpoint and four watchpoint comparators: GDB cannot insert a seventh
// breakpoint in flash (where it uses hardware ones) or a fifth watchpoint.
TEST_F(GdbSession, TheComparatorsRunOut) {
    std::string breaks, watches;
    for (int i = 0; i < 7; ++i) breaks += fmt::format("break *{:#x}\n", target->board().symbol("main") + 2 * i);
    for (int i = 0; i < 5; ++i) watches += fmt::format("watch *(int *){:#x}\n", memmap::kRamBase + 0x100 + 4 * i);
    const std::string out = gdb(breaks + "continue\n", 1);
    EXPECT_NE(out.find("Cannot insert hardware breakpoint 7:Remote failure reply: no hardware breakpoint comparator "
                       "left: all of the chip's are in use (vboard --gdb-unlimited-breakpoints lifts the limit)."),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Cannot insert hardware breakpoint 6"), std::string::npos) << out;
    const std::string watched = gdb(watches + "continue\n", 1);
    EXPECT_NE(watched.find("Could not insert hardware watchpoint 5."), std::string::npos) << watched;
    EXPECT_EQ(watched.find("Could not insert hardware watchpoint 4."), std::string::npos) << watched;
}

// With one debugger attached, a second GDB's `target extended-remote` fails and says why.
TEST_F(GdbSession, ASecondDebuggerIsToldWhy) {
    const int first = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(first, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string out = gdb("echo not reached\n", 1);
    EXPECT_NE(out.find("a debugger is already attached; one client at a time"), std::string::npos) << out;
    EXPECT_EQ(out.find("not reached"), std::string::npos) << out;
    ::close(first);
}

// The board starts with another image; GDB's `load` puts the demo in its place, and the
// rest of the session runs the demo: so it was flashed.
class GdbLoadSession : public GdbSession {
protected:
    void SetUp() override { start(imagePath("firmware-test.elf")); }
};

TEST_F(GdbLoadSession, LoadNextStepWatchHandlerAndIdle) {
    const std::string out = gdb(fmt::format(R"(
load
compare-sections
break lcd_reset
continue
next
next
step
bt 2
finish
delete
watch aTxBuffer[0]
continue
print/x aTxBuffer[0]
print/x $pc
x/i $pc - 2
delete
break SysTick_Handler
continue
bt 3
print uwTick
delete
break main.cpp:{}
continue
print/x $pc
monitor time
detach
)",
                                             idleLine()));
    Board demo;
    demo.load(imagePath("firmware.elf"));
    EXPECT_NE(out.find(fmt::format("Start address 0x{:08x}, load size", demo.symbol("Reset_Handler"))), std::string::npos)
        << out;
    EXPECT_NE(out.find("Section .text, range"), std::string::npos) << out;
    EXPECT_EQ(out.find("MIS-MATCHED"), std::string::npos) << out;
    EXPECT_EQ(all(out, R"(Section (\S+), range .* matched\.)").size(), 6U) << out;
    EXPECT_NE(out.find("Breakpoint 1, lcd_reset ()"), std::string::npos) << out;
    // next, next over HAL_Delay (interrupted by SysTick on the way), then step into the tail call.
    const int reset = sourceLine("void lcd_reset(");
    EXPECT_NE(out.find(listed("    HAL_Delay(1);", reset)), std::string::npos) << out;
    EXPECT_NE(out.find(listed("    setLine(LCD_RST_Pin, GPIO_PIN_SET);", reset)), std::string::npos) << out;
    EXPECT_NE(out.find("setLine (pin=8, state=GPIO_PIN_SET)"), std::string::npos) << out;
    // The first byte the firmware sends is the controller's bias command (0xA2).
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(Hardware watchpoint \d+: aTxBuffer\[0\]\n\nOld value = 0 '\\000'\nNew value = 162)")))
        << out;
    EXPECT_NE(out.find("$1 = 0xa2"), std::string::npos) << out;
    // Stopped right after the store, in the function that made it.
    EXPECT_NE(out.find("doSPI (d=162"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(<doSPI\([^)]*\)\+\d+>:\s+strb\s)"))) << out;
    EXPECT_NE(out.find("SysTick_Handler () at"), std::string::npos) << out;
    EXPECT_NE(out.find("<signal handler called>"), std::string::npos) << out;  // GDB unwinds the exception frame
    // The idle loop's breakpoint is hit: the PC is on it.
    const auto idle = all(out, fmt::format(R"(Breakpoint 4 at 0x([0-9a-f]+): file .*main.cpp, line {}\.)", idleLine()));
    ASSERT_EQ(idle.size(), 1U) << out;
    EXPECT_NE(out.find("Breakpoint 4, main ()"), std::string::npos) << out;
    EXPECT_NE(out.find("$4 = 0x" + idle[0]), std::string::npos) << out;
    const auto times = all(out, R"(device time ([0-9.]+) s)");
    ASSERT_EQ(times.size(), 1U) << out;
    EXPECT_GT(std::stod(times[0]), 5.0);  // the whole demo screen went out before the idle loop
    EXPECT_NE(out.find("(Remote target) detached]"), std::string::npos) << out;
    stop();
    EXPECT_GT(target->board().link().bytes().size(), 1400U);
}

// The board starts with another image; GDB loads one with code and data in a RAM section
// of their own, which it writes before the flash. After the reset that ends the flashing
// every section matches, and the code in RAM runs. Watchpoints on parts of the variables
// stop after the access of any width that overlaps them (a word over a byte, two words
// read at once, a multiple, a halfword), each named as GDB set it. The debugger's reads
// of the private peripheral bus are no firmware accesses: no warning.
class GdbRamImageSession : public GdbSession {
protected:
    void SetUp() override {
        start(std::string(SIM_TEST_IMAGE_DIR) + "/timer.elf");
        elf = std::string(SIM_TEST_IMAGE_DIR) + "/ramcode.elf";
    }
};

TEST_F(GdbRamImageSession, LoadKeepsRamSectionsAndWatchpointsNameThemselves) {
    const std::string out = gdb(R"(
load
compare-sections
break idle
watch *((char*)&result + 1)
rwatch *((short*)&ram_table + 1)
awatch *(int*)((char*)&pair + 4)
watch *((char*)&halves + 3)
continue
continue
continue
continue
continue
continue
print/x *(int*)&result
maint packet qCRC:e0000000,100000
x/2wx 0xE000EDF0
monitor fault irq 5abc
detach
)");
    EXPECT_EQ(all(out, R"(Section (\S+), range .* matched\.)"),
              (std::vector<std::string>{".isr_vector", ".text", ".ramimg"}))
        << out;
    EXPECT_EQ(out.find("MIS-MATCHED"), std::string::npos) << out;
    // The hits in order, each with what GDB makes of it and where the core stopped: the
    // start-up's zeroing is an access too.
    const char* hits[] = {
        R"(Hardware access \(read/write\) watchpoint 4: \*\(int\*\)\(\(char\*\)&pair \+ 4\)\n\nValue = 0\ninit_memory \(\))",
        R"(Hardware watchpoint 2: \*\(\(char\*\)&result \+ 1\)\n\nOld value = 0 '\\000'\nNew value = 1 '\\001'\nafter_str \(\))",
        R"(Hardware read watchpoint 3: \*\(\(short\*\)&ram_table \+ 1\)\n\nValue = 4386\nafter_ldrd \(\))",
        R"(Hardware access \(read/write\) watchpoint 4: \*\(int\*\)\(\(char\*\)&pair \+ 4\)\n\nOld value = 0\nNew value = 1432778632\nafter_stm \(\))",
        R"(Hardware watchpoint 5: \*\(\(char\*\)&halves \+ 3\)\n\nOld value = 0 '\\000'\nNew value = 205 '\\315'\nafter_strh \(\))",
        R"(Breakpoint 1, idle \(\))",
    };
    size_t at = 0;
    for (const char* hit : hits) {
        std::smatch m;
        const std::string rest = out.substr(at);
        ASSERT_TRUE(std::regex_search(rest, m, std::regex(hit))) << hit << "\nafter:\n" << rest;
        at += static_cast<size_t>(m.position(0) + m.length(0));
    }
    EXPECT_NE(out.find("$1 = 0x10c"), std::string::npos) << out;  // ram_sum ran in RAM
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(received: "C[0-9a-f]{8}")"))) << out;
    EXPECT_NE(out.find("0xe000edf0:\t0x00000000\t0x00000000"), std::string::npos) << out;
    EXPECT_NE(out.find("usage: fault irq [N]"), std::string::npos) << out;
    EXPECT_TRUE(target->board().diagnostics().all().empty()) << target->board().diagnostics().all().front().message;
    EXPECT_FALSE(target->board().machine().exceptions().pending(exc::kFirstIrq + 5));
}

}  // namespace
}  // namespace vboard
