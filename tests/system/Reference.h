// The demo's reference: what build/firmware.elf showed and sent from reset to idle when
// `make golden` last took it. The screen, every byte on the link with its device time and
// A0 level, and the run's figures, in tests/system/data. The tests hold the image's run
// to it; a user who changes the demo takes the new run as the reference with make golden.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Board.h"

namespace reference {

using vboard::Picos;

// One frame on the link.
struct Byte {
    Picos start = 0;
    Picos end = 0;
    bool a0 = false;
    uint8_t value = 0;
    bool operator==(const Byte&) const = default;
};

struct Figures {
    size_t bytes = 0;
    size_t commands = 0;
    size_t data = 0;
    // Entries of link.log and of the report's log: the bytes and the RST and CS changes.
    size_t logEntries = 0;
    Picos firstByte = 0;  // start of the first frame
    Picos lastByte = 0;   // end of the last
    Picos idle = 0;       // where the run stopped, idle
    // Whether the run had every figure of the shipped demo when it was taken: the tests
    // then hold the reference to them, and otherwise only name what differs.
    bool shippedDemo = false;
    bool operator==(const Figures&) const = default;
};

struct Demo {
    vboard::Bitmap screen;
    std::vector<Byte> link;
    Figures figures;
};

// The files in a reference folder.
constexpr const char* kScreenFile = "demo_screen.txt";
constexpr const char* kLinkFile = "demo_link.txt";
constexpr const char* kFiguresFile = "demo_figures.txt";

// Throws std::runtime_error naming the file and line that is not as save() writes it.
Demo load(const std::string& dir);
void save(const Demo& demo, const std::string& dir);

// The committed reference (REFERENCE_DIR), loaded once.
const Demo& committed();

// The run of `board` that ended idle in `outcome`; shippedDemo is left false.
Demo take(const vboard::Board& board, const vboard::RunOutcome& outcome);

std::vector<Byte> bytesOf(const vboard::RecordList<vboard::ByteEvent>& events);
// The counts and times that the stream alone gives (idle, logEntries and shippedDemo kept
// from `base`).
Figures figuresOf(const std::vector<Byte>& link, Figures base = {});

// Each figure that differs, for people: "bytes 1433 -> 1487", "idle 5.726334 s -> 5.942333 s".
std::vector<std::string> changedFigures(const Figures& before, const Figures& after);

// Index of the first element that differs, or nullopt when both are the same.
template <class T>
std::optional<size_t> firstDifference(const std::vector<T>& expected, const std::vector<T>& actual) {
    const size_t n = std::min(expected.size(), actual.size());
    for (size_t i = 0; i < n; ++i)
        if (!(expected[i] == actual[i])) return i;
    if (expected.size() != actual.size()) return n;
    return std::nullopt;
}

}  // namespace reference
