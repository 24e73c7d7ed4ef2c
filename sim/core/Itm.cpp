/*
 * Turns register writes into a timed stream of trace packets. A write passes the trace enable
 * first and then goes either to a stimulus port or to the control registers, which have the lock
 * and privilege checks. An accepted stimulus write queues its duration in inFlight_, and one clock
 * event at a time takes the front entry off when its packet ends. The length of that queue is what
 * FIFOREADY and BUSY report, so neither is stored.
 */
#include "core/Itm.h"

#include <array>
#include <bit>
#include <string>

#include <fmt/format.h>

namespace vboard {

using namespace itm;

const RegisterTable& Itm::registers() {
    static const RegisterTable table = [] {
        // Static, because the rows are given c_str() pointers into these strings, and the table
        // lasts as long as the program. The array has its full size from the start, so no string
        // moves while rows are added.
        static std::array<std::string, kPorts> names;
        std::vector<RegisterInfo> rows;
        for (int n = 0; n < kPorts; ++n) {
            names[n] = fmt::format("STIM{}", n);
            rows.push_back({names[n].c_str(), STIM0 + 4U * n, FIFOREADY});
        }
        rows.push_back({"TER", TER, 0});
        rows.push_back({"TPR", TPR, 0});
        rows.push_back({"TCR", TCR, 0});
        rows.push_back({"LAR", LAR, 0, Access::WriteOnly});
        rows.push_back({"LSR", LSR, SLI | SLK, Access::ReadOnly});
        return RegisterTable("ITM", std::move(rows));
    }();
    return table;
}

Itm::Itm(Clock& clock, Diagnostics& diag, const CoreDebug& debug, const Tpiu& tpiu, std::function<bool()> privileged)
    : Peripheral("ITM", kBase, kSize),
      clock_(clock),
      diag_(diag),
      debug_(debug),
      tpiu_(tpiu),
      privileged_(std::move(privileged)) {}

Itm::~Itm() {
    // The scheduled callback holds this object's address and must not fire once it is gone.
    if (sending_) clock_.cancel(sending_);
}

void Itm::reset() {
    // The event goes before the queue is cleared: its callback pops the front entry, which would
    // no longer exist.
    if (sending_) clock_.cancel(sending_);
    sending_ = 0;
    inFlight_.clear();
    tcr_ = ter_ = tpr_ = 0;
    locked_ = true;
    warnedDropped_ = warnedIgnored_ = warnedOverflow_ = warnedOff_ = false;
}

void Itm::warnOnce(bool& warned, const char* kind, const std::string& message) {
    if (!warned) diag_.warn(kind, message);
    warned = true;
}

uint32_t Itm::readWord(uint32_t offset) {
    if (offset < STIM0 + 4U * kPorts) return fifoReady() ? FIFOREADY : 0;
    switch (offset) {
        case TER: return ter_;
        case TPR: return tpr_;
        case TCR: return tcr_ | (inFlight_.empty() ? 0 : BUSY);
        case LAR: return 0;  // write-only
        case LSR: return SLI | (locked_ ? SLK : 0);
        default: registers().reportUnmodelled(diag_, offset, false); return 0;
    }
}

void Itm::writeWord(uint32_t offset, uint32_t value, uint32_t mask) {
    const RegisterInfo* r = registers().find(offset);
    // An unknown offset is reported even with trace off; the TRCENA test then covers every known
    // register, LAR included.
    if (!r) return registers().reportUnmodelled(diag_, offset, true);
    if (!debug_.traceEnabled())
        return warnOnce(warnedOff_, "trace-off",
                        fmt::format("ITM {} written while DEMCR TRCENA is clear; ignored", r->name));
    if (offset < STIM0 + 4U * kPorts) return stimulus(static_cast<int>(offset / 4), value, mask);
    control(*r, value, mask);
}

void Itm::control(const RegisterInfo& r, uint32_t value, uint32_t mask) {
    switch (r.offset) {
        // Only a full-word write of the key unlocks. A byte or half-word write locks, whatever its
        // value. This comes before the lock and privilege test below, since otherwise a locked ITM
        // could never be opened.
        case LAR: locked_ = (value & mask) != kUnlockKey || mask != 0xFFFFFFFFU; return;
        case LSR: return;  // read-only
        default: break;
    }
    if (locked_ || !privileged_()) {
        warnOnce(warnedIgnored_, "itm-register-ignored",
                 fmt::format("ITM {} written {}; ignored", r.name,
                             locked_ ? "while the ITM is locked (LAR not written with 0xC5ACCE55)"
                                     : "from unprivileged code"));
        return;
    }
    switch (r.offset) {
        case TER: ter_ = merge(ter_, value, mask); break;
        case TPR: tpr_ = merge(tpr_, value, mask) & kTprWritable; break;
        // BUSY lies outside kTcrWritable, so software cannot set it; readWord adds it from the
        // queue.
        case TCR: tcr_ = merge(tcr_, value, mask) & kTcrWritable; break;
        default: break;
    }
}

void Itm::stimulus(int port, uint32_t value, uint32_t mask) {
    // The first refusal that applies is the one named. TPR has one bit per eight ports: port 9 is
    // governed by bit 1.
    const char* refusal = !(tcr_ & ITMENA)                              ? "TCR ITMENA is clear"
                          : !((ter_ >> port) & 1U)                      ? "its TER bit is clear"
                          : ((tpr_ >> (port / 8)) & 1U) && !privileged_() ? "TPR keeps it to privileged code"
                                                                          : nullptr;
    if (refusal)
        return warnOnce(warnedDropped_, "itm-write-dropped",
                        fmt::format("ITM stimulus port {} written while {}; dropped", port, refusal));
    if (!fifoReady())
        return warnOnce(warnedOverflow_, "itm-overflow",
                        fmt::format("ITM stimulus port {} written while FIFOREADY is 0; the packet is lost", port));

    // The payload is what the store put on its byte lanes.
    const unsigned lane = static_cast<unsigned>(std::countr_zero(mask)) / 8;
    // For a byte store with mask 0x00FF0000, lane is 2 and size is 1, so the value is shifted down
    // by 16 and cut to 0xFF. A full word is taken as it is, because shifting 1U by 32 bits is
    // undefined.
    const auto size = static_cast<uint8_t>(std::popcount(mask) / 8);
    ItmPacket p;
    p.port = static_cast<uint8_t>(port);
    p.size = size;
    p.value = size == 4 ? value : (value >> (8 * lane)) & ((1U << (8 * size)) - 1U);
    p.when = clock_.now();
    p.swoBitRate = tpiu_.swoBitRate(clock_.hclkHz());

    // One header byte plus the payload: a word lasts 5 times byteCycles(), a single byte 2 times.
    // The duration is fixed here, so a later change of speed does not alter packets already
    // queued.
    inFlight_.push_back(Cycles{1U + size} * tpiu_.byteCycles());
    // Only a packet that finds the queue empty starts the sending; one that has to wait is started
    // by the callback of the packet before it.
    if (inFlight_.size() == 1) send(p.when);
    if (listener_) listener_(p);
}

// The packet at the front goes out from `when`.
void Itm::send(Cycles when) {
    sending_ = clock_.schedule(when + inFlight_.front(), [this](Cycles end) {
        sending_ = 0;
        // The entry stays queued until its packet has ended, so its place becomes free, and
        // FIFOREADY rises, only now. The next packet starts at the time the callback was given,
        // which leaves no gap between them.
        inFlight_.pop_front();
        if (!inFlight_.empty()) send(end);
    });
}

}  // namespace vboard
