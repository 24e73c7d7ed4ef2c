// A memory-mapped register block of the board. The bus hands every access to the model
// whose window holds the address, as whole words with a mask of the bytes written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/Diagnostics.h"

namespace vboard {

class RegisterTable;

class Peripheral {
public:
    Peripheral(std::string name, uint32_t base, uint32_t size) : name_(std::move(name)), base_(base), size_(size) {}
    virtual ~Peripheral() = default;
    Peripheral(const Peripheral&) = delete;
    Peripheral& operator=(const Peripheral&) = delete;

    const std::string& name() const { return name_; }
    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }

    // `offset` is word aligned. `mask` has ones in the bits that the access writes
    // (0xFF for a byte store at the lowest lane, 0xFFFFFFFF for a word store).
    virtual uint32_t readWord(uint32_t offset) = 0;
    virtual void writeWord(uint32_t offset, uint32_t value, uint32_t mask) = 0;
    // Back to the reset values.
    virtual void reset() = 0;
    // True while the peripheral's bus clock is enabled; a gated model reads 0 and
    // ignores writes. Models that are always clocked keep the default.
    virtual bool clocked() const { return true; }
    // True when reading the register at `offset` now has no side effect and gives the
    // same value until the next event on the Clock or a write to the model: a core
    // polling it in a loop may then be fast-forwarded like a pure spin.
    virtual bool readIsStable(uint32_t /*offset*/) const { return false; }
    // The model's registers; what a description of the board's peripherals (its SVD
    // file) lists. nullptr: none modelled.
    virtual const RegisterTable* registerTable() const { return nullptr; }

private:
    std::string name_;
    uint32_t base_;
    uint32_t size_;
};

// The table of a model's registers: what an offset is called, how it resets and which
// way software may access it. Models look their registers up here, and an offset with
// no row is reported with the PC.
enum class Access : uint8_t { ReadWrite, ReadOnly, WriteOnly };

struct RegisterInfo {
    const char* name;
    uint32_t offset;
    uint32_t resetValue;
    Access access = Access::ReadWrite;
};

class RegisterTable {
public:
    RegisterTable(std::string block, std::vector<RegisterInfo> rows) : block_(std::move(block)), rows_(std::move(rows)) {}
    const RegisterInfo* find(uint32_t offset) const {
        for (const auto& r : rows_)
            if (r.offset == offset) return &r;
        return nullptr;
    }
    const std::vector<RegisterInfo>& rows() const { return rows_; }
    void reportUnmodelled(Diagnostics& diag, uint32_t offset, bool write) const {
        diag.warn("unmodelled", std::string(write ? "write to " : "read of ") + "unmodelled register " + block_ +
                                    "+0x" + hex(offset));
    }
    static std::string hex(uint32_t v) {
        static const char* digits = "0123456789ABCDEF";
        std::string s;
        do {
            s.insert(s.begin(), digits[v & 0xF]);
            v >>= 4;
        } while (v);
        return s;
    }

private:
    std::string block_;
    std::vector<RegisterInfo> rows_;
};

// Merges a masked write into a register's current value.
inline uint32_t merge(uint32_t old, uint32_t value, uint32_t mask) { return (old & ~mask) | (value & mask); }

}  // namespace vboard
