// The memory-mapped I/O side of the board: the peripheral range 0x40000000-0x4002FFFF,
// the private peripheral bus 0xE0000000-0xE00FFFFF, and the bit-band aliases of the
// peripheral range and of RAM. Each access goes to the registered model whose window
// holds the address (the smallest, when windows nest), as a word access with a mask of
// the bytes written.
//
// Diagnostics kinds:
//   "unmodelled" an access where no model is registered (reads 0, writes ignored)
//   "clock-off"  a write to a model whose bus clock is off (ignored; reads give 0)
// After 100 reports for one address, further ones for it are counted, not reported.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/Diagnostics.h"
#include "core/Peripheral.h"

namespace vboard {

namespace busmap {
constexpr uint32_t kPeripheralBase = 0x40000000U, kPeripheralSize = 0x30000U;
constexpr uint32_t kPrivateBase = 0xE0000000U, kPrivateSize = 0x100000U;
constexpr uint32_t kPeripheralBitBand = 0x42000000U;
constexpr uint32_t kRamBitBand = 0x22000000U;
constexpr bool inPeripheral(uint32_t a) { return a - kPeripheralBase < kPeripheralSize; }
constexpr bool inPrivate(uint32_t a) { return a - kPrivateBase < kPrivateSize; }
}  // namespace busmap

class Bus {
public:
    explicit Bus(Diagnostics& diag);

    // Throws std::invalid_argument when the window partly overlaps another one or lies
    // outside both I/O ranges.
    void attach(Peripheral& p);
    void detach(Peripheral& p);
    Peripheral* find(uint32_t addr) const;
    const std::vector<Peripheral*>& peripherals() const { return list_; }

    // RAM for its bit-band alias.
    void setRam(uint8_t* ram, uint32_t size) {
        ram_ = ram;
        ramSize_ = size;
    }

    // `size` is 1, 2 or 4; an access may be unaligned.
    uint32_t read(uint32_t addr, unsigned size);
    // read(), and `stable` set to what readIsStable() said just before it.
    uint32_t readPolled(uint32_t addr, unsigned size, bool& stable);
    void write(uint32_t addr, unsigned size, uint32_t value);
    // A debugger's access (or the host's), not the core's: each word it touches is one
    // access of the model there, with the model's side effects, as a probe's access on
    // the chip is; it is not counted, and nothing is reported for it. What no model
    // holds, or a model whose clock is off, reads 0 and ignores the write, as for the
    // core. Every address must be in the I/O ranges.
    void debugRead(uint32_t addr, std::span<uint8_t> out);
    void debugWrite(uint32_t addr, std::span<const uint8_t> bytes);
    // Accesses through the bit-band aliases; `offset` is from the alias base.
    uint32_t readPeripheralBit(uint32_t offset);
    void writePeripheralBit(uint32_t offset, uint32_t value);
    uint32_t readRamBit(uint32_t offset);
    void writeRamBit(uint32_t offset, uint32_t value);

    uint64_t accesses() const { return accesses_; }
    // A read of [addr, addr + size) that the model there says cannot change before the
    // next event (Peripheral::readIsStable).
    bool readIsStable(uint32_t addr, unsigned size) const;

private:
    // The models of a 1 KB page of the I/O ranges: those whose windows meet it,
    // smallest first, so that the first one holding an address is what find() gives.
    static constexpr unsigned kPageBits = 10;
    static constexpr uint32_t kPeripheralPages = busmap::kPeripheralSize >> kPageBits;
    static constexpr uint32_t kPages = kPeripheralPages + (busmap::kPrivateSize >> kPageBits);
    static uint32_t pageOf(uint32_t addr) {
        if (busmap::inPeripheral(addr)) return (addr - busmap::kPeripheralBase) >> kPageBits;
        if (busmap::inPrivate(addr)) return kPeripheralPages + ((addr - busmap::kPrivateBase) >> kPageBits);
        return kPages;
    }
    // Enters `p` in the pages its window meets, or takes it out.
    void index(Peripheral& p, bool add);

    // One word's lanes; `stable`, when asked, is what the model says of the register
    // before the read.
    uint32_t readLane(uint32_t addr, unsigned size, bool* stable = nullptr);
    void writeLane(uint32_t addr, unsigned size, uint32_t value);
    void report(const char* kind, uint32_t addr, const std::string& message);

    Diagnostics& diag_;
    std::vector<Peripheral*> list_;
    std::vector<std::vector<Peripheral*>> pages_;
    uint8_t* ram_ = nullptr;
    uint32_t ramSize_ = 0;
    uint64_t accesses_ = 0;
    std::unordered_map<uint64_t, uint32_t> reports_;
};

}  // namespace vboard
