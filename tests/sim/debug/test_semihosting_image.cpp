// Test images that talk through semihosting, run as `vboard --semihosting` runs them:
// through the runner, with the console on a stream and console.log in a folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "app/Runner.h"

namespace vboard::debug {
namespace {

struct ImageRun {
    int status;
    RunOutcome outcome;
    std::string terminal, log;
};

// Runs `image` from reset, or from its function `entry`, for at most a second of device
// time; the terminal is what came before the summary.
ImageRun runImage(const std::string& image, const std::string& input, bool semihosting,
                  const std::string& entry = "") {
    // One folder per test process: CTest runs the tests of this file side by side.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("vboard_semihost_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                      "_" + std::to_string(::getpid()));
    std::istringstream in(input);
    std::ostringstream out;
    RunnerSettings s;
    s.out = dir;
    s.quiet = true;
    s.semihosting = semihosting;
    s.semihostingInput = &in;
    ImageRun r;
    {
        Runner runner(s, &out);
        Board board;
        runner.prepare(board);
        board.load(std::string(SIM_TEST_IMAGE_DIR) + "/" + image);
        runner.attach(board);
        if (!entry.empty()) board.machine().setReg(Reg::PC, board.symbol(entry));
        RunOptions limits;
        limits.guard = kPicosPerSecond;
        r.outcome = runner.run(board, limits);
        r.status = runner.finish(board, r.outcome);
    }
    r.terminal = out.str().substr(0, out.str().find("stop             "));
    std::ifstream log(dir / "console.log");
    std::stringstream text;
    text << log.rdbuf();
    r.log = text.str();
    std::filesystem::remove_all(dir);
    return r;
}

TEST(SemihostingImage, EchoesALineAndExitsWithTheCodeItAsksFor) {
    struct Case {
        const char* input;
        int status;
    } cases[] = {{"0 all passed\n", 0}, {"3 failures\n", 3}, {"7\n", 3}};
    for (const Case& c : cases) {
        const ImageRun r = runImage("semihost.elf", c.input, true);
        EXPECT_EQ(r.status, c.status) << c.input;
        EXPECT_EQ(r.outcome.stop, Stop::Exit) << c.input;
        EXPECT_EQ(r.terminal, std::string("semihosting test\necho: ") + c.input) << c.input;
        // Each console line in the log carries the device time it started at.
        std::istringstream lines(r.log);
        std::string first, second;
        std::getline(lines, first);
        std::getline(lines, second);
        EXPECT_NE(first.find(" ms  semihosting test"), std::string::npos) << r.log;
        ASSERT_NE(second.find(" ms  "), std::string::npos) << r.log;
        EXPECT_EQ(second.substr(second.find(" ms  ") + 5) + "\n", std::string("echo: ") + c.input) << r.log;
    }
}

TEST(SemihostingImage, WithoutSemihostingTheBkptIsAHardFault) {
    const ImageRun r = runImage("semihost.elf", "0\n", false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.outcome.stop, Stop::Fault);
    EXPECT_EQ(r.terminal, "");
}

// The first exit ends the run before the next instruction: the one that reports success
// to older hosts after it never runs, nor does anything else.
TEST(SemihostingImage, TheFirstExitEndsTheRunAtOnce) {
    Board board;
    const ImageRun r = runImage("exits.elf", "", true);
    EXPECT_EQ(r.outcome.stop, Stop::Exit);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.outcome.what.find("exit code 5"), std::string::npos) << r.outcome.what;
    board.load(std::string(SIM_TEST_IMAGE_DIR) + "/exits.elf");
    EXPECT_EQ(r.outcome.pc, board.symbol("after_first_exit"));
}

// A semihosting run fails when the firmware never exits (a hung test), as when it faults.
TEST(SemihostingImage, NoExitWithinTheGuardFails) {
    const ImageRun r = runImage("exits.elf", "", true, "count_forever");
    EXPECT_EQ(r.outcome.stop, Stop::Guard);
    EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace vboard::debug
