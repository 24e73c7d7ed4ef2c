// What the ITM's stimulus ports sent: each write with its device time, and the console
// log written from them (build/itm.log). Each port is a stream of bytes, a wider write
// giving its bytes lowest first, shown as text lines (TextLines.h) stamped with the write
// of their first byte; once more than one port has sent anything, each line names its
// port ("itm3| ").
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/Itm.h"
#include "record/TextLines.h"

namespace vboard {

struct ItmRecord {
    ItmPacket packet;
    Picos time;
};

class ItmRecorder {
public:
    explicit ItmRecorder(const Clock& clock) : clock_(clock) {}

    void written(const ItmPacket& packet) { writes_.push_back({packet, clock_.picosAt(packet.when)}); }
    const std::vector<ItmRecord>& writes() const { return writes_; }
    // The ports that sent anything, lowest first.
    std::vector<int> ports() const;
    // The bytes `port` sent, in order.
    std::string text(int port) const;
    void clear() { writes_.clear(); }

private:
    const Clock& clock_;
    std::vector<ItmRecord> writes_;
};

std::vector<TextLine> decodeItm(const ItmRecorder& record, int port);
// Every port's lines in time order, each with its port once more than one talked.
std::vector<TextLine> decodeItm(const ItmRecorder& record);
void writeItmLog(const ItmRecorder& record, std::ostream& out);

// "itm3| ", as the terminal and the log mark a port's lines.
std::string itmPrefix(int port);

}  // namespace vboard
