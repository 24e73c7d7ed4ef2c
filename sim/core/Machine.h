// The microcontroller without its device peripherals: the Cortex-M3 core, flash and
// RAM, the I/O bus, and the core peripherals (NVIC, SCB, SysTick, and the trace blocks:
// DEMCR, ITM, TPIU). The board adds the STM32 peripherals with addPeripheral() and
// drives runs; tests use the same calls to run images, call their functions and look at
// memory and registers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Bus.h"
#include "core/Clock.h"
#include "core/CoreDebug.h"
#include "core/Cpu.h"
#include "core/Diagnostics.h"
#include "core/ElfImage.h"
#include "core/Exceptions.h"
#include "core/Itm.h"
#include "core/Nvic.h"
#include "core/Peripheral.h"
#include "core/Scb.h"
#include "core/SysTick.h"
#include "core/Tpiu.h"

namespace vboard {

// call() did not come back: the run stopped for another reason.
class CallError : public std::runtime_error {
public:
    CallError(const std::string& what, RunResult result) : std::runtime_error(what), result_(std::move(result)) {}
    const RunResult& result() const { return result_; }

private:
    RunResult result_;
};

class Machine {
public:
    Machine(Clock& clock, Diagnostics& diag);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Device peripherals on the bus; the machine does not own or reset them.
    void addPeripheral(Peripheral& p) { bus_.attach(p); }

    // Erases flash, clears RAM, programs the image's segments at their load addresses
    // (RAM segments without a flash copy go straight to RAM) and keeps its symbols.
    void load(const ElfImage& image);
    const ElfImage* image() const { return image_ ? &*image_ : nullptr; }

    // SP from word 0 and PC from word 1 through the alias at 0; core peripherals and
    // the exception state back to reset. RAM and the Clock's other events are kept.
    void reset();

    RunResult run(const RunLimits& limits) { return cpu_.run(limits); }
    // Runs until the PC reaches the symbol's address, with `limits` as a guard.
    RunResult runTo(const std::string& symbol, RunLimits limits = {});

    // Calls a function of the image with up to four AAPCS arguments in r0-r3, from
    // whatever state the machine is in, and returns r0. Interrupts go on being taken
    // during the call. The registers are as before the call afterwards. Throws CallError
    // when the function does not return within `limits` (default: 10 s of device time).
    uint32_t call(const std::string& symbol, std::initializer_list<uint32_t> args = {},
                  std::optional<RunLimits> limits = std::nullopt);
    uint32_t call(uint32_t address, std::initializer_list<uint32_t> args = {},
                  std::optional<RunLimits> limits = std::nullopt);

    // Memory as a debugger sees it, without time passing. Flash, its alias and RAM are
    // plain memory (writes to flash are allowed from here); I/O addresses go through
    // the bus as a debugger's accesses (Bus::debugRead): a word at a time, with the
    // models' side effects, nothing reported. Throws std::out_of_range elsewhere.
    std::vector<uint8_t> readMemory(uint32_t addr, size_t n);
    // The same into `out`: false where that one throws, `out` then as it was.
    bool readMemory(uint32_t addr, std::span<uint8_t> out);
    void writeMemory(uint32_t addr, const std::vector<uint8_t>& bytes);
    uint8_t read8(uint32_t addr);
    uint16_t read16(uint32_t addr);
    uint32_t read32(uint32_t addr);
    void write8(uint32_t addr, uint8_t v);
    void write16(uint32_t addr, uint16_t v);
    void write32(uint32_t addr, uint32_t v);

    uint32_t reg(Reg r) const { return cpu_.reg(r); }
    void setReg(Reg r, uint32_t v) { cpu_.setReg(r, v); }
    // By name ("r0", "sp", "xpsr", ...); throws std::invalid_argument for unknown names.
    uint32_t reg(const std::string& name) const;
    void setReg(const std::string& name, uint32_t v);

    // Of the loaded image; throws LoadError when missing or nothing is loaded.
    Symbol symbol(const std::string& name) const;
    std::optional<Symbol> findSymbol(const std::string& name) const;

    // Fault injection. pend() sets any exception pending (NMI = 2, ...).
    // setIrqPending() pends a device interrupt as its source would; injectIrq() also
    // enables it in the NVIC, so that it is taken as a stray interrupt.
    void pend(int exceptionNumber) { exceptions_.setPending(exceptionNumber, true); }
    void setIrqPending(int irq) { exceptions_.setPending(exc::kFirstIrq + irq, true); }
    void injectIrq(int irq);

    int activeException() const { return exceptions_.current(); }
    bool inHandler() const { return activeException() != 0; }
    const std::vector<FaultInfo>& faults() const { return cpu_.faults(); }
    bool lockedUp() const { return cpu_.lockedUp(); }
    CpuStats stats() const { return cpu_.stats(); }
    void setFastForward(bool on) { cpu_.setFastForward(on); }

    Clock& clock() { return clock_; }
    Diagnostics& diagnostics() { return diag_; }
    Bus& bus() { return bus_; }
    Cpu& cpu() { return cpu_; }
    Exceptions& exceptions() { return exceptions_; }
    Nvic& nvic() { return nvic_; }
    Scb& scb() { return scb_; }
    SysTick& sysTick() { return sysTick_; }
    Itm& itm() { return itm_; }
    Tpiu& tpiu() { return tpiu_; }

private:
    Clock& clock_;
    Diagnostics& diag_;
    Bus bus_;
    Exceptions exceptions_;
    Nvic nvic_;
    Scb scb_;
    SysTick sysTick_;
    CoreDebug coreDebug_;
    Tpiu tpiu_;
    Itm itm_;
    Cpu cpu_;
    std::optional<ElfImage> image_;
};

}  // namespace vboard
