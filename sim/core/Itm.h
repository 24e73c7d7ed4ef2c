// The instrumentation trace macrocell at 0xE0000000: 32 stimulus ports through which
// software sends bytes, half-words and words out of the trace port, printf's usual way
// out on a Cortex-M3 whose probe reads SWO.
//
// Enabling, as on the chip: DEMCR TRCENA on; the lock opened by writing 0xC5ACCE55 to
// LAR (any other value locks it again; LSR shows which) before TCR, TER and TPR take
// writes, which must also be privileged; TCR ITMENA; the port's bit in TER; and for
// unprivileged code, the port's group of eight clear in TPR. A stimulus write that any
// of these refuses is dropped.
//
// Stimulus ports: a write of 8, 16 or 32 bits is one packet of that size; a read gives
// FIFOREADY in bit 0, 1 while the ITM can take another packet. It holds one packet
// besides the one going out, each taking its header byte and payload times the TPIU's
// byteCycles(); a write while it is full is lost, as on the chip. TCR BUSY reads 1 while
// packets are under way. Timestamps, synchronisation and the DWT's packets are not
// modelled: TSENA, SYNCENA and DWTENA are kept and add nothing to the stream.
//
// Diagnostics kinds, each reported the first time after a reset:
//   "itm-write-dropped"     a stimulus write the enables refuse
//   "itm-register-ignored"  TCR, TER or TPR written while locked or from unprivileged code
//   "itm-overflow"          a stimulus write while FIFOREADY is 0 (lost)
//   "trace-off"             an ITM register written while DEMCR TRCENA is clear (ignored)
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "core/Clock.h"
#include "core/CoreDebug.h"
#include "core/Diagnostics.h"
#include "core/Peripheral.h"
#include "core/Tpiu.h"

namespace vboard {

namespace itm {
constexpr uint32_t kBase = 0xE0000000U, kSize = 0x1000U;
constexpr int kPorts = 32;
constexpr uint32_t STIM0 = 0x000, TER = 0xE00, TPR = 0xE40, TCR = 0xE80, LAR = 0xFB0, LSR = 0xFB4;
constexpr uint32_t kUnlockKey = 0xC5ACCE55U;
// TCR
constexpr uint32_t ITMENA = 1U << 0, BUSY = 1U << 23, kTcrWritable = 0x007F031FU;
constexpr uint32_t kTprWritable = 0xFU;  // one bit per eight ports
// LSR
constexpr uint32_t SLI = 1U << 0, SLK = 1U << 1;
constexpr uint32_t FIFOREADY = 1U << 0;
}  // namespace itm

// One stimulus write that went into the trace stream.
struct ItmPacket {
    uint8_t port = 0;
    uint8_t size = 1;  // bytes: 1, 2 or 4
    uint32_t value = 0;
    Cycles when = 0;       // the write
    double swoBitRate = 0;  // SWO bits per second at that moment
    // The payload's bytes in the order they go out, lowest first.
    uint8_t byte(unsigned i) const { return static_cast<uint8_t>(value >> (8 * i)); }
};

class Itm : public Peripheral {
public:
    using Listener = std::function<void(const ItmPacket&)>;

    // `privileged` tells whether the access under way is a privileged one.
    Itm(Clock& clock, Diagnostics& diag, const CoreDebug& debug, const Tpiu& tpiu, std::function<bool()> privileged);
    ~Itm() override;

    uint32_t readWord(uint32_t offset) override;
    void writeWord(uint32_t offset, uint32_t value, uint32_t mask) override;
    void reset() override;
    // FIFOREADY, BUSY and the settings change only at the end of a packet or on a write.
    bool readIsStable(uint32_t offset) const override { return registers().find(offset) != nullptr; }

    // Each packet the ITM takes, at the write.
    void setListener(Listener l) { listener_ = std::move(l); }

    bool locked() const { return locked_; }
    uint32_t tcr() const { return tcr_; }
    uint32_t ter() const { return ter_; }
    uint32_t tpr() const { return tpr_; }
    bool fifoReady() const { return inFlight_.size() < kPackets; }

    static const RegisterTable& registers();
    const RegisterTable* registerTable() const override { return &registers(); }

private:
    static constexpr size_t kPackets = 2;  // the one going out and one waiting
    void stimulus(int port, uint32_t value, uint32_t mask);
    void control(const RegisterInfo& r, uint32_t value, uint32_t mask);
    void send(Cycles when);
    void warnOnce(bool& warned, const char* kind, const std::string& message);

    Clock& clock_;
    Diagnostics& diag_;
    const CoreDebug& debug_;
    const Tpiu& tpiu_;
    std::function<bool()> privileged_;
    Listener listener_;
    uint32_t tcr_ = 0, ter_ = 0, tpr_ = 0;
    bool locked_ = true;
    std::deque<Cycles> inFlight_;  // bytes of the packets on their way, times byteCycles
    Clock::EventId sending_ = 0;
    bool warnedDropped_ = false, warnedIgnored_ = false, warnedOverflow_ = false, warnedOff_ = false;
};

}  // namespace vboard
