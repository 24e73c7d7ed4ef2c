#include "record/SenderTap.h"

namespace vboard {

SenderTap::SenderTap(Spi& spi, std::function<uint32_t()> capture)
    : Peripheral(spi.name(), spi.base(), spi.size()), spi_(spi), capture_(std::move(capture)) {}

void SenderTap::catchUp() {
    // Frames that started since: from the buffer, at the end of the one before or when
    // the block was enabled.
    for (; counted_ < spi_.framesStarted(); ++counted_) {
        // Reading CR1 has no side effect; DFF stays as it was while the block is enabled.
        const bool wide = spi_.readWord(spi::CR1) & spi::DFF;
        started_.push_back({waiting_, wide ? 2U : 1U});
        waiting_ = 0;
    }
}

void SenderTap::writeWord(uint32_t offset, uint32_t value, uint32_t mask) {
    catchUp();
    const bool data = offset == spi::DR;
    const uint32_t sender = data && capture_ ? capture_() : 0;
    if (data) waiting_ = sender;
    spi_.writeWord(offset, value, mask);
    catchUp();
}

void SenderTap::reset() {
    spi_.reset();
    started_.clear();
    counted_ = 0;
    waiting_ = 0;
}

uint32_t SenderTap::completed() {
    catchUp();
    if (started_.empty()) return 0;
    Started& f = started_.front();
    const uint32_t s = f.sender;
    if (--f.bytes == 0) started_.pop_front();
    return s;
}

}  // namespace vboard
