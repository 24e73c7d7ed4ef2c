/*
 * Routes each I/O access to the attached model whose window covers the address. Attaching checks a
 * window and enters it in a table of 1 KB pages, which every later look-up goes through. Reads and
 * writes are cut at word boundaries, and each piece reaches its model as a word offset with the
 * bytes shifted into place. Bit-band accesses to peripherals become a byte read or a one-bit
 * masked write, while those to RAM work directly on the host array given to setRam(). The bus
 * holds plain pointers, so a model must outlive its attachment.
 */
#include "core/Bus.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace vboard {

namespace {
constexpr uint32_t kReportsPerAddress = 100;

// The unsigned difference wraps for an address below the base and becomes huge, so one comparison
// checks both ends.
bool holds(const Peripheral& p, uint32_t addr) { return addr - p.base() < p.size(); }

// Sizes from 4 up are handled apart because shifting a 32-bit value by 32 is undefined. Size 3
// also occurs, as a piece of a split access, and gives 0xFFFFFF.
uint32_t laneMask(unsigned size) { return size >= 4 ? 0xFFFFFFFFU : (1U << (8 * size)) - 1U; }
}  // namespace

Bus::Bus(Diagnostics& diag) : diag_(diag), pages_(kPages) {}

void Bus::index(Peripheral& p, bool add) {
    // The last byte, not the end, decides the last page, so a window ending on a page border stays
    // out of the next page. A size of 0 would wrap here; attach() refuses it first.
    const uint32_t last = p.base() + (p.size() - 1);
    for (uint32_t page = pageOf(p.base()); page <= pageOf(last); ++page) {
        auto& models = pages_[page];
        if (!add) {
            models.erase(std::remove(models.begin(), models.end(), &p), models.end());
            continue;
        }
        // Inserting before the first larger window keeps the page sorted by size, which find()
        // relies on when windows nest.
        const auto at = std::find_if(models.begin(), models.end(),
                                     [&p](const Peripheral* q) { return q->size() > p.size(); });
        models.insert(at, &p);
    }
}

void Bus::attach(Peripheral& p) {
    // Computed in 64 bits so that a window reaching past 4 GB cannot wrap and pass the range
    // check.
    const uint64_t end = uint64_t{p.base()} + p.size();
    const bool inIo = (busmap::inPeripheral(p.base()) && end <= uint64_t{busmap::kPeripheralBase} + busmap::kPeripheralSize) ||
                      (busmap::inPrivate(p.base()) && end <= uint64_t{busmap::kPrivateBase} + busmap::kPrivateSize);
    if (p.size() == 0 || !inIo)
        throw std::invalid_argument(fmt::format("{} at 0x{:08X} is outside the I/O ranges", p.name(), p.base()));
    for (const Peripheral* q : list_) {
        const uint64_t qEnd = uint64_t{q->base()} + q->size();
        const bool overlap = p.base() < qEnd && q->base() < end;
        const bool nested = (p.base() >= q->base() && end <= qEnd) || (q->base() >= p.base() && qEnd <= end);
        // Nested windows are allowed, but not identical ones, since neither would be the smaller
        // for find() to prefer.
        if (q == &p || (overlap && (!nested || (p.base() == q->base() && p.size() == q->size()))))
            throw std::invalid_argument(fmt::format("{} at 0x{:08X} overlaps {}", p.name(), p.base(), q->name()));
    }
    // Both structures change only after every check has passed, so a refused model leaves no
    // trace.
    list_.push_back(&p);
    index(p, true);
}

void Bus::detach(Peripheral& p) {
    if (std::find(list_.begin(), list_.end(), &p) == list_.end()) return;
    list_.erase(std::remove(list_.begin(), list_.end(), &p), list_.end());
    index(p, false);
}

Peripheral* Bus::find(uint32_t addr) const {
    const uint32_t page = pageOf(addr);
    // kPages marks an address outside both ranges and is one past the last valid index of pages_.
    if (page == kPages) return nullptr;
    for (Peripheral* q : pages_[page])
        if (holds(*q, addr)) return q;
    return nullptr;
}

void Bus::report(const char* kind, uint32_t addr, const std::string& message) {
    // The kind's first letter fills the low byte of the key, so "unmodelled" and "clock-off" are
    // counted separately for one address. A further kind needs its own first letter to get its own
    // count.
    const uint64_t key = (uint64_t{addr} << 8) | static_cast<uint8_t>(kind[0]);
    const uint32_t n = ++reports_[key];
    if (n < kReportsPerAddress)
        diag_.warn(kind, message);
    else if (n == kReportsPerAddress)
        diag_.warn(kind, message + fmt::format(" (report {} for this address; further ones are not shown)", n));
}

uint32_t Bus::readLane(uint32_t addr, unsigned size, bool* stable) {
    Peripheral* p = find(addr);
    if (!p) {
        report("unmodelled", addr, fmt::format("read of 0x{:08X}, where no peripheral is modelled", addr));
        return 0;
    }
    if (!p->clocked()) return 0;
    const uint32_t offset = (addr - p->base()) & ~3U;
    // Asked before readWord(), which may change the model's state. The early returns above leave
    // the flag as the caller set it.
    if (stable) *stable = p->readIsStable(offset);
    // A byte read at window offset 6 reads the word at offset 4 and shifts it right by 16.
    const unsigned shift = 8 * (addr & 3U);
    return (p->readWord(offset) >> shift) & laneMask(size);
}

