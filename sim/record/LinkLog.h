// The link record as text: one line per byte in time order, with its device time, A0
// level (cmd or data) and meaning to the controller; a two-byte command and its value
// share one line. RST and CS changes appear among the bytes, A0 changes do not (the
// cmd/data column shows them). Bytes the controller would not take say why. With the
// senders named, each byte line ends with the function chain that wrote it into the SPI
// data register (of a two-byte command, its first byte's), after "  from ".
//
//     12.345678 ms  cmd   0xB3       page address 3  from main → gotoXy → sendCmd ⇢ doSPI
//     12.349678 ms  cmd   0x81 0x20  electronic volume 32
//     12.353678 ms  data  0x7C       page 3, column 0
//     12.357678 ms  RST   low
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "record/LinkRecorder.h"

namespace vboard {

struct LinkLogEntry {
    enum class Kind { Line, Command, Data };
    Kind kind;
    Picos time;
    std::vector<uint8_t> bytes;  // one, or two for a command with its value; none for a line
    std::string meaning;         // for a line: its name and level, e.g. "RST low"
    bool ignored = false;        // the controller did not take the byte
    uint32_t sender = 0;         // of the (first) byte, as in ByteEvent
};

// A sender's number to the text of the log's last column; "" leaves it out.
using SenderNamer = std::function<std::string(uint32_t sender)>;

// What a command byte means; `value` is the second byte of a two-byte command.
std::string describeCommand(uint8_t opcode, std::optional<uint8_t> value = std::nullopt);

std::string formatLogEntry(const LinkLogEntry& entry, const std::string& from = {});

// Decodes events as they come and hands over each entry once it is final: a line change
// once no earlier frame can follow it, a two-byte command once its value (or what ends
// the wait for it) has come.
class LinkDecoder : public LinkSink {
public:
    explicit LinkDecoder(std::function<void(const LinkLogEntry&)> entry) : entry_(std::move(entry)) {}
    void line(const LineEvent& e) override;
    void byte(const ByteEvent& b) override;
    // Hands over whatever is held; the decoder takes no events after it.
    void finish();
    // What finish() would hand over, to `out`, the decoder left as it is.
    void pending(const std::function<void(const LinkLogEntry&)>& out) const;

    struct Position {
        uint8_t page = 0;
        uint8_t column = 0;
        bool rmw = false;
        uint8_t rmwColumn = 0;
    };

private:
    void takeLine(const LineEvent& e);
    void put(LinkLogEntry entry);
    void release();

    std::function<void(const LinkLogEntry&)> entry_;
    Position pos_;
    std::deque<LineEvent> lines_;      // RST and CS changes not yet placed among the frames
    std::vector<LinkLogEntry> held_;  // from a two-byte command waiting for its value on
    bool waiting_ = false;
    bool finished_ = false;
};

// The log, written as the events come.
class LinkLogStream : public LinkSink {
public:
    explicit LinkLogStream(std::ostream& out, SenderNamer names = {});
    void line(const LineEvent& e) override { decoder_.line(e); }
    void byte(const ByteEvent& b) override { decoder_.byte(b); }
    void finish() { decoder_.finish(); }

private:
    LinkDecoder decoder_;
};

std::vector<LinkLogEntry> decodeLink(const LinkRecorder& record);
void writeLinkLog(const LinkRecorder& record, std::ostream& out, SenderNamer names = {});

// Names the senders of `record` with the image's symbols, each chain worked out once.
SenderNamer senderNames(const LinkRecorder& record, const ElfImage* image);

}  // namespace vboard
