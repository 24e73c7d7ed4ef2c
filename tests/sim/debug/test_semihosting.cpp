/*
 * Checks the semihosting handler against an in-memory host instead of a running core. A test
 * places a parameter block, names and data in the fake RAM, passes an operation and the value of
 * r1 to the handler, then checks r0, the RAM and the console text. The fixture's helpers build
 * every block at one address, so each call overwrites the block before it. The console log's test
 * stands apart: it uses no host and reads back a real file.
 */
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <sstream>

#include "debug/Semihosting.h"

namespace vboard::debug {
namespace {

// 4 KB of target RAM at 0x20000000, a console, and a device time the test sets.
class FakeHost : public SemihostingHost {
public:
    static constexpr uint32_t kBase = 0x20000000;
    bool readMemory(uint32_t addr, std::span<uint8_t> out) override {
        // The test against kBase comes first because the unsigned subtraction would wrap below it.
        // An access may end exactly at the top: 4 bytes at 0x20000FFC give 4092 + 4 = 4096, which
        // passes.
        if (addr < kBase || addr - kBase + out.size() > mem.size()) return false;
        std::copy_n(&mem[addr - kBase], out.size(), out.begin());
        return true;
    }
    bool writeMemory(uint32_t addr, std::span<const uint8_t> data) override {
        if (addr < kBase || addr - kBase + data.size() > mem.size()) return false;
        std::copy(data.begin(), data.end(), &mem[addr - kBase]);
        return true;
    }
    void consoleOut(std::string_view text) override { out += text; }
    // Takes one byte off the front of `in`; an empty string means end of input.
    std::optional<uint8_t> consoleIn() override {
        if (in.empty()) return std::nullopt;
        const uint8_t c = static_cast<uint8_t>(in.front());
        in.erase(0, 1);
        return c;
    }
    Picos deviceTime() override { return time; }
    HeapInfo heapInfo() override { return heap; }

    // Stores words little-endian, as the target would: 0x20000100 becomes 00 01 00 20. There is no
    // bounds check here, so callers must stay inside the 4 KB.
    void words(uint32_t addr, std::initializer_list<uint32_t> ws) {
        for (uint32_t w : ws) {
            for (int i = 0; i < 4; ++i) mem[addr - kBase + static_cast<uint32_t>(i)] = static_cast<uint8_t>(w >> (8 * i));
            addr += 4;
        }
    }
    void text(uint32_t addr, std::string_view s) { std::copy(s.begin(), s.end(), &mem[addr - kBase]); }
    uint32_t word(uint32_t addr) const {
        uint32_t v = 0;
        // Starting at the highest byte undoes the little-endian order of words().
        for (int i = 3; i >= 0; --i) v = v << 8 | mem[addr - kBase + static_cast<uint32_t>(i)];
        return v;
    }

