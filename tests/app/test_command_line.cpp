// The vboard command as a careless user runs it: every bad command line is refused before
// the run with one line naming the option, its value and the problem, and exit status 2;
// files that cannot be read or written fail the same way, never as a success.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Reference.h"
#include "TestFolder.h"
#include "record/UartLog.h"

// POSIX leaves this declaration to the program; run() passes it on so that vboard inherits the
// environment of the test.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using vboard::test::fileText;
using vboard::test::TestFolder;

const std::string kFirmware = std::string(IMAGE_DIR) + "/firmware.elf";
// Sends data bytes on the SPI link without pause: 24,999 of them in the 200 ms of the record limit
// test.
const std::string kFlood = std::string(SIM_TEST_IMAGE_DIR) + "/flood.elf";
// The same for USART 1, whose frames fill uart1.log and the port's wire in the dump.
const std::string kUartFlood = std::string(SIM_TEST_IMAGE_DIR) + "/uartflood.elf";

// What one run leaves behind. status is the exit status, or 128 plus the signal number if a signal
// ended the run; out stays empty when the caller sent stdout to a path of its own.
struct Result {
    int status;
    std::string out;
    std::string err;
};

// Splits at line feeds only, so a CR stays on its line. A last line without a line feed counts,
// and a closing line feed adds no empty one: "a\nb" and "a\nb\n" both give 2. The tests rely on
// this when they ask for exactly one line of error text.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Runs the real program in a child process, so the tests see the exit status and the two output
// streams just as a shell would. Each test starts with an empty dir from TestFolder; the output
// folder inside it is not made here, so a test can tell from its absence that vboard wrote
// nothing.
class Vboard : public TestFolder {
protected:
    // Runs vboard with `args`; stdout goes to `stdoutPath` (a file in `dir` by default).
    Result run(const std::vector<std::string>& args, const std::string& stdoutPath = "") {
        // Files take the output instead of pipes: run() reads only after the child has ended, and
        // a child that filled a pipe nobody reads would block for good.
        const std::string outPath = stdoutPath.empty() ? (dir / "stdout").string() : stdoutPath;
        const std::string errPath = (dir / "stderr").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The actions are carried out in the child, before the program starts. With /dev/null as
        // standard input a read gets end of file at once instead of waiting for a keyboard.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // O_TRUNC empties what an earlier run() of the same test left, so each Result holds the
        // text of its own run only.
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> all{VBOARD};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // argv points into the strings of `all`, which must therefore not change or go away before
        // the spawn. The list has to end in a null pointer.
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, VBOARD, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself. Throwing ends the test here, so a program
        // that did not start is never taken for one that refused its command line.
        if (rc != 0) throw std::runtime_error("cannot start vboard");
        int status = 0;
        waitpid(pid, &status, 0);
        // As a shell reports it: a child ended by signal 11 gives 139, which no test can mistake
        // for the 2 of a refusal or the 0 of a success.
        Result r{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), "", fileText(errPath)};
        // A path from the caller may be a device such as /dev/full, so it is not read back.
        if (stdoutPath.empty()) r.out = fileText(outPath);
        return r;
    }
    std::string out() const { return (dir / "out").string(); }
};

