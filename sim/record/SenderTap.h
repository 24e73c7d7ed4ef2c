// Sits on the bus in front of an SPI block and writes down who put each frame into its
// data register, so that the frame, once it is on the wire, names its sender: every
// access goes on to the block unchanged; a DR write asks `capture` for the sender (the
// store's PC and the call chain) at that moment. The frame a write starts is known from
// the block's count of frames started; a write that waits in the buffer gives its
// sender to the frame that starts next (a later write overwriting it, its own). A 16-bit
// frame reaches the wire as two bytes: both name its sender.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "chip/Spi.h"

namespace vboard {

class SenderTap final : public Peripheral {
public:
    SenderTap(Spi& spi, std::function<uint32_t()> capture);

    uint32_t readWord(uint32_t offset) override { return spi_.readWord(offset); }
    void writeWord(uint32_t offset, uint32_t value, uint32_t mask) override;
    void reset() override;
    bool clocked() const override { return spi_.clocked(); }
    bool readIsStable(uint32_t offset) const override { return spi_.readIsStable(offset); }
    const RegisterTable* registerTable() const override { return spi_.registerTable(); }

    // The sender of the frame that has just completed (frames complete in the order
    // they start); 0 when not known.
    uint32_t completed();

private:
    void catchUp();

    Spi& spi_;
    std::function<uint32_t()> capture_;
    struct Started {
        uint32_t sender;
        unsigned bytes;  // wire bytes still to complete: 2 for a 16-bit frame
    };
    std::deque<Started> started_;  // the frames started and not yet complete
    uint64_t counted_ = 0;          // frame starts accounted for
    uint32_t waiting_ = 0;          // the sender of the frame in the buffer
};

}  // namespace vboard
