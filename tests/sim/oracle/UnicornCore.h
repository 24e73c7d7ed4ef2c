// The reference the board's core is held against: a bare Unicorn Cortex-M3 with the
// chip's memories and nothing else. It runs one instruction per step. It has no
// exception model and no peripherals: reads of the I/O regions are served from a queue
// the harness fills with the values the board's models gave, writes anywhere are
// recorded, and an exception the engine raises ends the step with its number.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct uc_struct;

namespace vboard::oracle {

struct Access {
    uint32_t addr;
    unsigned size;
    bool write;
    uint32_t value;
    bool operator==(const Access&) const = default;
};
std::string describe(const Access& a);

// r0-r15 then xPSR.
constexpr int kXpsr = 16;
using Registers = std::array<uint32_t, 17>;

// The system registers the engine keeps for MRS/MSR.
struct SystemRegisters {
    uint32_t msp = 0, psp = 0, primask = 0, basepri = 0, faultmask = 0, control = 0;
};

enum class Outcome : uint8_t {
    Executed,      // one instruction retired
    Exception,     // the engine raised an exception (see `exception`)
    ReadFault,     // unmapped or protected read
    WriteFault,    // write to unmapped memory or to flash
    FetchFault,    // no executable memory at the PC
    QueueMismatch, // an I/O read the queue had no value for, or not this one
};
const char* toString(Outcome o);

// The engine's exception numbers (its ARM core's EXCP_* values).
constexpr uint32_t kUndefined = 1, kSvc = 2, kPrefetchAbort = 3, kDataAbort = 4, kBreakpoint = 7,
                   kNoCoprocessor = 17, kInvalidState = 18, kUnaligned = 22;

struct StepResult {
    Outcome outcome = Outcome::Executed;
    uint32_t exception = 0;  // the engine's exception number, for Outcome::Exception
    uint32_t address = 0;    // the faulting data address, or the unexpected read
    std::string detail;
};

class UnicornCore {
public:
    static constexpr uint32_t kFlashBase = 0x08000000U, kFlashSize = 64U * 1024U;
    static constexpr uint32_t kRamBase = 0x20000000U, kRamSize = 20U * 1024U;
    // Served from the queue: the peripheral region with its bit-band alias, and the
    // private peripheral bus.
    static constexpr uint32_t kIoBase = 0x40000000U, kIoSize = 0x20000000U;
    static constexpr uint32_t kPpbBase = 0xE0000000U, kPpbSize = 0x100000U;
    // The RAM's bit-band alias; the engine has none, so the oracle works it out itself
    // on its own RAM.
    static constexpr uint32_t kRamBitBand = 0x22000000U;

    UnicornCore();
    ~UnicornCore();
    UnicornCore(const UnicornCore&) = delete;
    UnicornCore& operator=(const UnicornCore&) = delete;

    uint8_t* flash() { return flash_.get(); }
    uint8_t* ram() { return ram_.get(); }
    // The host changed memory the engine may have translated code from.
    void codeChanged(uint32_t addr, uint32_t n);

    Registers registers() const;
    void setRegisters(const Registers& r);
    SystemRegisters systemRegisters() const;
    // Call setRegisters() after it.
    void setSystemRegisters(const SystemRegisters& s);

    // The next read of an I/O address returns `value`; reads take entries in order.
    void feed(const Access& read) { queue_.push_back(read); }
    void clearQueue() { queue_.clear(); }
    size_t queued() const { return queue_.size(); }

    // Runs the instruction at the PC. The engine cannot stop inside an IT block: a step
    // that starts in one (or at its IT) runs to the block's end. With `until`, the step
    // also goes on to that address, for at most `instructions` instructions that pass
    // their condition. Writes and I/O reads of the step are kept until the next step.
    StepResult step(std::optional<uint32_t> until = std::nullopt, unsigned instructions = 1);
    const std::vector<Access>& writes() const { return writes_; }
    const std::vector<Access>& ioReads() const { return ioReads_; }

private:
    friend struct UnicornHooks;
    void open();
    uint64_t ioRead(uint32_t addr, unsigned size);
    void ioWrite(uint32_t addr, unsigned size, uint64_t value);
    uint64_t bitBandRead(uint32_t offset, unsigned size);
    void bitBandWrite(uint32_t offset, unsigned size, uint64_t value);

    uc_struct* uc_ = nullptr;
    std::unique_ptr<uint8_t, void (*)(void*)> flash_;
    std::unique_ptr<uint8_t, void (*)(void*)> ram_;
    std::deque<Access> queue_;
    std::vector<Access> writes_, ioReads_;
    bool mismatch_ = false;
    uint32_t mismatchAddress_ = 0;
    std::string mismatchDetail_;
    unsigned started_ = 0;  // instructions begun in this step
    unsigned limit_ = 1;
    uint32_t until_ = 0, start_ = 0;
    bool raised_ = false;
    uint32_t exception_ = 0;
    uint32_t faultAddress_ = 0;
};

}  // namespace vboard::oracle
