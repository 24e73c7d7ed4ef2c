#include "record/ItmLog.h"

#include <algorithm>
#include <bitset>

#include <fmt/format.h>

namespace vboard {

std::vector<int> ItmRecorder::ports() const {
    std::bitset<itm::kPorts> seen;
    for (const auto& w : writes_) seen.set(w.packet.port);
    std::vector<int> out;
    for (int p = 0; p < itm::kPorts; ++p)
        if (seen.test(static_cast<size_t>(p))) out.push_back(p);
    return out;
}

std::string ItmRecorder::text(int port) const {
    std::string s;
    for (const auto& w : writes_)
        if (w.packet.port == port)
            for (unsigned i = 0; i < w.packet.size; ++i) s += static_cast<char>(w.packet.byte(i));
    return s;
}

std::vector<TextLine> decodeItm(const ItmRecorder& record, int port) {
    TextLines text;
    for (const auto& w : record.writes())
        if (w.packet.port == port)
            for (unsigned i = 0; i < w.packet.size; ++i) text.put(w.time, w.packet.byte(i));
    return text.lines();
}

std::vector<TextLine> decodeItm(const ItmRecorder& record) {
    const std::vector<int> ports = record.ports();
    if (ports.size() == 1) return decodeItm(record, ports.front());
    std::vector<TextLine> all;
    for (int port : ports)
        for (auto& line : decodeItm(record, port)) all.push_back({line.time, itmPrefix(port) + line.text});
    std::stable_sort(all.begin(), all.end(), [](const TextLine& a, const TextLine& b) { return a.time < b.time; });
    return all;
}

void writeItmLog(const ItmRecorder& record, std::ostream& out) { writeTextLog(decodeItm(record), out); }

std::string itmPrefix(int port) { return fmt::format("itm{}| ", port); }

}  // namespace vboard
