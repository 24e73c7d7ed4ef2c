// What the ITM's stimulus ports sent: each write with its device time, and the console
// log written from them (build/itm.log). Each port is a stream of bytes, a wider write
// giving its bytes lowest first, shown as text lines (TextLines.h) stamped with the write
// of their first byte, in time order; once more than one port has sent anything, each
// line from then on names its port ("itm3| "), as on the terminal.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/Itm.h"
#include "record/RecordBudget.h"
#include "record/TextLines.h"

namespace vboard {

struct ItmRecord {
    ItmPacket packet;
    Picos time;
};

// Something that takes the writes as they come: the streaming log.
class ItmSink {
public:
    virtual ~ItmSink() = default;
    virtual void written(const ItmRecord& w) = 0;
};

// What the ports sent since the last clear(), kept or not.
struct ItmTotals {
    uint64_t writes = 0;
    std::bitset<itm::kPorts> ports;
    double lastSwoBitRate = 0;
};

class ItmRecorder {
public:
    // Kept writes are charged to `budget` (the board's); by default the recorder has its own.
    explicit ItmRecorder(const Clock& clock, RecordBudget* budget = nullptr)
        : clock_(clock), budget_(budget ? *budget : own_) {}
    ItmRecorder(const ItmRecorder&) = delete;
    ItmRecorder& operator=(const ItmRecorder&) = delete;

    void written(const ItmPacket& packet);
    // The writes kept: all of them until the budget is spent.
    const RecordList<ItmRecord>& writes() const { return writes_; }
    const ItmTotals& totals() const { return totals_; }
    bool full() const { return full_; }
    // The ports that sent anything, lowest first.
    std::vector<int> ports() const;
    // The bytes `port` sent, in order, of the kept writes.
    std::string text(int port) const;
    void clear();

    // Sinks see every write after the recorder; not owned.
    void addSink(ItmSink& sink) { sinks_.push_back(&sink); }
    void removeSink(ItmSink& sink);

private:
    const Clock& clock_;
    RecordBudget own_;
    RecordBudget& budget_;
    RecordList<ItmRecord> writes_;
    ItmTotals totals_;
    bool full_ = false;
    std::vector<ItmSink*> sinks_;
};

// A write's bytes into a port's text.
void putWrite(TextLines& text, const ItmRecord& w);

// The log as the writes come. A line is written once no port's open line began before
// it (so lines stay in time order), or once more than kMaxHeld wait.
class ItmLogStream : public ItmSink {
public:
    static constexpr size_t kMaxHeld = 4096;

    explicit ItmLogStream(std::ostream& out);
    void written(const ItmRecord& w) override;
    // Writes what is held and the lines still open; the stream takes no writes after it.
    void finish();

private:
    struct Held {
        TextLine line;
        int port;
        uint64_t seq;
    };
    void ended(int port, const TextLine& line);
    void release(bool all);

    std::ostream& out_;
    std::array<std::unique_ptr<TextLines>, itm::kPorts> ports_;
    std::bitset<itm::kPorts> talked_;
    std::vector<Held> held_;  // a heap, the earliest line on top
    uint64_t seq_ = 0;
};

std::vector<TextLine> decodeItm(const ItmRecorder& record, int port);
void writeItmLog(const ItmRecorder& record, std::ostream& out);

// "itm3| ", as the terminal and the log mark a port's lines.
std::string itmPrefix(int port);

}  // namespace vboard
