/*
 * Runs a generated case on the board's Machine and on the Unicorn oracle and reports the first
 * difference. The constructor gives both the same flash, and prepare() gives both the same RAM and
 * registers before each run. The board goes first, because the values it read from I/O and the PC
 * it reached are passed to the oracle's step. If the board faulted or took an exception, only the
 * kind of stop is compared; otherwise registers, writes, system registers and RAM are. run() uses
 * the tap unconditionally, so available() must be true before it is called; runOracle() does
 * without the tap.
 */
#include "Differential.h"

#include <cstdio>
#include <cstring>

#include "LockStep.h"

namespace vboard::oracle {

namespace {

constexpr uint32_t kHandler = 0x08000100U;  // every exception lands on `b .`
constexpr uint32_t kRefill = 32;            // cases between fresh random data

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// The board's fault and the engine's stop name the same fault.
bool sameFault(FaultKind kind, const StepResult& o) {
    // The engine may report a bad access as an outcome of its own or as an abort exception, so the
    // memory kinds below accept either form.
    const bool ex = o.outcome == Outcome::Exception;
    switch (kind) {
        case FaultKind::UndefinedInstruction: return ex && o.exception == kUndefined;
        case FaultKind::NoCoprocessor: return ex && o.exception == kNoCoprocessor;
        case FaultKind::InvalidState: return ex && o.exception == kInvalidState;
        case FaultKind::Unaligned: return ex && o.exception == kUnaligned;
        case FaultKind::Breakpoint: return ex && o.exception == kBreakpoint;
        case FaultKind::ReadUnmapped: return o.outcome == Outcome::ReadFault || (ex && o.exception == kDataAbort);
        case FaultKind::WriteUnmapped:
        case FaultKind::FlashWrite: return o.outcome == Outcome::WriteFault || (ex && o.exception == kDataAbort);
        case FaultKind::FetchUnmapped:
        case FaultKind::ExecuteNever: return o.outcome == Outcome::FetchFault || (ex && o.exception == kPrefetchAbort);
        default: return o.outcome != Outcome::Executed;
    }
}

std::string oracleStop(const StepResult& o) {
    std::string s = toString(o.outcome);
    if (o.outcome == Outcome::Exception) s += " " + std::to_string(o.exception);
    if (o.outcome == Outcome::ReadFault || o.outcome == Outcome::WriteFault) s += " at " + hex(o.address);
    return s;
}

}  // namespace

// Leaves out the PC, which prepare() sets to kCaseCode for each case.
std::string describeInput(const Case& c) {
    static const char* names[] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "sp", "lr"};
    std::string s = "code " + c.hex() + "; in:";
    for (int i = 0; i < 15; ++i) s += std::string(" ") + names[i] + "=" + hex(c.regs[static_cast<size_t>(i)]);
    s += " xpsr=" + hex(c.regs[kXpsr]) + " psp=" + hex(c.psp);
    return s;
}

// The tap hooks into the core of m_, so m_ must be declared before it: built earlier and destroyed
// later.
Differential::Differential() : tap_(attach(m_.cpu())) {
    // A vector table whose every entry is a `b .` in flash, and the reset SP at the top.
    std::vector<uint8_t> flash(kHandler - UnicornCore::kFlashBase + 2, 0);
    auto put = [&](uint32_t at, uint32_t v) { std::memcpy(flash.data() + at, &v, 4); };
    put(0, UnicornCore::kRamBase + UnicornCore::kRamSize);
    // Bit 0 marks the target as Thumb code; without it, taking the exception would itself fault.
    // The 64 entries fill offsets 0 to 0xFF.
    for (uint32_t i = 1; i < 64; ++i) put(4 * i, kHandler | 1U);
    // 0xE7FE, `b .`, low byte first.
    flash[kHandler - UnicornCore::kFlashBase] = 0xFE;
    flash[kHandler - UnicornCore::kFlashBase + 1] = 0xE7;
    m_.writeMemory(UnicornCore::kFlashBase, flash);
    std::memcpy(oracle_.flash(), flash.data(), flash.size());
    // Unicorn keeps translated code, so bytes copied straight into its memory have to be
    // announced.
    oracle_.codeChanged(UnicornCore::kFlashBase, static_cast<uint32_t>(flash.size()));
    // Only now, since reset takes SP and PC from the table just written.
    m_.reset();
    m_.setFastForward(false);
}

