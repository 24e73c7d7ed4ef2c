/*
 * Writes a run's files into one folder. attach opens them for one board and hangs sinks on its
 * records, so that link, UART and ITM data flow into buffered logs and the wire dump while the
 * board runs. checkpoint pushes out what has gathered; finish closes the files, then writes the
 * picture and the report and removes unwanted logs. The board has to outlive its attachment,
 * because detaching takes the sinks off it again.
 */
#include "app/Outputs.h"

#include <fmt/core.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "app/Options.h"
#include "record/LinkLog.h"
#include "record/PngWriter.h"
#include "record/UartLog.h"
#include "record/VcdWriter.h"

namespace vboard {

OutputFile::OutputFile(std::filesystem::path path) : path_(std::move(path)), buffer_(1U << 20) {
    // Set before open, since libstdc++ ignores a buffer handed over once the file is open.
    stream_.rdbuf()->pubsetbuf(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    stream_.open(path_, std::ios::binary | std::ios::trunc);
    if (!stream_) throw UsageError(fmt::format("--out: cannot write {}: {}", path_.string(), std::strerror(errno)));
}

void OutputFile::close() {
    stream_.flush();
    // Saved at once, because closing may overwrite errno. A failure already present after the
    // flush reports this value, one that appears only at close the later one.
    const int flushError = errno;
    const bool ok = static_cast<bool>(stream_);
    stream_.close();
    if (!ok || !stream_)
        throw std::runtime_error(
            fmt::format("cannot write {}: {}", path_.string(), std::strerror(ok ? errno : flushError)));
}

namespace {
// A USART's frames to its TX wire in the dump and to its log.
struct PortStreams : UartSink {
    PortStreams(const std::filesystem::path& path, VcdStream& vcd, size_t port)
        : file(path), log(file.stream()), vcd(vcd), port(port) {}
    void frame(const UartRecord& r) override {
        vcd.uartFrame(port, r);
        log.frame(r);
    }
    OutputFile file;
    UartLogStream log;
    VcdStream& vcd;
    size_t port;
};

// The callbacks hold a reference to the board and count ports from 0, while the USARTs count from
// 1.
VcdUarts vcdUarts(Board& board) {
    VcdUarts u;
    for (int n = 1; n <= 3; ++n) u.names.push_back(board.usart(n).name());
    // A port whose clock is on may talk later; one that starts only after the dump
    // declared its wires cannot show there.
    u.inUse = [&board](size_t i) { return board.usart(static_cast<int>(i) + 1).clocked(); };
    u.missed = [&board](size_t i) {
        board.diagnostics().warn("vcd-wire-missing",
                                 fmt::format("{} began sending after link.vcd had declared its wires (its clock was "
                                             "off at the first SPI frame): its TX is not in link.vcd",
                                             board.usart(static_cast<int>(i) + 1).name()));
    };
    return u;
}
}  // namespace

// The files opened for one board, and the sinks on its records.
struct RunOutputs::Streams {
    Streams(const std::filesystem::path& dir, Board& board)
        : logFile(dir / "link.log"),
          vcdFile(dir / "link.vcd"),
          itmFile(dir / "itm.log"),
          pngProbe(dir / "screen.png"),
          reportProbe(dir / "report.html"),
          log(logFile.stream(), senderNames(board.link(), board.machine().image())),
          vcd(vcdFile.stream(), board.link().initial(), vcdUarts(board), [&board] { return board.recordedUntil(); }),
          itm(itmFile.stream()),
          board(board) {
        for (size_t i = 0; i < ports.size(); ++i) {
            ports[i] = std::make_unique<PortStreams>(dir / fmt::format("uart{}.log", i + 1), vcd, i);
            board.uartRecord(static_cast<int>(i) + 1).addSink(*ports[i]);
        }
        board.link().addSink(log);
        board.link().addSink(vcd);
        board.itmRecord().addSink(itm);
    }
    // The sinks come off before the members are destroyed; otherwise the board's records would
    // call into dead objects.
    ~Streams() {
        board.link().removeSink(log);
        board.link().removeSink(vcd);
        board.itmRecord().removeSink(itm);
        for (size_t i = 0; i < ports.size(); ++i) board.uartRecord(static_cast<int>(i) + 1).removeSink(*ports[i]);
    }
    // Every file's buffer to the disk, what is settled of the dump first.
    void flush() {
        // Goes first so that what it writes to the dump is part of this flush.
        vcd.advance(board.recordedUntil());
        for (OutputFile* f : {&logFile, &vcdFile, &itmFile}) f->stream().flush();
        for (auto& p : ports) p->file.stream().flush();
    }
    // The sinks finish while their files are still open; only then are the files closed, and a
    // failed write throws.
    void close() {
        log.finish();
        vcd.finish();
        itm.finish();
        for (auto& p : ports) p->log.finish();
        for (OutputFile* f : {&logFile, &vcdFile, &itmFile, &pngProbe, &reportProbe}) f->close();
        for (auto& p : ports) p->file.close();
    }
    // The files stand before the streams that write into them, as members are built in this order.
    // The two probes write nothing: they only find out at attach whether the picture and the
    // report can be written.
    OutputFile logFile, vcdFile, itmFile, pngProbe, reportProbe;
    LinkLogStream log;
    VcdStream vcd;
    ItmLogStream itm;
    std::array<std::unique_ptr<PortStreams>, 3> ports;
    Board& board;
};

RunOutputs::RunOutputs(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::error_code ec;
    const auto status = std::filesystem::status(dir_, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status))
        throw UsageError(fmt::format("--out '{}': not a folder", dir_.string()));
    // Sets ec anew, so an error that status left for a folder not there yet does not count.
    std::filesystem::create_directories(dir_, ec);
    if (ec) throw UsageError(fmt::format("--out '{}': cannot make the folder: {}", dir_.string(), ec.message()));
}

// Defined here, where Streams is a complete type that unique_ptr can delete.
RunOutputs::~RunOutputs() = default;

void RunOutputs::attach(Board& board) {
    // The old streams go before the same paths are opened again; otherwise their leftover buffers
    // would land in the new files.
    streams_.reset();
    streams_ = std::make_unique<Streams>(dir_, board);
}

void RunOutputs::detach() { streams_.reset(); }

void RunOutputs::checkpoint(Board& board) {
    if (!streams_) return;
    streams_->flush();
    writePng(board.screen(), dir_ / "screen.png");
}

std::vector<std::string> RunOutputs::finish(Board& board, const RunSummary& summary, const std::vector<Log>& logs) {
    if (!streams_) throw std::logic_error("the run's files are finished without a board");
    // Closing comes first, so a log that could not be written throws before the picture and the
    // report are made.
    streams_->close();
    streams_.reset();
    writePng(board.screen(), dir_ / "screen.png");
    writeReport(board, summary, dir_ / "report.html");

    std::vector<std::string> written{"screen.png", "link.vcd", "link.log", "report.html"};
    for (const Log& l : logs) {
        if (l.wanted)
            written.push_back(l.name);
        else
            std::filesystem::remove(dir_ / l.name);
    }
    return written;
}

}  // namespace vboard
