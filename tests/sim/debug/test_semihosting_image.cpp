// A test image that talks through semihosting, run as `vboard --semihosting` runs it:
// greeting, a line read and echoed, and the exit code the line asks for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "debug/DebugSession.h"

namespace vboard::debug {
namespace {

struct ImageRun {
    int status;
    std::string terminal, log;
};

ImageRun runImage(const std::string& input, bool semihosting) {
    // One folder per test process: CTest runs the tests of this file side by side.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("vboard_semihost_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                      "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::istringstream in(input);
    std::ostringstream out;
    DebugSessionOptions o;
    o.target.image = std::string(SIM_TEST_IMAGE_DIR) + "/semihost.elf";
    o.target.semihosting = semihosting;
    o.target.terminal = &out;
    o.target.input = &in;
    o.target.consoleLog = dir / "console.log";
    o.guard = kPicosPerSecond;
    ImageRun r;
    r.status = runDebugSession(o);
    r.terminal = out.str();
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
        const ImageRun r = runImage(c.input, true);
        EXPECT_EQ(r.status, c.status) << c.input;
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
    const ImageRun r = runImage("0\n", false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.terminal, "");
}

}  // namespace
}  // namespace vboard::debug