Differential::~Differential() = default;

void Differential::prepare(const Case& c) {
    // The case before may have ended in an exception handler or a lockup; this one must start in
    // thread mode.
    if (m_.inHandler() || m_.lockedUp()) m_.reset();
    Cpu& cpu = m_.cpu();
    uint8_t* ram = cpu.hostPointer(UnicornCore::kRamBase, UnicornCore::kRamSize);
    if (++sinceFill_ >= kRefill) {
        sinceFill_ = 0;
        for (uint32_t a = kDataLow; a < kDataHigh; a += 4) {
            const uint32_t v = fill_.u32();
            std::memcpy(ram + (a - UnicornCore::kRamBase), &v, 4);
        }
    }
    // After the fill, so that the case's own words win. A word not wholly inside the data range is
    // dropped.
    for (const auto& [addr, value] : c.words)
        if (addr >= kDataLow && addr + 4 <= kDataHigh) std::memcpy(ram + (addr - UnicornCore::kRamBase), &value, 4);
    std::memcpy(ram + (kCaseCode - UnicornCore::kRamBase), c.code.data(), 2 * c.code.size());
    cpu.memoryWritten(kDataLow, kDataHigh - kDataLow);

    // CONTROL comes first: at 0, thread mode is privileged and SP means MSP, so the writes to MSP
    // and r13 below reach the same register.
    m_.setReg(Reg::CONTROL, 0);
    m_.setReg(Reg::PRIMASK, 0);
    m_.setReg(Reg::FAULTMASK, 0);
    m_.setReg(Reg::BASEPRI, 0);
    m_.setReg(Reg::PSP, c.psp);
    m_.setReg(Reg::MSP, c.regs[13]);
    for (int i = 0; i < 15; ++i) m_.setReg(static_cast<Reg>(i), c.regs[static_cast<size_t>(i)]);
    m_.setReg(Reg::XPSR, c.regs[kXpsr]);
    m_.setReg(Reg::PC, kCaseCode);

    // The whole RAM, not just what this case changed: run() later compares all of it, and stores
    // of earlier cases must not show up as differences.
    std::memcpy(oracle_.ram(), ram, UnicornCore::kRamSize);
    // 64 bytes hold 32 halfwords, the longest code this covers.
    oracle_.codeChanged(kCaseCode, 64);
    SystemRegisters sys;
    sys.msp = c.regs[13];
    sys.psp = c.psp;
    oracle_.setSystemRegisters(sys);
    Registers r = c.regs;
    r[15] = kCaseCode;
    oracle_.setRegisters(r);
    // Reads queued for an earlier case and not consumed must not answer this one's.
    oracle_.clearQueue();
}

StepResult Differential::runOracle(const Case& c) {
    prepare(c);
    // The stop address is just past the code: two halfwords end at kCaseCode + 4.
    return oracle_.step(kCaseCode + 2 * static_cast<uint32_t>(c.code.size()), c.instructions);
}

