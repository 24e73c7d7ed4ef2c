// Who sent each link byte: the PC of the store into the SPI data register and the
// function chain the shadow call stack held at that moment, kept once per distinct
// chain; and the chain in words, with names from the image's symbols.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <string>
#include <vector>

#include "core/CallStack.h"
#include "core/ElfImage.h"

namespace vboard {

struct Sender {
    struct Frame {
        uint32_t site;   // the call, or the instruction an exception interrupted
        uint32_t entry;  // the callee (or handler)
        int exception;   // 0 for a call
        bool operator==(const Frame&) const = default;
    };
    uint32_t pc = 0;              // the store
    std::vector<Frame> frames;    // outermost first
    uint32_t deeper = 0;          // frames beyond the call stack's depth
    bool operator==(const Sender&) const = default;

    static Sender capture(uint32_t pc, const CallStack* calls);
};

// Distinct senders by number; 0 stands for none.
class SenderTable {
public:
    uint32_t add(const Sender& s);
    // add(Sender::capture(pc, calls)), without making the Sender unless it is new.
    uint32_t add(uint32_t pc, const CallStack* calls);
    // nullptr for 0 or a number never handed out.
    const Sender* find(uint32_t id) const { return id >= 1 && id <= list_.size() ? &list_[id - 1] : nullptr; }
    size_t size() const { return list_.size(); }

private:
    template <typename FrameAt>
    void makeKey(uint32_t pc, uint32_t deeper, size_t count, FrameAt frameAt);
    // The sender in key_ by number: an old one, or `make()` added as the next one.
    template <typename Make>
    uint32_t lookUp(Make make);
    struct KeyHash {
        size_t operator()(const std::vector<uint32_t>& key) const;
    };

    std::vector<Sender> list_;
    std::unordered_map<std::vector<uint32_t>, uint32_t, KeyHash> index_;
    std::vector<uint32_t> key_;  // kept: no allocation per byte once grown
};

// "Reset_Handler → main → prints → printc → sendData ⇢ doSPI → HAL_SPI_Transmit": each
// function in call order, the last one holding the PC. "a ⇢ b": a was called and
// jumped on (a tail call) to b, which made the next call. "↯ n name": exception n's
// handler. Addresses without a symbol show as hex; without an image, all are hex.
std::string describeSender(const Sender& s, const ElfImage* image);
// The function holding `addr` by its plain name ("gotoXy"), or "0x08000123".
std::string functionName(const ElfImage* image, uint32_t addr);

}  // namespace vboard
