// Blocks and time: the translation cache, the cycle of each access, spin proofs and fast-forward.
#include "core/CpuDetail.h"

namespace vboard {

int32_t& Cpu::slot(uint32_t addr) {
    uint32_t off = addr - memmap::kFlashBase;
    if (off < memmap::kFlashSize) return flashSlots_[off >> 1];
    if (addr < memmap::kFlashSize) return aliasSlots_[addr >> 1];
    off = addr - memmap::kRamBase;
    if (off < memmap::kRamSize) {
        ramCode_ = true;
        return ramSlots_[off >> 1];
    }
    return otherSlots_.try_emplace(addr, -1).first->second;
}

void Cpu::decode(BlockInfo& b) {
    std::vector<uint8_t> copy;
    const uint8_t* p = hostPointer(b.addr, b.size);
    if (!p) {
        copy.resize(b.size);
        uc_mem_read(uc_, b.addr, copy.data(), b.size);
        p = copy.data();
    }
    b.insns = 0;
    b.flags = 0;
    for (uint32_t off = 0; off + 2 <= b.size; ++b.insns) {
        const uint16_t hw = static_cast<uint16_t>(p[off] | (p[off + 1] << 8));
        b.flags |= thumb::memoryFlags(hw);
        off += thumb::wide(hw) && off + 4 <= b.size ? 4 : 2;
    }
}

uint32_t Cpu::blockIndex(uint32_t addr, uint32_t size) {
    int32_t& s = slot(addr);
    if (s >= 0) {
        BlockInfo& b = blocks_[static_cast<size_t>(s)];
        if (b.addr == addr && b.size == size) return static_cast<uint32_t>(s);
        b.addr = addr;
        b.size = size;
        decode(b);
        return static_cast<uint32_t>(s);
    }
    BlockInfo b;
    b.addr = addr;
    b.size = size;
    decode(b);
    s = static_cast<int32_t>(blocks_.size());
    blocks_.push_back(b);
    return static_cast<uint32_t>(s);
}

uint32_t Cpu::instructionIndex(uint32_t pc) {
    if (pc - blockAddr_ >= blockSize_) return static_cast<uint32_t>(blockEnd_ - blockStart_);
    uint8_t buf[4];
    uint32_t n = 0;
    for (uint32_t a = blockAddr_; a < pc; ++n) {
        const uint8_t* p = hostPointer(a, 2);
        if (!p) {
            uc_mem_read(uc_, a, buf, 2);
            p = buf;
        }
        a += thumb::wide(static_cast<uint16_t>(p[0] | (p[1] << 8))) ? 4 : 2;
    }
    return n;
}

uint32_t Cpu::lastInstruction() {
    uint32_t last = blockAddr_;
    uint8_t buf[2];
    for (uint32_t a = blockAddr_; a < blockAddr_ + blockSize_;) {
        last = a;
        const uint8_t* p = hostPointer(a, 2);
        if (!p) {
            uc_mem_read(uc_, a, buf, 2);
            p = buf;
        }
        a += thumb::wide(static_cast<uint16_t>(p[0] | (p[1] << 8))) ? 4 : 2;
    }
    return last;
}

void Cpu::stopInsideBlock(uint32_t pc) {
    if (pc - blockAddr_ >= blockSize_) return;
    const Cycles done = instructionIndex(pc);
    const Cycles planned = blockEnd_ - blockStart_;
    if (done >= planned) return;
    instructions_ -= planned - done;
    stats_.executed -= planned - done;
    blockEnd_ = blockStart_ + done;
}

uint32_t Cpu::locateAccess(uint32_t addr, unsigned size, bool write, uint32_t value) {
    if (!running_ || blockSize_ == 0 || currentBlock_ >= blocks_.size()) return reg(Reg::PC);
    BlockInfo& b = blocks_[currentBlock_];
    if (b.ops < 0) {
        std::vector<uint8_t> copy(b.size);
        const uint8_t* code = hostPointer(b.addr, b.size);
        if (!code) {
            uc_mem_read(uc_, b.addr, copy.data(), b.size);
            code = copy.data();
        }
        b.ops = static_cast<int32_t>(blockOps_.size());
        blockOps_.push_back(thumb::memoryOps(code, b.size));
    }
    const auto& ops = blockOps_[static_cast<size_t>(b.ops)];
    // In program order from the last access: the same instruction again only when it
    // makes more than one access (multiple, dual, split).
    const auto eligible = [&](const thumb::MemoryOp& op) {
        if (op.store != write || op.index < lastAccess_) return false;
        return op.index != lastAccess_ || op.bytes > size;
    };
    const thumb::MemoryOp* first = nullptr;
    int candidates = 0;
    for (const auto& op : ops)
        if (eligible(op)) {
            if (!first) first = &op;
            ++candidates;
        }
    const thumb::MemoryOp* found = first;
    if (candidates > 1) {
        std::array<uint32_t, 16> regs{};
        void* ptrs[16];
        for (size_t i = 0; i < 16; ++i) ptrs[i] = &regs[i];
        uc_reg_read_batch(uc_, const_cast<int*>(kSnapshotRegs), ptrs, 15);  // r0-r12, SP, LR
        const uint32_t mask = size >= 4 ? 0xFFFFFFFFU : (1U << (8 * size)) - 1U;
        const thumb::MemoryOp* match = nullptr;
        for (const auto& op : ops) {
            if (!eligible(op)) continue;
            regs[15] = b.addr + op.offset;
            const uint32_t start = thumb::firstAddress(op, regs);
            if (addr - start >= op.bytes) continue;
            if (write && op.single && ((regs[op.rt] ^ value) & mask)) continue;
            // A load into its own base (or a writeback) leaves a base that may point at a
            // later instruction's target: then a later match is the better one.
            match = &op;
            if (!op.writesBase) break;
        }
        if (match) found = match;
    }
    if (!found) return reg(Reg::PC);
    lastAccess_ = found->index;
    return b.addr + found->offset;
}

void Cpu::beginAccess(uint32_t addr, unsigned size, bool write, uint32_t value) {
    if (!running_) return;
    accessPc_ = locateAccess(addr, size, write, value);
    const Cycles at = blockStart_ + (lastAccess_ >= 0 ? static_cast<Cycles>(lastAccess_) : 0);
    clock_.advanceTo(at);
    if (clock_.nextEvent() <= at) clock_.runDue();
    ++epoch_;
}

void Cpu::endAccess() { accessPc_ = kNoAddress; }

void Cpu::snapshot(Snapshot& s) const {
    void* ptrs[16];
    for (size_t i = 0; i < 16; ++i) ptrs[i] = &s[i];
    uc_reg_read_batch(uc_, const_cast<int*>(kSnapshotRegs), ptrs, 16);
}

void Cpu::onBlock(uint32_t addr, uint32_t size) {
    Cycles now = blockEnd_;
    const uint32_t index = blockIndex(addr, size);
    if (resumeAt_ != kNoAddress) {
        const bool resumed = addr == resumeAt_;
        resumeAt_ = kNoAddress;
        // The rest of a block a breakpoint cut: no boundary of an unbroken run is here,
        // so nothing may be taken or stopped for at it.
        if (resumed) {
            clock_.advanceTo(now);
            if (clock_.nextEvent() <= now) clock_.runDue();
            execute(index, addr, size, now);
            return;
        }
    }
    bool idle = false;
    if (blocks_[index].seenEpoch == epoch_) checkSpin(index, now, idle);

    clock_.advanceTo(now);
    if (clock_.nextEvent() <= now) clock_.runDue();
    if (limitHz_ != clock_.hclkHz()) computeLimits();
    if (now >= stopCycle_ || instructions_ >= stopInstructions_) {
        blockEnd_ = now;
        stop(now >= untilCycle_ ? StopReason::TimeReached : StopReason::GuardHit);
        return;
    }
    if (exc_.anyPending() && deliverPending(addr)) {
        blockEnd_ = now;
        return;
    }
    if (idle) {
        blockEnd_ = now;
        stop(StopReason::Idle);
        return;
    }
    execute(index, addr, size, now);
}

void Cpu::execute(uint32_t index, uint32_t addr, uint32_t size, Cycles now) {
    BlockInfo& b = blocks_[index];
    blockAddr_ = addr;
    blockSize_ = size;
    blockStart_ = now;
    blockEnd_ = now + b.insns;
    instructions_ += b.insns;
    stats_.executed += b.insns;
    ++stats_.blocks;
    b.seenEpoch = epoch_;
    currentBlock_ = index;
    lastAccess_ = -1;
    if (b.flags & thumb::kStores) ++epoch_;
    if (b.flags & thumb::kMemory) ++memEpoch_;
}

void Cpu::checkSpin(uint32_t index, Cycles& now, bool& idle) {
    const auto bi = static_cast<int64_t>(index);
    if (head_ != bi) {
        if (head_ >= 0 && headEpoch_ == epoch_ && stats_.blocks - headBlocks_ < kStaleBlocks) return;
        head_ = bi;
        snapshot(headRegs_);
    } else {
        Snapshot regs;
        snapshot(regs);
        ++stats_.spinChecks;
        // An exception that became pending since the last visit (one a WFI in the loop
        // slept for, still masked here) makes this a different state: it is taken
        // further on, so the loop is no spin.
        if (headEpoch_ == epoch_ && regs == headRegs_ && headPending_ == exc_.highestPending()) {
            const Cycles period = now - headCycle_;
            const bool quiet = headMemEpoch_ == memEpoch_;
            Cycles limit = std::min(clock_.nextEvent(), stopCycle_);
            if (stopInstructions_ != UINT64_MAX) limit = std::min(limit, now + (stopInstructions_ - instructions_));
            if (quiet && limits_.stopOnIdle) {
                idle = true;
                idleReadsMemory_ = false;
            } else if (limit == Clock::kNever) {
                idle = true;  // nothing could ever end this loop
                idleReadsMemory_ = !quiet;
            } else if (fastForward_ && period > 0 && limit > now) {
                const Cycles skip = (limit - now) / period * period;
                now += skip;
                instructions_ += skip;
                stats_.fastForwarded += skip;
            }
        } else {
            headRegs_ = regs;
        }
    }
    headEpoch_ = epoch_;
    headMemEpoch_ = memEpoch_;
    headPending_ = exc_.highestPending();
    headCycle_ = now;
    headBlocks_ = stats_.blocks;
}

void Cpu::onBreakpoint(uint32_t addr) {
    if (skipBreak_) {
        skipBreak_ = false;
        return;
    }
    if (addr != blockAddr_) resumeAt_ = addr;
    stopInsideBlock(addr);
    stop(StopReason::Breakpoint);
}

void Cpu::stop(StopReason reason) {
    if (stopReason_) return;
    stopReason_ = reason;
    if (running_) uc_emu_stop(uc_);
}

void Cpu::computeLimits() {
    limitHz_ = clock_.hclkHz();
    const auto cycleAt = [this](Picos t) {
        const Picos nowPs = clock_.picos();
        return t <= nowPs ? clock_.now() : clock_.cyclesAfter(t - nowPs);
    };
    untilCycle_ = limits_.untilCycle;
    if (limits_.untilTime) untilCycle_ = std::min(untilCycle_, cycleAt(*limits_.untilTime));
    guardCycle_ = limits_.maxTime ? cycleAt(runStartPicos_ + *limits_.maxTime) : Clock::kNever;
    stopCycle_ = std::min(untilCycle_, guardCycle_);
}

}  // namespace vboard
