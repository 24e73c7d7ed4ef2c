// The run as one web page: the glass, the wires as a logic analyzer shows them with each
// byte decoded, the link log, the warnings, the summary, the clock tree and the pins,
// and for each pixel the link byte that last wrote it, with the code that sent the byte
// (its function chain and the PC of the store into SPI1's DR).
//
// The page (sim/app/web, built into the program) reads its data from one JSON object of
// chunks that append: a report is a single chunk, the live server sends one per update.
// Bulk columns (byte times, values, flags, log entries, pixel writers) travel as
// little-endian typed arrays in base64, so a million bytes stay a few tens of MB. The
// data comes from the board's records, which stop keeping at their limit; from then on a
// chunk says what they kept of what they saw ("record"). A report is written to its file
// in pieces, never whole in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "Board.h"

namespace vboard {

// Byte flags in a chunk's bytes.flags column.
namespace report {
constexpr uint8_t kA0 = 1, kCs = 2, kRst = 4, kCpol = 8, kCpha = 16;
// Log entry kinds in log.kind: the low two bits, then flags.
constexpr uint8_t kLine = 0, kCommand = 1, kData = 2, kIgnored = 4, kTwoBytes = 8;
// A USART frame's shape in uarts[].tx/rx.shape: its bits after the start bit (8 or 9) in
// the low nibble, then flags, then the stop bits in half bits less one in the top two.
constexpr uint8_t kParity = 16, kBreak = 32, kStopShift = 6;
}  // namespace report

// What a finished run adds to the report.
struct RunSummary {
    RunOutcome outcome;
    double wallSeconds = 0;
};

// Builds the chunks of one board's run; each chunk carries what is new since the last.
class ReportData {
public:
    ReportData();
    ~ReportData();

    // Everything new on `board` since the previous chunk (all of it the first time), and
    // the state at this moment: screen, pixel writers, clocks, pins, device time.
    std::string chunk(Board& board, const RunSummary* summary = nullptr);
    // The same, written to `out` as it is made.
    void write(std::ostream& out, Board& board, const RunSummary* summary = nullptr);
    // The board started afresh: the next chunk starts from nothing.
    void restart();

private:
    struct State;
    std::unique_ptr<State> s_;
};

// The page with `dataJson` as its data; "null" makes it a live page that follows /events.
std::string reportPage(std::string_view dataJson);

// Writes the report of a finished run; throws std::runtime_error when it cannot.
void writeReport(Board& board, const RunSummary& summary, const std::filesystem::path& file);

// Helpers shared with the live server.
std::string base64(const void* data, size_t size);
std::string jsonString(std::string_view text);

}  // namespace vboard