// Every case gets a proper image and output folder ahead of its own arguments, which leaves those
// arguments as the only reason to refuse.
TEST_F(Vboard, RefusesEachBadOptionWithOneLineBeforeTheRun) {
    struct Case {
        std::vector<std::string> args;  // after the image and --out
        std::string says;               // the option and value as the line names them
        std::string problem;
    };
    // Several values sit just past a limit: 43 where 42 is the last interrupt, 5 where 4 is the
    // last column, 5000000000 where 4294967295 is the most 32 bits hold. Where two options clash,
    // `says` holds the one the line must lead with and `problem` the other.
    const Case cases[] = {
        {{"--time", "1e30"}, "--time '1e30'", "too long"},
        {{"--time", "2e7"}, "--time '2e7'", "too long"},
        {{"--time", "inf"}, "--time 'inf'", "not a finite time"},
        {{"--time", "nan"}, "--time 'nan'", "not a finite time"},
        {{"--time", "-1s"}, "--time '-1s'", "negative"},
        {{"--time", "5x"}, "--time '5x'", "unknown unit"},
        // A unit with a line break in it is named on the one line too.
        {{"--time", "1\n\ne"}, "--time '1\\x0A\\x0Ae'", "unknown unit '\\x0A\\x0Ae'"},
        {{"--time", "s"}, "--time 's'", "not a time"},
        {{"--time", ""}, "--time ''", "empty value"},
        {{"--guard", "0"}, "--guard '0'", "more than 0"},
        {{"--guard", ""}, "--guard ''", "empty value"},
        {{"--time", "200s", "--guard", "100s"}, "--time '200s'", "past --guard"},
        {{"--nmi-at", "200s", "--guard", "100s"}, "--nmi-at '200s'", "past --guard"},
        {{"--spi-stuck", "-1"}, "--spi-stuck '-1'", "negative"},
        {{"--spi-stuck", "0"}, "--spi-stuck '0'", "it must be 1 or more"},
        {{"--spi-stuck", "99999999999999999999"}, "--spi-stuck '99999999999999999999'", "too large"},
        {{"--spi-stuck", "3.5"}, "--spi-stuck '3.5'", "whole number"},
        {{"--irq", "5"}, "--irq '5'", "needs --irq-at"},
        {{"--irq", "43", "--irq-at", "1s"}, "--irq '43'", "from 0 to 42"},
        {{"--sck-max", "0"}, "--sck-max '0'", "it must be 1 or more"},
        {{"--sck-max", "-5"}, "--sck-max '-5'", "negative"},
        {{"--sck-max", "5000000000"}, "--sck-max '5000000000'", "too large; at most 4294967295"},
        {{"--glass-first-column", "5"}, "--glass-first-column '5'", "from 0 to 4"},
        {{"--terminal", "vt100"}, "--terminal 'vt100'", "not one of"},
        {{"--ram", ""}, "--ram ''", "empty value"},
        {{"--record-limit", "12Q"}, "--record-limit '12Q'", "not a size"},
        {{"--record-limit", "-1"}, "--record-limit '-1'", "negative"},
        {{"--realtime", "--terminal", "none"}, "--realtime", "--terminal none"},
        {{"--realtime", "--quiet"}, "--realtime", "--quiet"},
        {{"--gdb-unlimited-breakpoints"}, "--gdb-unlimited-breakpoints", "give --gdb too"},
        {{"--frobnicate"}, "unknown option '--frobnicate'", "--help lists the options"},
        // A slip of the keyboard is answered with the option meant.
        {{"--tme", "2s"}, "unknown option '--tme'", "did you mean --time?"},
        {{"--semihost"}, "unknown option '--semihost'", "did you mean --semihosting?"},
        {{"--uart1=stdio", "--uart4", "pty"}, "unknown option '--uart4'", "did you mean --uart"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{kFirmware, "--out", out()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = run(args);
        // Labels the messages with the first two arguments; an option that stands alone has no
        // second one to read.
        const std::string what = c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(r.status, 2) << what;
        const auto lines = linesOf(r.err);
        // ASSERT, not EXPECT: lines[0] is read below, and with no line at all that would be out of
        // range. It ends the whole test, so the cases after it are not run.
        ASSERT_EQ(lines.size(), 1U) << what << ":\n" << r.err;
        // rfind from position 0 can match only at the start, so this checks the prefix without
        // searching the rest of the line.
        EXPECT_EQ(lines[0].rfind("vboard: ", 0), 0U) << lines[0];
        EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.problem), std::string::npos) << lines[0];
        EXPECT_EQ(r.out, "") << what << ": nothing ran";
        // The cases share one output path and nothing removes it in between, so a case that makes
        // the folder also fails the ones after it.
        EXPECT_FALSE(fs::exists(out())) << what << ": nothing written";
    }
}