    std::vector<uint8_t> mem = std::vector<uint8_t>(4096, 0);
    std::string out, in;
    Picos time = 0;
    HeapInfo heap{0x20000400, 0x20000C00, 0x20001000, 0x20000C00};
};

// The areas lie 256 bytes apart, so a block, a name and a buffer can be in use together without
// overlapping.
constexpr uint32_t kBlock = 0x20000000, kName = 0x20000100, kBuf = 0x20000200;
constexpr uint32_t kError = 0xFFFFFFFFU;

class SemihostingTest : public ::testing::Test {
protected:
    uint32_t open(std::string_view name, uint32_t mode) {
        host.text(kName, name);
        // The length travels in the block, so the name needs no terminating zero, and bytes left
        // over from a longer earlier name do not count.
        host.words(kBlock, {kName, mode, static_cast<uint32_t>(name.size())});
        return sh.call(sys::kOpen, kBlock).r0;
    }
    uint32_t onHandle(uint32_t op, std::initializer_list<uint32_t> args) {
        host.words(kBlock, args);
        const auto r = sh.call(op, kBlock);
        EXPECT_FALSE(r.exit);
        return r.r0;
    }
    // Must stay declared before `sh`, which is constructed from it: members are initialised in
    // declaration order.
    FakeHost host;
    Semihosting sh{host};
};

TEST_F(SemihostingTest, TheConsoleOpensAsStdinStdoutAndStderr) {
    // The same name gives three streams; the mode picks which: 0 stdin, 4 stdout, 8 stderr.
    const uint32_t in = open(":tt", 0), out = open(":tt", 4), err = open(":tt", 8);
    EXPECT_NE(in, out);
    EXPECT_NE(out, err);
    for (uint32_t h : {in, out, err}) {
        EXPECT_NE(static_cast<int32_t>(h), -1);
        EXPECT_EQ(onHandle(sys::kIsTty, {h}), 1U);
        EXPECT_EQ(onHandle(sys::kFlen, {h}), 0U);
    }
    // Seeking a terminal fails with ESPIPE, and SYS_ERRNO says so.
    EXPECT_EQ(onHandle(sys::kSeek, {out, 10}), kError);
    EXPECT_EQ(sh.call(sys::kErrno, 0).r0, 29U);
    EXPECT_EQ(onHandle(sys::kClose, {out}), 0U);
    // No files besides the console.
    EXPECT_EQ(open("data.bin", 0), kError);
    // 2 is ENOENT.
    EXPECT_EQ(sh.call(sys::kErrno, 0).r0, 2U);
    EXPECT_EQ(onHandle(sys::kClose, {77}), kError);
    EXPECT_EQ(onHandle(sys::kIsTty, {77}), kError);
}

TEST_F(SemihostingTest, WritesReachTheConsole) {
    host.text(kBuf, "x");
    sh.call(sys::kWriteC, kBuf);
    // The explicit length carries the bytes past the NUL into RAM (6 + 1 + 4 = 11), so the test
    // sees that SYS_WRITE0 stops at the NUL and "junk" is never printed.
    host.text(kBuf, std::string_view("hello\n\0junk", 11));
    sh.call(sys::kWrite0, kBuf);
    const uint32_t out = open(":tt", 4), err = open(":tt", 8), in = open(":tt", 0);
    host.text(kBuf, "abcdef");
    EXPECT_EQ(onHandle(sys::kWrite, {out, kBuf, 3}), 0U);  // nothing left unwritten
    EXPECT_EQ(onHandle(sys::kWrite, {err, kBuf + 3, 3}), 0U);
    EXPECT_EQ(host.out, "xhello\nabcdef");
    // Writing to stdin or from outside memory writes nothing, and says so.
    EXPECT_EQ(onHandle(sys::kWrite, {in, kBuf, 3}), 3U);
    EXPECT_EQ(onHandle(sys::kWrite, {out, 0x60000000, 5}), 5U);
    EXPECT_EQ(host.out, "xhello\nabcdef");
    // A block outside memory is an error, not a crash.
    EXPECT_EQ(sh.call(sys::kWrite, 0x10).r0, kError);
}

TEST_F(SemihostingTest, ReadsComeALineAtATime) {
    const uint32_t in = open(":tt", 0);
    // The first read stops after the newline although 16 bytes were asked for. SYS_READC then
    // takes 'c' from the same input, which leaves 'd' for the next read: 16 - 1 = 15.
    host.in = "ab\ncd";
    EXPECT_EQ(onHandle(sys::kRead, {in, kBuf, 16}), 13U);  // 3 of 16 read
    EXPECT_EQ(std::string(host.mem.begin() + 0x200, host.mem.begin() + 0x203), "ab\n");
    EXPECT_EQ(sh.call(sys::kReadC, 0).r0, static_cast<uint32_t>('c'));
    EXPECT_EQ(onHandle(sys::kRead, {in, kBuf, 16}), 15U);
    EXPECT_EQ(host.mem[0x200], 'd');
    EXPECT_EQ(onHandle(sys::kRead, {in, kBuf, 16}), 16U);  // end of input: nothing read
    EXPECT_EQ(sh.call(sys::kReadC, 0).r0, kError);
}

TEST_F(SemihostingTest, ClocksCountDeviceTimeFromTheStart) {
    // A start other than zero shows that the clocks count from restart() and not from device time
    // 0.
    host.time = 5 * kPicosPerSecond;
    sh.restart();
    host.time += 1234 * kPicosPerMillisecond;
    // 1234 ms are 123.4 centiseconds, rounded down.
    EXPECT_EQ(sh.call(sys::kClock, 0).r0, 123U);  // centiseconds
    EXPECT_EQ(sh.call(sys::kElapsed, kBuf).r0, 0U);
    // The tick count is 64 bits, low word first. Dividing by the reported frequency keeps the test
    // independent of the tick rate.
    const uint64_t ticks = host.word(kBuf) | static_cast<uint64_t>(host.word(kBuf + 4)) << 32;
    const uint64_t freq = sh.call(sys::kTickFreq, 0).r0;
    EXPECT_DOUBLE_EQ(static_cast<double>(ticks) / static_cast<double>(freq), 1.234);
    EXPECT_EQ(sh.call(sys::kElapsed, 0x60000000).r0, kError);
}

TEST_F(SemihostingTest, ExitsCarryTheCodeAndSuccess) {
    // Success needs both the application-exit reason and code 0. Any other reason gives code 1,
    // even where the block's second word is 0, as in the last row.
    struct Case {
        uint32_t op;
        std::vector<uint32_t> block;  // empty: the reason in r1 itself
        uint32_t reason;
        int code;
        bool success;
    } cases[] = {
        {sys::kExit, {}, sys::kApplicationExit, 0, true},
        {sys::kExit, {}, 0x20023, 1, false},                 // a run-time error, no code
        {sys::kExit, {sys::kApplicationExit, 7}, 0, 7, false},  // the two-word form
        {sys::kExitExtended, {sys::kApplicationExit, 0}, 0, 0, true},
        {sys::kExitExtended, {sys::kApplicationExit, 3}, 0, 3, false},
        {sys::kExitExtended, {0x20023, 0}, 0, 1, false},
    };
    for (const Case& c : cases) {
        uint32_t param = c.reason;
        if (!c.block.empty()) {
            host.words(kBlock, {c.block[0], c.block[1]});
            param = kBlock;
        }
        const auto r = sh.call(c.op, param);
        // Stops the test here when there is no exit, since the next lines dereference it.
        ASSERT_TRUE(r.exit) << c.op;
        EXPECT_EQ(r.exit->code, c.code) << c.op << " " << param;
        EXPECT_EQ(r.exit->success, c.success) << c.op << " " << param;
    }
}

// r1 holds the address of a word that points at the four-word block to fill.
TEST_F(SemihostingTest, HeapInfoFillsTheBlockR1PointsAt) {
    host.words(kBlock, {kBuf});
    EXPECT_EQ(sh.call(sys::kHeapInfo, kBlock).r0, 0U);
    EXPECT_EQ(host.word(kBuf), 0x20000400U);       // heap base
    EXPECT_EQ(host.word(kBuf + 4), 0x20000C00U);   // heap limit
    EXPECT_EQ(host.word(kBuf + 8), 0x20001000U);   // stack base: its top
    EXPECT_EQ(host.word(kBuf + 12), 0x20000C00U);  // stack limit
    EXPECT_EQ(host.word(kBlock), kBuf);            // the pointer stays
    // A pointer or a block outside memory is an error, not a crash.
    EXPECT_EQ(sh.call(sys::kHeapInfo, 0x60000000).r0, kError);
    // Now the pointer itself can be read, but the block it names cannot be written.
    host.words(kBlock, {0x60000000});
    EXPECT_EQ(sh.call(sys::kHeapInfo, kBlock).r0, kError);
}

TEST_F(SemihostingTest, TheFeatureFileOffersExtendedExit) {
    const uint32_t h = open(":semihosting-features", 0);
    ASSERT_NE(h, kError);
    // Four bytes of magic and one byte of feature bits.
    EXPECT_EQ(onHandle(sys::kFlen, {h}), 5U);
    EXPECT_EQ(onHandle(sys::kRead, {h, kBuf, 5}), 0U);
    EXPECT_EQ(std::string(host.mem.begin() + 0x200, host.mem.begin() + 0x204), "SHFB");
    EXPECT_EQ(host.mem[0x204] & 1, 1);  // SYS_EXIT_EXTENDED
    EXPECT_EQ(onHandle(sys::kSeek, {h, 4}), 0U);
    EXPECT_EQ(onHandle(sys::kRead, {h, kBuf, 5}), 4U);  // one byte left from 4
    EXPECT_EQ(open(":semihosting-features", 4), kError);  // read only
    EXPECT_EQ(sh.call(0x99, 0).r0, kError);  // an operation it does not know
}

TEST(ConsoleLog, TerminalGetsTheTextAndTheLogEachLinesDeviceTime) {
    const auto path = std::filesystem::temp_directory_path() / "vboard_console_test.log";
    std::ostringstream terminal;
    {
        // The inner scope destroys the log before the file is read back, so everything written has
        // reached it.
        ConsoleLog log(&terminal, path.string());
        log.write("one\ntw", 1500 * kPicosPerMicrosecond);
        // Finishes the line begun by "tw" at 1.5 ms. The log keeps the time a line started, so
        // "two" is stamped 1.5 ms and only "three" gets 2 ms.
        log.write("o\nthree\n", 2 * kPicosPerMillisecond);
    }
    EXPECT_EQ(terminal.str(), "one\ntwo\nthree\n");
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "    1.500000 ms  one\n    1.500000 ms  two\n    2.000000 ms  three\n");
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace vboard::debug
