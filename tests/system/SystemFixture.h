// Shared set-up of the tests that run the real images on the virtual board.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Board.h"

namespace systest {

using vboard::Picos;
constexpr Picos kUs = vboard::kPicosPerMicrosecond;
constexpr Picos kMs = vboard::kPicosPerMillisecond;
constexpr Picos kSecond = vboard::kPicosPerSecond;

// build/firmware.elf, build/firmware-test.elf and the other outputs of the firmware build.
inline std::string imagePath(const std::string& name) { return std::string(IMAGE_DIR) + "/" + name; }

// A board with `image` loaded and reset, ready to run from the reset vector.
inline std::unique_ptr<vboard::Board> boot(vboard::BoardSettings settings = {},
                                           const std::string& image = "firmware.elf") {
    auto board = std::make_unique<vboard::Board>(std::move(settings));
    board->load(imagePath(image));
    return board;
}

// The demo from reset to idle on the default board, run once per test program and
// shared by every test that only looks at it. Don't run it further.
inline vboard::Board& demo() {
    static std::unique_ptr<vboard::Board> board = [] {
        auto b = boot();
        const auto outcome = b->run();
        if (outcome.stop != vboard::Stop::Idle)
            throw std::runtime_error(std::string("the demo did not idle: ") + vboard::toString(outcome.stop) + " " +
                                     outcome.what);
        return b;
    }();
    return *board;
}

}  // namespace systest