// The SVD file for IDEs needs no image; a path it cannot write fails as any output does.
TEST_F(Vboard, WritesTheSvdFileWithoutAnImage) {
    const fs::path svd = dir / "board.svd";
    const Result r = run({"--write-svd", svd.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fileText(svd).starts_with("<?xml")) << fileText(svd).substr(0, 100);
    // The folders "no" and "such" do not exist, so the file cannot be opened, whatever rights the
    // test runs with.
    const Result bad = run({"--write-svd", (dir / "no" / "such" / "folder.svd").string()});
    EXPECT_EQ(bad.status, 2);
    const auto lines = linesOf(bad.err);
    ASSERT_EQ(lines.size(), 1U) << bad.err;
    EXPECT_EQ(lines[0].rfind("vboard: --write-svd: cannot write ", 0), 0U) << lines[0];
}

// With neither an image nor a known option there are two things to complain of. The option has to
// be named; the empty command line then shows the complaint about the image on its own.
TEST_F(Vboard, AnUnknownOptionWithoutAnImageIsNamedFirst) {
    const Result r = run({"--frobnicate"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--frobnicate"), std::string::npos) << r.err;
    const Result none = run({});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("no firmware image"), std::string::npos) << none.err;
}

TEST_F(Vboard, RefusesOutputFoldersItCannotWriteBeforeTheRun) {
    // The temporary stream closes at the end of the statement, so the file is complete before
    // vboard looks at it.
    std::ofstream(dir / "a-file") << "x";
    struct Case {
        std::string out;
        std::string problem;
    };
    // The paths under /proc and /sys refuse new folders even to root, which a folder with its
    // write permission taken away would not do. /dev/null and a-file exist already but are no
    // folders.
    const Case cases[] = {
        {"", "empty value"},
        {"/dev/null", "not a folder"},
        {(dir / "a-file").string(), "not a folder"},
        {"/proc/vboard-out", "cannot make the folder"},
        {"/proc/self/status/x", "cannot make the folder"},
        {"/sys/vboard-out", "cannot make the folder"},
    };
    for (const auto& c : cases) {
        const Result r = run({kFirmware, "--out", c.out});
        EXPECT_EQ(r.status, 2) << c.out;
        const auto lines = linesOf(r.err);
        ASSERT_EQ(lines.size(), 1U) << c.out << ":\n" << r.err;
        EXPECT_NE(lines[0].find("--out"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.problem), std::string::npos) << lines[0];
        EXPECT_EQ(r.out, "") << c.out << ": no run, no summary";
    }
}

// On Linux /dev/full opens like any file and fails each write with "No space left on device". A
// link to it under the name of an output file thus lets the opening succeed and the writing fail.
TEST_F(Vboard, AWriteErrorIsAFailureNamingTheFile) {
    for (const char* file : {"link.log", "link.vcd", "screen.png"}) {
        // The folder is made anew for each file, so only one output fails at a time and the single
        // error line must be about that one.
        fs::remove_all(out());
        fs::create_directories(out());
        fs::create_symlink("/dev/full", fs::path(out()) / file);
        const Result r = run({kFirmware, "--out", out(), "--quiet"});
        EXPECT_NE(r.status, 0) << file;
        const auto lines = linesOf(r.err);
        ASSERT_EQ(lines.size(), 1U) << file << ":\n" << r.err;
        EXPECT_NE(lines[0].find(file), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("No space left"), std::string::npos) << lines[0];
    }
    // A USART's log, written as the run goes.
    fs::remove_all(out());
    fs::create_directories(out());
    fs::create_symlink("/dev/full", fs::path(out()) / "uart1.log");
    const Result u = run({kUartFlood, "--out", out(), "--quiet", "--time", "10ms", "--uart1-baud", "0"});
    EXPECT_NE(u.status, 0);
    ASSERT_EQ(linesOf(u.err).size(), 1U) << u.err;
    EXPECT_NE(u.err.find("uart1.log: No space left"), std::string::npos) << u.err;
    // The summary itself.
    const Result r = run({kFirmware, "--out", out(), "--quiet"}, "/dev/full");
    // Here descriptor 1 itself is /dev/full. The message can still be read because stderr goes to
    // its own file in dir.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
}

TEST_F(Vboard, RefusesImagesThatAreNoFilesOrTooBigWithoutReadingThem) {
    // Opening a FIFO for reading blocks until a writer comes, and none does. If vboard opened the
    // image before looking at its type, run() would wait here for ever.
    const fs::path fifo = dir / "fifo.elf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path huge = dir / "huge.elf";
    // 0x7F is the first byte of the ELF magic number, so the file begins as an image would and has
    // to be refused for its size.
    std::ofstream(huge).put('\x7f');
    // 8 GiB is 2^33 bytes, which would come out as 0 if the size were cut to 32 bits.
    fs::resize_file(huge, 8ULL << 30);  // sparse
    for (const auto& [image, problem] : {std::pair{fifo.string(), "not a regular file"},
                                         std::pair{huge.string(), "more than an image for this chip can be"},
                                         std::pair{dir.string(), "not a regular file"}}) {
        const Result r = run({image, "--out", out()});
        EXPECT_EQ(r.status, 2) << image;
        EXPECT_NE(r.err.find(problem), std::string::npos) << r.err;
        EXPECT_EQ(linesOf(r.err).size(), 1U) << r.err;
    }
}

// The firmware goes idle well before these times, so each run has to carry on past that point
// until the injection or the time asked for.
TEST_F(Vboard, RunsToAnInjectionOrATimePastTheIdlePoint) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string stop;
    };
    // Status 1 goes with a stop by fault, 0 with idle or the time reached. In the first case the
    // fault at 10 s comes before the 12 s are up. "idle at 10.0" leaves the later digits open, as
    // the handler takes some time, while a time reached is given to the microsecond.
    const Case cases[] = {
        {{"--irq-at", "10s", "--time", "12s"}, 1, "stop             fault at 10.0"},
        {{"--irq-at", "10s"}, 1, "stop             fault at 10.0"},
        {{"--nmi-at", "10s"}, 0, "stop             idle at 10.0"},
        {{"--time", "8s"}, 0, "stop             time reached at 8.000000 s"},
        // Past the default guard of 120 s: the guard makes room.
        {{"--time", "150s"}, 0, "stop             time reached at 150.000000 s"},
        {{"--nmi-at", "130s"}, 0, "stop             idle at 130.0"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{kFirmware, "--out", out(), "--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = run(args);
        EXPECT_EQ(r.status, c.status) << c.args.front() << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.stop), std::string::npos) << c.args.front() << "\n" << r.out;
    }
}