CaseResult Differential::run(const Case& c) {
    prepare(c);
    // Taken after prepare(), which may reset the machine; from here on, any change belongs to the
    // case.
    const size_t faultsBefore = m_.faults().size();
    const uint64_t exceptionsBefore = m_.stats().exceptions;
    const uint32_t end = kCaseCode + 2 * static_cast<uint32_t>(c.code.size());
    tap_->clear();
    RunLimits one;
    // Single steps, so that the loop can stop at a fault before the handler's `b .` uses up the
    // remaining count.
    one.maxInstructions = 1;
    for (unsigned i = 0; i < c.instructions; ++i) {
        m_.run(one);
        const uint32_t pc = m_.reg(Reg::PC);
        if (m_.faults().size() != faultsBefore || m_.stats().exceptions != exceptionsBefore) break;
        if (pc < kCaseCode || pc >= end) break;  // a branch: the case is over
    }
    // The oracle gets the values the board's devices returned, in the same order, and so computes
    // from the same input.
    for (const Access& a : tap_->accesses())
        if (!a.write && isIo(a.addr)) oracle_.feed(a);
    const StepResult o = oracle_.step(m_.reg(Reg::PC), c.instructions);

    CaseResult r;
    const bool faulted = m_.faults().size() != faultsBefore;
    const bool excepted = m_.stats().exceptions != exceptionsBefore;
    if (faulted || excepted) {
        const std::string board =
            faulted ? std::string(faultName(m_.faults().back().kind)) : "exception " + std::to_string(m_.activeException());
        // Without a recorded fault, SVCall is the one exception that counts as agreement, and the
        // oracle must have stopped for an SVC too.
        const bool same = faulted ? sameFault(m_.faults().back().kind, o)
                                  : m_.activeException() == exc::SVCall && o.outcome == Outcome::Exception &&
                                        o.exception == kSvc;
        if (same) {
            r.kind = CaseResult::BothFaulted;
        } else {
            r.kind = CaseResult::Differ;
            r.what = "board: " + board + "; oracle: " + oracleStop(o);
        }
        return r;
    }
    if (o.outcome != Outcome::Executed) {
        r.kind = CaseResult::Differ;
        r.what = "board executed it; oracle: " + oracleStop(o) + (o.detail.empty() ? "" : " (" + o.detail + ")");
        return r;
    }

    // Reg values 0 to kXpsr serve as indices here, so the enum must keep the order of Registers.
    Registers board{};
    for (int i = 0; i <= kXpsr; ++i) board[static_cast<size_t>(i)] = m_.reg(static_cast<Reg>(i));
    Registers oracle = oracle_.registers();
    std::vector<Access> boardWrites;
    for (const Access& a : tap_->accesses())
        if (a.write) boardWrites.push_back(a);
    const SystemRegisters os = oracle_.systemRegisters();
    const std::pair<const char*, std::pair<uint32_t, uint32_t>> system[] = {
        {"msp", {m_.reg(Reg::MSP), os.msp}},           {"psp", {m_.reg(Reg::PSP), os.psp}},
        {"primask", {m_.reg(Reg::PRIMASK), os.primask}}, {"basepri", {m_.reg(Reg::BASEPRI), os.basepri}},
        {"faultmask", {m_.reg(Reg::FAULTMASK), os.faultmask}}, {"control", {m_.reg(Reg::CONTROL), os.control}},
    };
    // Returns the first difference as text, or an empty string: registers and writes first, then
    // the system registers.
    auto compare = [&]() {
        std::string d = compareStep(board, oracle, boardWrites, oracle_.writes());
        if (!d.empty()) return d;
        for (const auto& [name, v] : system)
            if (v.first != v.second) return std::string(name) + ": board " + hex(v.first) + ", oracle " + hex(v.second);
        return std::string();
    };
    r.what = compare();
    if (r.what.empty()) {
        // Memory as well as the writes reported: a bit-band store changes a byte it does not name.
        const uint8_t* ram = m_.cpu().hostPointer(UnicornCore::kRamBase, UnicornCore::kRamSize);
        const std::string d = firstRamDifference(ram, oracle_.ram());
        if (d.empty()) return r;
        r.kind = CaseResult::Differ;
        r.what = d;
        return r;
    }
    // SP with bits 1:0 set is UNPREDICTABLE (the stack pointers' bits 1:0 are SBZP); a difference
    // confined to them in SP, MSP or PSP is no finding.
    auto lowBitsOnly = [](uint32_t a, uint32_t b) { return ((a ^ b) & ~3U) == 0; };
    // For example 0x20003001 against 0x20003003: the XOR is 2, and nothing remains above bit 1.
    if (lowBitsOnly(board[13], oracle[13])) {
        // With SP made equal, a second comparison shows whether anything else differs.
        oracle[13] = board[13];
        bool rest = compareStep(board, oracle, boardWrites, oracle_.writes()).empty();
        for (const auto& [name, v] : system) {
            // Only the two stack pointers get this tolerance; a difference in any other system
            // register remains a finding.
            const bool stack = std::string(name) == "msp" || std::string(name) == "psp";
            if (v.first != v.second && !(stack && lowBitsOnly(v.first, v.second))) rest = false;
        }
        if (rest) {
            r.kind = CaseResult::SpLowBits;
            return r;
        }
    }
    // `what` already holds the text from compare().
    r.kind = CaseResult::Differ;
    return r;
}

}  // namespace vboard::oracle
