// The files of a run, in one folder: link.log, link.vcd and the logs of the USARTs and
// the ITM (uartN.log, itm.log) written as the events come, screen.png and report.html at
// the end. A board at power-on (the first, or one built afresh by a reset) starts them
// afresh. All are opened at once, so that a folder that cannot take them fails first.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Board.h"
#include "record/ReportWriter.h"

namespace vboard {

// One output file, written through a large buffer.
class OutputFile {
public:
    // Throws UsageError when it cannot be opened.
    explicit OutputFile(std::filesystem::path path);
    std::ostream& stream() { return stream_; }
    // Throws with the path and the reason when anything written did not reach the file.
    void close();

private:
    std::filesystem::path path_;
    std::vector<char> buffer_;
    std::ofstream stream_;
};

class RunOutputs {
public:
    // A log beside the link's files, written as the run went (the USARTs' and the
    // ITM's here, console.log by semihosting): named when `wanted`, else removed, so
    // that none of an earlier run stays behind.
    struct Log {
        std::string name;
        bool wanted;
    };

    // Makes the folder when it is not there; throws UsageError when it cannot be one.
    explicit RunOutputs(std::filesystem::path dir);
    ~RunOutputs();
    RunOutputs(const RunOutputs&) = delete;
    RunOutputs& operator=(const RunOutputs&) = delete;

    // The board the files are about from now on, its image loaded.
    void attach(Board& board);
    // The board goes (before it is destroyed); the files keep what they have.
    void detach();
    // Everything so far in the files, and screen.png as the glass is now: for a look
    // while a debugger holds the board. Only what is new is written.
    void checkpoint(Board& board);
    // Writes the rest; returns the names of the files written, in order.
    std::vector<std::string> finish(Board& board, const RunSummary& summary, const std::vector<Log>& logs);

private:
    struct Streams;
    std::filesystem::path dir_;
    std::unique_ptr<Streams> streams_;
};

}  // namespace vboard
