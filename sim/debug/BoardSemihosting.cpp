#include "debug/BoardSemihosting.h"

#include <initializer_list>
#include <iostream>

namespace vboard::debug {

BoardSemihosting::BoardSemihosting(bool enabled, std::ostream* terminal, std::istream* input,
                                   std::filesystem::path log)
    : enabled_(false), terminal_(terminal), input_(input), logPath_(std::move(log)) {
    setEnabled(enabled);
}

BoardSemihosting::~BoardSemihosting() = default;

void BoardSemihosting::setEnabled(bool on) {
    enabled_ = on;
    if (on && !console_ && !logPath_.empty()) console_ = std::make_unique<ConsoleLog>(terminal_, logPath_.string());
}

void BoardSemihosting::attach(Board& board) {
    board_ = &board;
    board.machine().cpu().semihost = [this](Cpu&) { return call(); };
    exit_.reset();
    semihosting_.restart();
}

// False: semihosting is off, and the BKPT is a breakpoint (or a fault without a debugger).
bool BoardSemihosting::call() {
    if (!enabled_) return false;
    Machine& m = board_->machine();
    const Semihosting::Result r = semihosting_.call(m.reg(Reg::R0), m.reg(Reg::R1));
    if (r.exit) {
        if (!exit_) exit_ = r.exit;
        m.cpu().requestStop();
        return true;
    }
    m.setReg(Reg::R0, r.r0);
    return true;
}

bool BoardSemihosting::readMemory(uint32_t addr, std::span<uint8_t> out) { return board_->machine().readMemory(addr, out); }

bool BoardSemihosting::writeMemory(uint32_t addr, std::span<const uint8_t> data) {
    if (!memmap::inRam(addr, data.size())) return false;
    board_->machine().writeMemory(addr, std::vector<uint8_t>(data.begin(), data.end()));
    return true;
}

void BoardSemihosting::consoleOut(std::string_view text) {
    if (console_)
        console_->write(text, deviceTime());
    else if (terminal_)
        *terminal_ << text << std::flush;
}

std::optional<uint8_t> BoardSemihosting::consoleIn() {
    std::istream& in = input_ ? *input_ : std::cin;
    const int c = in.get();
    if (c == std::char_traits<char>::eof()) return std::nullopt;
    return static_cast<uint8_t>(c);
}

Picos BoardSemihosting::deviceTime() { return board_->clock().picos(); }

// From the link map's symbols where the image has them: the heap from the end of the
// static data, the stack from its top down, the two apart by the stack's reserved room;
// otherwise the whole RAM past the static data.
HeapInfo BoardSemihosting::heapInfo() {
    const Machine& m = board_->machine();
    const auto first = [&m](std::initializer_list<const char*> names) -> std::optional<uint32_t> {
        for (const char* n : names)
            if (const auto s = m.findSymbol(n)) return s->address;
        return std::nullopt;
    };
    HeapInfo h{};
    h.heapBase = first({"end", "_end", "__end__", "_ebss", "__bss_end__"}).value_or(memmap::kRamBase);
    h.stackBase = first({"_estack", "__stack", "__StackTop"}).value_or(memmap::kRamBase + memmap::kRamSize);
    const std::optional<uint32_t> room = first({"_Min_Stack_Size", "__stack_size__", "__STACK_SIZE"});
    if (room && h.stackBase > h.heapBase && *room <= h.stackBase - h.heapBase) {
        h.stackLimit = h.heapLimit = h.stackBase - *room;
    } else {
        h.stackLimit = h.heapBase;
        h.heapLimit = h.stackBase;
    }
    return h;
}

}  // namespace vboard::debug
