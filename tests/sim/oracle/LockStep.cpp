/*
 * Runs the board's CPU and the oracle over the same instructions and looks for the first place
 * where they part. A step takes one instruction or one whole IT block: the board goes first, the
 * I/O reads it made are fed to the oracle, the oracle steps the same group, then registers, flags
 * and writes are compared. After a difference, or when the board takes an exception, the oracle is
 * loaded again from the board, so one mismatch does not spread into later steps.
 */
#include "LockStep.h"

#include <cstdio>
#include <cstring>

namespace vboard::oracle {

namespace {

constexpr uint32_t kFlags = 0xF8000000U;  // N Z C V Q
constexpr uint32_t kIpsr = 0x1FFU;
constexpr const char* kRegNames[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                       "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

std::string list(const std::vector<Access>& writes) {
    if (writes.empty()) return "none";
    std::string s;
    for (const Access& a : writes) s += (s.empty() ? "" : ", ") + describe(a);
    return s;
}

// Relies on Reg numbering its first entries, up to kXpsr, in the order of the Registers array.
Registers boardRegisters(const Machine& m) {
    Registers r{};
    for (int i = 0; i <= kXpsr; ++i) r[static_cast<size_t>(i)] = m.reg(static_cast<Reg>(i));
    return r;
}

std::vector<Access> writesOf(const std::vector<Access>& accesses) {
    std::vector<Access> w;
    for (const Access& a : accesses)
        if (a.write) w.push_back(a);
    return w;
}

// Instructions left in the IT block that ITSTATE (in xPSR) describes.
unsigned itRemaining(uint32_t xpsr) {
    // xPSR splits ITSTATE: bits 26:25 hold mask bits 1:0, bits 11:10 hold mask bits 3:2. The
    // lowest set bit ends the block: mask 0100 gives ctz 2, so two instructions are left. Zero
    // means no block, and must not reach ctz.
    const uint32_t mask = ((xpsr >> 25) & 3U) | (((xpsr >> 10) & 3U) << 2);
    return mask ? 4U - static_cast<unsigned>(__builtin_ctz(mask)) : 0U;
}

// An IT instruction: the number of instructions of its block, else 0.
unsigned itBlockLength(uint32_t encoding, bool wide) {
    // The count leaves out the IT itself: 0xBF08 gives 1, 0xBF01 gives 4. A zero low nibble is a
    // hint such as NOP.
    if (wide || (encoding & 0xFF00U) != 0xBF00U || (encoding & 0xFU) == 0) return 0;
    return 4U - static_cast<unsigned>(__builtin_ctz(encoding & 0xFU));
}

}  // namespace

std::string Difference::describe() const {
    char buf[64];
    if (wide)
        std::snprintf(buf, sizeof buf, "0x%08X: %04X %04X: ", pc, encoding >> 16, encoding & 0xFFFFU);
    else
        std::snprintf(buf, sizeof buf, "0x%08X: %04X: ", pc, encoding);
    return buf + what;
}

// Returns whether the instruction is 32-bit, not whether the fetch worked: an unreadable pc gives
// false and encoding 0.
bool fetch(Machine& m, uint32_t pc, uint32_t& encoding) {
    const uint8_t* p = m.cpu().hostPointer(pc & ~1U, 2);
    if (!p) {
        encoding = 0;
        return false;
    }
    const uint32_t hw1 = p[0] | (p[1] << 8);
    // 0xE000 >> 11 is 0x1C, a 16-bit branch; 0xF000 >> 11 is 0x1E, the first half of a 32-bit
    // instruction.
    const bool wide = (hw1 >> 11) >= 0x1D;  // 0b11101, 0b11110, 0b11111
    const uint8_t* q = wide ? m.cpu().hostPointer((pc & ~1U) + 2, 2) : nullptr;
    encoding = wide && q ? (hw1 << 16) | q[0] | (q[1] << 8) : hw1;
    return wide;
}

// Reports only the first mismatch, and an empty string means equal. Of xPSR only the flags count;
// the IT and exception number bits are not compared.
std::string compareStep(const Registers& board, const Registers& oracle, const std::vector<Access>& boardWrites,
                        const std::vector<Access>& oracleWrites) {
    for (size_t i = 0; i < 16; ++i)
        if (board[i] != oracle[i])
            return std::string(kRegNames[i]) + ": board " + hex(board[i]) + ", oracle " + hex(oracle[i]);
    if ((board[kXpsr] & kFlags) != (oracle[kXpsr] & kFlags))
        return "NZCVQ: board " + hex(board[kXpsr] & kFlags) + ", oracle " + hex(oracle[kXpsr] & kFlags);
    // The longer list sets the range, so a write made by one side alone shows up against "none".
    // Order matters too: the same writes swapped are a difference.
    const size_t n = std::max(boardWrites.size(), oracleWrites.size());
    for (size_t i = 0; i < n; ++i) {
        if (i < boardWrites.size() && i < oracleWrites.size() && boardWrites[i] == oracleWrites[i]) continue;
        return "write " + std::to_string(i + 1) + ": board " +
               (i < boardWrites.size() ? oracle::describe(boardWrites[i]) : std::string("none")) + ", oracle " +
               (i < oracleWrites.size() ? oracle::describe(oracleWrites[i]) : std::string("none")) +
               " (board: " + list(boardWrites) + "; oracle: " + list(oracleWrites) + ")";
    }
    return "";
}

std::string firstRamDifference(const uint8_t* board, const uint8_t* oracle) {
    if (std::memcmp(board, oracle, UnicornCore::kRamSize) == 0) return "";
    // The scan needs no bound, because memcmp has already shown that some byte differs.
    uint32_t i = 0;
    while (board[i] == oracle[i]) ++i;
    char buf[80];
    std::snprintf(buf, sizeof buf, "RAM [0x%08X]: board 0x%02X, oracle 0x%02X", UnicornCore::kRamBase + i, board[i],
                  oracle[i]);
    return buf;
}

// Flash is copied only here; resync renews RAM and registers.
LockStep::LockStep(Machine& machine) : m_(machine), tap_(attach(machine.cpu())) {
    std::memcpy(oracle_.flash(), m_.cpu().hostPointer(UnicornCore::kFlashBase, UnicornCore::kFlashSize),
                UnicornCore::kFlashSize);
    resync();
}

void LockStep::resync() {
    uint8_t* ram = m_.cpu().hostPointer(UnicornCore::kRamBase, UnicornCore::kRamSize);
    if (std::memcmp(ram, oracle_.ram(), UnicornCore::kRamSize) != 0) {
        std::memcpy(oracle_.ram(), ram, UnicornCore::kRamSize);
        oracle_.codeChanged(UnicornCore::kRamBase, UnicornCore::kRamSize);
    }
    SystemRegisters s;
    s.msp = m_.reg(Reg::MSP);
    s.psp = m_.reg(Reg::PSP);
    s.primask = m_.reg(Reg::PRIMASK);
    s.basepri = m_.reg(Reg::BASEPRI);
    s.faultmask = m_.reg(Reg::FAULTMASK);
    s.control = m_.reg(Reg::CONTROL);
    // CONTROL selects which stack pointer r13 names, so the system registers are set before the
    // general ones.
    oracle_.setSystemRegisters(s);
    oracle_.setRegisters(boardRegisters(m_));
    // Reads left over from an earlier step would otherwise be handed to the next one.
    oracle_.clearQueue();
}

void LockStep::resyncFor(const std::string& reason) {
    ++counts_.resynced;
    ++counts_.resyncReasons[reason];
    resync();
}

// Past maxDifferences the record is dropped, but the oracle is still brought back in line.
void LockStep::differ(uint32_t pc, uint32_t encoding, bool wide, std::string what) {
    if (differences_.size() < maxDifferences) differences_.push_back({pc, encoding, wide, std::move(what)});
    resync();
}

void LockStep::step() {
    const Registers before = boardRegisters(m_);
    const uint32_t pc = before[15];
    uint32_t encoding = 0;
    const bool wide = fetch(m_, pc, encoding);
    // The oracle cannot stop inside an IT block, so the board steps through it too and
    // the block is compared as one.
    const unsigned inBlock = itRemaining(before[kXpsr]);
    // A plain instruction gives 1 + 0, an IT over three gives 1 + 3, and a start inside a block
    // with two left gives 2.
    const unsigned group = inBlock ? inBlock : 1 + itBlockLength(encoding, wide);
    tap_->clear();
    std::string exceptional;
    Registers after = before;
    // Stops at the first exceptional event. The fault test comes first, so that a fault is not
    // filed under a more general reason.
    for (unsigned i = 0; i < group && exceptional.empty(); ++i) {
        const CpuStats statsBefore = m_.stats();
        const size_t faultsBefore = m_.faults().size();
        RunLimits one;
        one.maxInstructions = 1;
        m_.run(one);
        const CpuStats statsAfter = m_.stats();
        // IPSR is compared with the instruction just before, not with the start of the group.
        const Registers previous = after;
        after = boardRegisters(m_);
        // The board's own exception model was at work: entry, return, or a fault taken.
        if (m_.faults().size() != faultsBefore)
            exceptional = "fault taken";
        else if (statsAfter.exceptions != statsBefore.exceptions)
            exceptional = "exception entry";
        else if ((after[kXpsr] & kIpsr) != (previous[kXpsr] & kIpsr))
            exceptional = "exception return";
        else if (statsAfter.slept != statsBefore.slept)
            exceptional = "sleep";
        else if (statsAfter.instructions == statsBefore.instructions)
            exceptional = "no instruction retired";
        else if (m_.lockedUp())
            exceptional = "lockup";
    }

    for (const Access& a : tap_->accesses())
        if (!a.write && isIo(a.addr)) oracle_.feed(a);
    // The board's final PC tells the oracle where the group ends, which a taken branch makes
    // impossible to derive from pc alone.
    const StepResult o = oracle_.step(after[15], group);

    // Tested before the oracle's outcome, so an SVC that stops the oracle counts as a resync and
    // not as a difference.
    if (!exceptional.empty()) {
        resyncFor(exceptional);
        return;
    }
    if (o.outcome != Outcome::Executed) {
        std::string what = std::string("the oracle stopped (") + toString(o.outcome);
        if (o.outcome == Outcome::Exception) what += " " + std::to_string(o.exception);
        if (!o.detail.empty()) what += ": " + o.detail;
        differ(pc, encoding, wide, what + "), the board executed it");
        return;
    }
    if (oracle_.queued() != 0) {
        differ(pc, encoding, wide,
               "the board made I/O reads the oracle did not: " + std::to_string(oracle_.queued()) + " left");
        return;
    }
    // Counts instructions, the IT included, and also those of a group that then differs.
    counts_.compared += group;
    std::string d = compareStep(after, oracle_.registers(), writesOf(tap_->accesses()), oracle_.writes());
    if (!d.empty()) {
        differ(pc, encoding, wide, (group > 1 ? "(IT block of " + std::to_string(group) + ") " : "") + d);
        return;
    }
    // Comparing all of RAM is slow, so it is done only once per ramCheckInterval instructions.
    if ((sinceRamCheck_ += group) >= ramCheckInterval) {
        sinceRamCheck_ = 0;
        d = firstRamDifference(m_.cpu().hostPointer(UnicornCore::kRamBase, UnicornCore::kRamSize), oracle_.ram());
        if (!d.empty())
            differ(pc, encoding, wide, d + ", a change no reported write made, within the last " +
                                           std::to_string(ramCheckInterval) + " instructions");
    }
}

// The limit and the result count steps, so a whole IT block is one. An empty done means no extra
// stop condition; without a tap nothing runs.
uint64_t LockStep::run(uint64_t limit, const std::function<bool(Machine&)>& done) {
    uint64_t n = 0;
    if (!tap_) return 0;
    while (n < limit && !m_.lockedUp() && !(done && done(m_))) {
        step();
        ++n;
    }
    return n;
}

// Calls a function on the board in lock step, with the first four arguments in r0-r3. Registers
// are put back afterwards, memory is not.
bool LockStep::call(uint32_t entry, const std::vector<uint32_t>& args, uint64_t limit) {
    const Registers saved = boardRegisters(m_);
    for (size_t i = 0; i < args.size() && i < 4; ++i) m_.setReg(static_cast<Reg>(i), args[i]);
    if (args.size() > 4) {
        // The rest on the stack, which stays 8-byte aligned at the call.
        const uint32_t sp = (saved[13] - 4 * static_cast<uint32_t>(args.size() - 4)) & ~7U;
        // With SP 0x20001000 and five arguments, sp is 0x20000FFC rounded down to 0x20000FF8, and
        // the fifth argument lies exactly there.
        for (size_t i = 4; i < args.size(); ++i) m_.write32(sp + 4 * static_cast<uint32_t>(i - 4), args[i]);
        m_.setReg(Reg::SP, sp);
    }
    m_.setReg(Reg::LR, Cpu::kReturnAddress);
    m_.setReg(Reg::PC, entry | 1U);
    // The setup above changed only the board, so the oracle must take it over before the first
    // step.
    resync();
    // The PC reads with the Thumb bit clear, so the bit is dropped for the comparison.
    const uint32_t back = Cpu::kReturnAddress & ~1U;
    run(limit, [back](Machine& m) { return m.reg(Reg::PC) == back && !m.inHandler(); });
    // Asked again because run also ends at the limit or on a lockup.
    const bool returned = m_.reg(Reg::PC) == back && !m_.inHandler();
    for (int i = 0; i <= kXpsr; ++i) m_.setReg(static_cast<Reg>(i), saved[static_cast<size_t>(i)]);
    resync();
    return returned;
}

}  // namespace vboard::oracle