void Bus::writeLane(uint32_t addr, unsigned size, uint32_t value) {
    Peripheral* p = find(addr);
    if (!p) {
        report("unmodelled", addr,
               fmt::format("write of 0x{:X} to 0x{:08X}, where no peripheral is modelled", value, addr));
        return;
    }
    if (!p->clocked()) {
        report("clock-off", addr,
               fmt::format("write of 0x{:X} to {}+0x{:X} while its clock is off; ignored", value, p->name(),
                           addr - p->base()));
        return;
    }
    const uint32_t offset = (addr - p->base()) & ~3U;
    const unsigned shift = 8 * (addr & 3U);
    p->writeWord(offset, (value & laneMask(size)) << shift, laneMask(size) << shift);
}

bool Bus::readIsStable(uint32_t addr, unsigned size) const {
    if ((addr & 3U) + size > 4) return false;
    const Peripheral* p = find(addr);
    return p && p->clocked() && p->readIsStable((addr - p->base()) & ~3U);
}

uint32_t Bus::read(uint32_t addr, unsigned size) {
    ++accesses_;
    const unsigned lane = addr & 3U;
    if (lane + size <= 4) return readLane(addr, size);
    // An access that straddles two words: two accesses, as the bus performs it.
    const unsigned first = 4 - lane;
    // A 4-byte read at lane 3 takes 1 byte from this word and 3 from the next, placed 8 bits up.
    return readLane(addr, first) | (readLane(addr + first, size - first) << (8 * first));
}

uint32_t Bus::readPolled(uint32_t addr, unsigned size, bool& stable) {
    stable = false;
    // read() counts the access itself, so the counter below is raised only on the other path.
    if ((addr & 3U) + size > 4) return read(addr, size);
    ++accesses_;
    return readLane(addr, size, &stable);  // one look-up for both questions
}

void Bus::write(uint32_t addr, unsigned size, uint32_t value) {
    ++accesses_;
    const unsigned lane = addr & 3U;
    if (lane + size <= 4) {
        writeLane(addr, size, value);
        return;
    }
    const unsigned first = 4 - lane;
    writeLane(addr, first, value);
    writeLane(addr + first, size - first, value >> (8 * first));
}

void Bus::debugRead(uint32_t addr, std::span<uint8_t> out) {
    const Diagnostics::Quiet quiet(diag_);
    for (size_t k = 0; k < out.size();) {
        const auto a = static_cast<uint32_t>(addr + k);
        const unsigned lane = a & 3U;
        // Stops at the word's end so that each word is accessed once: 6 bytes from lane 3 go as 1,
        // 4 and 1.
        const size_t n = std::min<size_t>(4 - lane, out.size() - k);
        uint32_t word = 0;
        if (Peripheral* p = find(a); p && p->clocked()) word = p->readWord((a - p->base()) & ~3U) >> (8 * lane);
        for (size_t i = 0; i < n; ++i) out[k + i] = static_cast<uint8_t>(word >> (8 * i));
        k += n;
    }
}

void Bus::debugWrite(uint32_t addr, std::span<const uint8_t> bytes) {
    const Diagnostics::Quiet quiet(diag_);
    for (size_t k = 0; k < bytes.size();) {
        const auto a = static_cast<uint32_t>(addr + k);
        const unsigned lane = a & 3U;
        const size_t n = std::min<size_t>(4 - lane, bytes.size() - k);
        uint32_t value = 0, mask = 0;
        for (size_t i = 0; i < n; ++i) {
            value |= uint32_t{bytes[k + i]} << (8 * (lane + i));
            mask |= 0xFFU << (8 * (lane + i));
        }
        if (Peripheral* p = find(a); p && p->clocked()) p->writeWord((a - p->base()) & ~3U, value, mask);
        k += n;
    }
}

uint32_t Bus::readPeripheralBit(uint32_t offset) {
    // Each bit has a 4-byte alias word, so 32 alias bytes cover one real byte. Offset 0x2C is byte
    // 1, bit 3.
    const uint32_t byte = busmap::kPeripheralBase + (offset >> 5);
    const unsigned bit = (offset >> 2) & 7U;
    return (read(byte, 1) >> bit) & 1U;
}

void Bus::writePeripheralBit(uint32_t offset, uint32_t value) {
    ++accesses_;
    const uint32_t byte = busmap::kPeripheralBase + (offset >> 5);
    // The bit's place in the whole word, as writeWord() expects: offset 0x2C gives 8 + 3 = 11.
    const unsigned bit = 8 * (byte & 3U) + ((offset >> 2) & 7U);
    Peripheral* p = find(byte);
    if (!p) {
        report("unmodelled", byte, fmt::format("bit-band write to 0x{:08X}, where no peripheral is modelled", byte));
        return;
    }
    if (!p->clocked()) {
        report("clock-off", byte,
               fmt::format("bit-band write to {}+0x{:X} while its clock is off; ignored", p->name(), byte - p->base()));
        return;
    }
    // Only the addressed bit is written.
    p->writeWord((byte - p->base()) & ~3U, (value & 1U) << bit, 1U << bit);
}

uint32_t Bus::readRamBit(uint32_t offset) {
    ++accesses_;
    const uint32_t byte = offset >> 5;
    if (!ram_ || byte >= ramSize_) return 0;
    return (ram_[byte] >> ((offset >> 2) & 7U)) & 1U;
}

void Bus::writeRamBit(uint32_t offset, uint32_t value) {
    ++accesses_;
    const uint32_t byte = offset >> 5;
    if (!ram_ || byte >= ramSize_) return;
    const uint8_t bit = static_cast<uint8_t>(1U << ((offset >> 2) & 7U));
    // Only bit 0 of the value counts, and the byte's other seven bits are kept.
    ram_[byte] = (value & 1U) ? (ram_[byte] | bit) : (ram_[byte] & ~bit);
}

}  // namespace vboard