// Paced to the wall clock, a run still ends at idle, or at the time asked for.
TEST_F(Vboard, ARealtimeRunEndsAtIdleOrAtItsTime) {
    // --realtime is refused together with --quiet or --terminal none, as the first test shows, so
    // neither is given here and the stop line is searched for within the output.
    const Result timed = run({kFlood, "--out", out(), "--realtime", "--time", "60ms"});
    EXPECT_EQ(timed.status, 0) << timed.err;
    EXPECT_NE(timed.out.find("stop             time reached at 0.06"), std::string::npos) << timed.out;
    const std::string spin = std::string(SIM_TEST_IMAGE_DIR) + "/handler_spin.elf";
    const Result svc = run({spin, "--out", out(), "--realtime"});
    EXPECT_EQ(svc.status, 0) << svc.err;
    EXPECT_NE(svc.out.find("stop             idle at 0.0"), std::string::npos) << svc.out;
}

// The warning does not change the exit status. The frame count comes from the committed reference,
// so the expected text follows it when the firmware's traffic changes.
TEST_F(Vboard, WarnsOfAStuckFrameThatNeverCame) {
    const Result r = run({kFirmware, "--out", out(), "--terminal", "none", "--spi-stuck", "5000"});
    EXPECT_EQ(r.status, 0);
    const std::string sent = "the firmware sent only " + std::to_string(reference::committed().figures.bytes) + " frames";
    EXPECT_NE(r.err.find("warning: --spi-stuck 5000: " + sent), std::string::npos) << r.err;
    // Frame 1 does come, so there is nothing to warn of even though the run is cut short at 100
    // ms.
    const Result inside = run({kFirmware, "--out", out(), "--terminal", "none", "--spi-stuck", "1", "--time", "100ms"});
    EXPECT_EQ(inside.err.find("--spi-stuck"), std::string::npos) << inside.err;
}

