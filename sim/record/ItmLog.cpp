/*
 * Keeps ITM writes within a memory budget and turns them into time-ordered text lines. The
 * recorder stamps a packet with its time, stores it while the budget lasts and passes it to the
 * sinks. The log stream, one such sink, feeds each port's bytes to that port's own TextLines;
 * ended lines come back through ended() into a heap, and release() decides which may be written.
 * finish() must come last to flush the rest.
 */
#include "record/ItmLog.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

namespace vboard {

void ItmRecorder::written(const ItmPacket& packet) {
    const ItmRecord w{packet, clock_.picosAt(packet.when)};
    ++totals_.writes;
    totals_.ports.set(packet.port % itm::kPorts);
    totals_.lastSwoBitRate = packet.swoBitRate;
    // Once one write is refused, full_ keeps later ones out too, so the kept writes are an
    // unbroken run from the start.
    if (!full_ && budget_.take(sizeof w))
        writes_.push_back(w);
    else
        full_ = true;
    for (ItmSink* s : sinks_) s->written(w);
}

void ItmRecorder::clear() {
    // Must come before the list is emptied: the refund is computed from its size.
    budget_.give(writes_.size() * sizeof(ItmRecord));
    writes_.clear();
    totals_ = {};
    full_ = false;
}

void ItmRecorder::removeSink(ItmSink& sink) { std::erase(sinks_, &sink); }

std::vector<int> ItmRecorder::ports() const {
    std::vector<int> out;
    for (int p = 0; p < itm::kPorts; ++p)
        if (totals_.ports.test(static_cast<size_t>(p))) out.push_back(p);
    return out;
}

std::string ItmRecorder::text(int port) const {
    std::string s;
    for (const auto& w : writes_)
        if (w.packet.port == port)
            for (unsigned i = 0; i < w.packet.size; ++i) s += static_cast<char>(w.packet.byte(i));
    return s;
}

void putWrite(TextLines& text, const ItmRecord& w) {
    for (unsigned i = 0; i < w.packet.size; ++i) text.put(w.time, w.packet.byte(i));
}

namespace {
// The heap's order: the earliest line on top; at one time, the lower port, then the older.
struct Later {
    // The standard heap functions keep the largest element on top, so comparing with greater-than
    // brings the smallest there.
    template <typename H>
    bool operator()(const H& a, const H& b) const {
        return std::tie(a.line.time, a.port, a.seq) > std::tie(b.line.time, b.port, b.seq);
    }
};
}  // namespace

ItmLogStream::ItmLogStream(std::ostream& out) : out_(out) {}

void ItmLogStream::ended(int port, const TextLine& line) {
    held_.push_back({line, port, seq_++});
    std::push_heap(held_.begin(), held_.end(), Later{});
}

void ItmLogStream::written(const ItmRecord& w) {
    const int port = w.packet.port % itm::kPorts;
    auto& text = ports_[static_cast<size_t>(port)];
    // The callback holds this, so the stream must stay at one address once a port has text.
    if (!text) text = std::make_unique<TextLines>([this, port](const TextLine& l) { ended(port, l); });
    talked_.set(static_cast<size_t>(port));
    putWrite(*text, w);
    release(false);
}

void ItmLogStream::release(bool all) {
    // The earliest line still open on any port: nothing that begins later may go before it.
    std::optional<std::pair<Picos, int>> open;
    for (int p = 0; p < itm::kPorts && !all; ++p)
        if (const auto& text = ports_[static_cast<size_t>(p)])
            if (const auto since = text->openSince(); since && (!open || *since < open->first)) open = {{*since, p}};
    while (!held_.empty()) {
        const Held& top = held_.front();
        // With port 0's line open since 10, a held line of time 8 goes out and one of time 12
        // stays.
        const bool before = !open || std::pair(top.line.time, top.port) < *open;
        if (!all && !before && held_.size() <= kMaxHeld) break;
        out_ << formatTextLine({top.line.time, (talked_.count() > 1 ? itmPrefix(top.port) : "") + top.line.text})
             << '\n';
        std::pop_heap(held_.begin(), held_.end(), Later{});
        held_.pop_back();
    }
}

void ItmLogStream::finish() {
    // Finishing a port may still push its open line into the heap through ended(), so release()
    // has to follow.
    for (auto& text : ports_)
        if (text) text->finish();
    release(true);
}

std::vector<TextLine> decodeItm(const ItmRecorder& record, int port) {
    TextLines text;
    for (const auto& w : record.writes())
        if (w.packet.port == port) putWrite(text, w);
    return text.lines();
}

void writeItmLog(const ItmRecorder& record, std::ostream& out) {
    ItmLogStream log(out);
    for (const auto& w : record.writes()) log.written(w);
    log.finish();
}

std::string itmPrefix(int port) { return fmt::format("itm{}| ", port); }

}  // namespace vboard
