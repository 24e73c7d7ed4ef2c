// The link record as text: one line per byte in time order, with its device time, A0
// level (cmd or data) and meaning to the controller; a two-byte command and its value
// share one line. RST and CS changes appear among the bytes, A0 changes do not (the
// cmd/data column shows them). Bytes the controller would not take say why.
//
//     12.345678 ms  cmd   0xB3       page address 3
//     12.349678 ms  cmd   0x81 0x20  electronic volume 32
//     12.353678 ms  data  0x7C       page 3, column 0
//     12.357678 ms  RST   low
#pragma once

#include <cstdint>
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
};

// What a command byte means; `value` is the second byte of a two-byte command.
std::string describeCommand(uint8_t opcode, std::optional<uint8_t> value = std::nullopt);

std::vector<LinkLogEntry> decodeLink(const LinkRecorder& record);
std::string formatLogEntry(const LinkLogEntry& entry);
void writeLinkLog(const LinkRecorder& record, std::ostream& out);

}  // namespace vboard