// The files are written as the run goes and do not depend on what the record keeps.
TEST_F(Vboard, TheRecordLimitCapsMemoryNotTheFilesOrTheSummary) {
    const std::string full = (dir / "full").string();
    const std::string capped = (dir / "capped").string();
    const Result a = run({kFlood, "--out", full, "--time", "200ms", "--terminal", "none"});
    // Differs from the run above only in its folder and the limit, so a difference between their
    // files can come only from the limit.
    const Result b = run({kFlood, "--out", capped, "--time", "200ms", "--terminal", "none", "--record-limit", "64K"});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files in full, as EXPECT_EQ
    // would.
    for (const char* f : {"link.log", "link.vcd"})
        EXPECT_TRUE(fileText(fs::path(full) / f) == fileText(fs::path(capped) / f)) << f;
    // 1 MHz SCK: 125,000 bytes a second, each in the log.
    size_t data = 0;
    // The comparison yields 0 or 1, so this counts lines with a data byte. Reading the capped log
    // is enough, since the two logs were just found equal.
    for (const auto& l : linesOf(fileText(fs::path(capped) / "link.log"))) data += l.find("  data  ") != std::string::npos;
    EXPECT_EQ(data, 24999U);
    // Both summaries must give the full count, so it cannot be taken from the events kept under
    // the limit.
    EXPECT_NE(b.out.find("link bytes       24999 (0 commands, 24999 data)"), std::string::npos) << b.out;
    EXPECT_NE(a.out.find("link bytes       24999 (0 commands, 24999 data)"), std::string::npos) << a.out;
    // One warning when the cap is reached, none without it.
    const auto warned = [](const std::string& err) {
        // Counts lines, so a warning that names the option twice still counts once.
        size_t n = 0;
        for (const auto& l : linesOf(err)) n += l.find("--record-limit") != std::string::npos;
        return n;
    };
    EXPECT_EQ(warned(b.err), 1U) << b.err;
    EXPECT_EQ(warned(a.err), 0U) << a.err;
}

