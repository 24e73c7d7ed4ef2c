#include "app/Outputs.h"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>

#include "app/Options.h"
#include "record/LinkLog.h"
#include "record/PngWriter.h"
#include "record/UartLog.h"
#include "record/VcdWriter.h"

namespace vboard {

OutputFile::OutputFile(std::filesystem::path path) : path_(std::move(path)), buffer_(1U << 20) {
    stream_.rdbuf()->pubsetbuf(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    stream_.open(path_, std::ios::binary | std::ios::trunc);
    if (!stream_) throw UsageError(fmt::format("--out: cannot write {}: {}", path_.string(), std::strerror(errno)));
}

void OutputFile::close() {
    stream_.flush();
    const int flushError = errno;
    const bool ok = static_cast<bool>(stream_);
    stream_.close();
    if (!ok || !stream_)
        throw std::runtime_error(
            fmt::format("cannot write {}: {}", path_.string(), std::strerror(ok ? errno : flushError)));
}

// The files opened for one board, and the sinks on its link.
struct RunOutputs::Streams {
    Streams(const std::filesystem::path& dir, Board& board)
        : logFile(dir / "link.log"),
          vcdFile(dir / "link.vcd"),
          pngProbe(dir / "screen.png"),
          reportProbe(dir / "report.html"),
          log(logFile.stream(), senderNames(board.link(), board.machine().image())),
          vcd(vcdFile.stream(), board.link().initial()),
          link(board.link()) {
        link.addSink(log);
        link.addSink(vcd);
    }
    ~Streams() {
        link.removeSink(log);
        link.removeSink(vcd);
    }
    OutputFile logFile, vcdFile, pngProbe, reportProbe;
    LinkLogStream log;
    VcdStream vcd;
    LinkRecorder& link;
};

RunOutputs::RunOutputs(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::error_code ec;
    const auto status = std::filesystem::status(dir_, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status))
        throw UsageError(fmt::format("--out '{}': not a folder", dir_.string()));
    std::filesystem::create_directories(dir_, ec);
    if (ec) throw UsageError(fmt::format("--out '{}': cannot make the folder: {}", dir_.string(), ec.message()));
}

RunOutputs::~RunOutputs() = default;

void RunOutputs::attach(Board& board) {
    streams_.reset();
    streams_ = std::make_unique<Streams>(dir_, board);
}

void RunOutputs::detach() { streams_.reset(); }

void RunOutputs::checkpoint(Board& board) {
    if (!streams_) return;
    streams_->logFile.stream().flush();
    streams_->vcdFile.stream().flush();
    writePng(board.screen(), dir_ / "screen.png");
}

std::vector<std::string> RunOutputs::finish(Board& board, const RunSummary& summary, const std::vector<Log>& logs) {
    if (!streams_) throw std::logic_error("the run's files are finished without a board");
    Streams& s = *streams_;
    s.log.finish();
    s.vcd.finish();
    s.logFile.close();
    s.vcdFile.close();
    s.pngProbe.close();
    s.reportProbe.close();
    streams_.reset();
    writePng(board.screen(), dir_ / "screen.png");
    writeReport(board, summary, dir_ / "report.html");

    std::vector<std::string> written{"screen.png", "link.vcd", "link.log", "report.html"};
    for (const Log& l : logs) {
        const auto path = dir_ / l.name;
        if (!l.wanted) {
            std::filesystem::remove(path);
            continue;
        }
        if (l.write) {
            OutputFile file(path);
            l.write(file.stream());
            file.close();
        }
        written.push_back(l.name);
    }
    // A dump declares its wires first, and which ports talk is known only now: with
    // TX wires, the waveform is written again from the record, when it holds it all.
    std::vector<const UartRecorder*> traces;
    for (int n = 1; n <= 3; ++n)
        if (!board.uartRecord(n).frames().empty()) traces.push_back(&board.uartRecord(n));
    if (!traces.empty()) {
        if (board.link().full()) {
            board.diagnostics().warn("record-full", "the link record was cut at --record-limit: link.vcd has "
                                                    "no USART TX wires");
        } else {
            OutputFile vcd(dir_ / "link.vcd");
            writeVcd(board.link(), traces, vcd.stream());
            vcd.close();
        }
    }
    return written;
}

}  // namespace vboard
