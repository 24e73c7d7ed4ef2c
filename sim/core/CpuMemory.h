// The core's data side, RAM and flash by pointer: inlined into the interpreter, since
// nearly every load and store goes no further. The I/O ranges go on to ioAccess().
#pragma once

#include "core/CpuDetail.h"

namespace vboard {

// The I/O ranges through the bus at the cycle the instruction starts; anything else is
// a precise bus fault.
inline bool Cpu::load(uint32_t addr, unsigned size, uint32_t& value, bool unprivileged) {
    const uint8_t* p = nullptr;
    uint32_t off = addr - memmap::kRamBase;
    if (off <= memmap::kRamSize - size)
        p = ram_.get() + off;
    else if ((off = addr - memmap::kFlashBase) <= memmap::kFlashSize - size) {
        p = flash_.get() + off;
        extra_ += flashLatency_;
    } else if (addr <= memmap::kFlashSize - size) {
        p = flash_.get() + addr;
        extra_ += flashLatency_;
    }
    if (p) {
        value = getSized(p, size);
        if (observer_ || limits_.watchpoints) observe(addr, size, false, value);
        return true;
    }
    return ioAccess(addr, size, value, false, unprivileged);
}

inline bool Cpu::store(uint32_t addr, unsigned size, uint32_t value, bool unprivileged) {
    const uint32_t off = addr - memmap::kRamBase;
    if (off <= memmap::kRamSize - size) {
        putSized(ram_.get() + off, size, value);
        if (ramCode_) invalidateCode(addr, size);
        if (observer_ || limits_.watchpoints) observe(addr, size, true, value);
        return true;
    }
    return ioAccess(addr, size, value, true, unprivileged);
}

}  // namespace vboard