// The USART's frames fall under the same limit as the link's events; its log and its
// wire in the dump still get every frame, and the report says what it kept of them.
TEST_F(Vboard, TheRecordLimitCapsEveryRecordNotTheirFiles) {
    const std::string full = (dir / "full").string();
    const std::string capped = (dir / "capped").string();
    // Both runs start from these arguments; the image has to come first and the rest is appended.
    const std::vector<std::string> args{kUartFlood, "--time", "50ms", "--terminal", "none", "--uart1-baud", "0"};
    std::vector<std::string> a = args, b = args;
    a.insert(a.end(), {"--out", full});
    b.insert(b.end(), {"--out", capped, "--record-limit", "64K"});
    const Result ra = run(a), rb = run(b);
    ASSERT_EQ(ra.status, 0) << ra.err;
    ASSERT_EQ(rb.status, 0) << rb.err;
    for (const char* f : {"uart1.log", "link.vcd"})
        EXPECT_TRUE(fileText(fs::path(full) / f) == fileText(fs::path(capped) / f)) << f;
    // 4.5 Mbaud, 8N1: 450,000 frames a second once the clock tree is up, 64 to a line,
    // the last one open at the end.
    EXPECT_EQ(linesOf(fileText(fs::path(capped) / "uart1.log")).size(), 22405U / 64 + 1);
    const std::string sent = "uart1            22405 frames sent, last at 4500000 baud 8N1";
    EXPECT_NE(ra.out.find(sent), std::string::npos) << ra.out;
    EXPECT_NE(rb.out.find(sent), std::string::npos) << rb.out;
    const std::string report = fileText(fs::path(capped) / "report.html");
    // The limit of 65,536 bytes divided by the size of a record, rounded down; a record of 48
    // bytes would give 1365. Taking sizeof from the header keeps the figure right when UartRecord
    // gains a field. It also expects the USART's frames to have the whole limit to themselves,
    // with no link events charged to it.
    const size_t kept = (64U << 10) / sizeof(vboard::UartRecord);
    // The pair in the report is frames kept, then frames sent.
    EXPECT_NE(report.find(R"({"n":1,"tx":[)" + std::to_string(kept) + ",22405]"), std::string::npos)
        << report.substr(report.find("\"record\":{"), 300);
    // The "record" object appears only when something was left out, so the run without a limit
    // must not have it.
    EXPECT_EQ(fileText(fs::path(full) / "report.html").find("\"record\":{"), std::string::npos) << "nothing left out";
}

// Each example as the comment at its top says to run it: its text on the terminal, in
// its console log and in the summary.
TEST_F(Vboard, TheExamplesPrintToTheTerminalAndTheirLogs) {
    struct Case {
        const char* name;
        const char* log;
        const char* firstLine;
        const char* lineEnd;  // as the terminal gets it: the USART example sends CR LF
        const char* summary;
    };
    const Case cases[] = {
        {"uart_printf", "uart1.log", "uart_printf: printf through USART1", "\r\n", "uart1            123 frames sent"},
        {"itm_printf", "itm.log", "itm_printf: printf through ITM port 0", "\n",
         "itm              116 writes to port 0, last with SWO at 2000000 bit/s"},
    };
    for (const Case& c : cases) {
        // Adds the example's name to each failure inside the loop, since the checks are the same
        // for both.
        SCOPED_TRACE(c.name);
        // This local hides the fixture's out() for the rest of the loop; each example writes to a
        // folder of its own.
        const fs::path out = dir / c.name;
        const Result r =
            run({std::string(IMAGE_DIR) + "/examples/" + c.name + ".elf", "--out", out.string(), "--terminal", "none"});
        EXPECT_EQ(r.status, 0) << r.err;
        // The output must begin with the example's own text, line end included: CR LF from the
        // USART, a bare LF from ITM.
        EXPECT_EQ(r.out.rfind(std::string(c.firstLine) + c.lineEnd, 0), 0U) << r.out;
        EXPECT_NE(r.out.find(c.summary), std::string::npos) << r.out;
        EXPECT_NE(r.out.find((out / c.log).string()), std::string::npos) << "the outputs line names the log";
        const auto log = linesOf(fileText(out / c.log));
        // Must stop the test on a mismatch, as log[0] and log[4] are read next.
        ASSERT_EQ(log.size(), 5U);
        // " ms  " closes the time stamp and is 5 characters long, so adding 5 lands on the text.
        // linesOf would keep a CR, so equality also shows that the log has none, though the USART
        // example sends CR LF.
        EXPECT_EQ(log[0].substr(log[0].find(" ms  ") + 5), c.firstLine);
        // Only the start of the last line is compared; the hex digits after it are left open.
        EXPECT_EQ(log[4].substr(log[4].find(" ms  ") + 5).rfind("hex 0x", 0), 0U);
        EXPECT_EQ(fs::exists(out / "itm.log"), std::string(c.log) == "itm.log") << "itm.log only when ITM talked";
    }
}

}  // namespace
