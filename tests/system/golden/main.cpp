// golden IMAGE DIR: runs IMAGE from reset to idle on the default board and takes the run
// as the demo's reference in DIR (the screen, the link stream with its times and A0
// levels, the figures), after showing how it differs from the reference there before.
// Exit status 0 when written, 1 when the run does not idle or a file cannot be written.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Board.h"
#include "Measurements.h"
#include "Reference.h"
#include "record/TerminalView.h"

namespace {

using vboard::Bitmap;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Before and after in braille side by side, then the pixels that differ as '+' (lit only
// now) and '-' (lit only before), cut to the rows and columns where they are.
void showScreens(const Bitmap& before, const Bitmap& after) {
    int x0 = Bitmap::kWidth, x1 = -1, y0 = Bitmap::kHeight, y1 = -1, differ = 0;
    for (int y = 0; y < Bitmap::kHeight; ++y)
        for (int x = 0; x < Bitmap::kWidth; ++x)
            if (before.get(x, y) != after.get(x, y)) {
                ++differ;
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
    if (differ == 0) {
        std::printf("screen: the same\n");
        return;
    }
    std::printf("screen: %d pixels differ; before and after:\n", differ);
    const auto left = linesOf(vboard::renderTerminal(before)), right = linesOf(vboard::renderTerminal(after));
    for (size_t i = 0; i < left.size() && i < right.size(); ++i) std::printf("%s  %s\n", left[i].c_str(), right[i].c_str());
    std::printf("'+' lit only after, '-' only before; rows %d-%d, columns %d-%d:\n", y0, y1, x0, x1);
    const auto diff = linesOf(vboard::diffText(before, after));
    for (int y = y0; y <= y1; ++y)
        std::printf("%2d %s\n", y, diff[static_cast<size_t>(y)].substr(static_cast<size_t>(x0), static_cast<size_t>(x1 - x0 + 1)).c_str());
}

void showLink(const std::vector<reference::Byte>& before, const std::vector<reference::Byte>& after) {
    const size_t common = std::min(before.size(), after.size());
    size_t frames = 0, times = 0;
    for (size_t i = 0; i < common; ++i) {
        if (before[i].value != after[i].value || before[i].a0 != after[i].a0)
            ++frames;
        else if (before[i] != after[i])
            ++times;
    }
    if (frames == 0 && times == 0 && before.size() == after.size()) {
        std::printf("link: the same %zu bytes\n", after.size());
        return;
    }
    std::printf("link: %zu bytes, %zu before; of the first %zu, %zu differ in value or A0 level and %zu more only in time\n",
                after.size(), before.size(), common, frames, times);
}

int take(const std::string& image, const std::string& dir) {
    vboard::Board board;
    board.load(image);
    const auto outcome = board.run();
    if (outcome.stop != vboard::Stop::Idle) {
        std::fprintf(stderr, "golden: %s did not idle (%s at %s: %s); the reference is kept\n", image.c_str(),
                     vboard::toString(outcome.stop), measure::show(outcome.time).c_str(), outcome.what.c_str());
        return 1;
    }
    reference::Demo now = reference::take(board, outcome);
    const auto departures = measure::departuresFromShippedDemo(now, board);
    now.figures.shippedDemo = departures.empty();

    std::printf("golden: the reference in %s from %s, idle at %s\n", dir.c_str(), image.c_str(),
                measure::show(outcome.time).c_str());
    std::optional<reference::Demo> before;
    try {
        before = reference::load(dir);
    } catch (const std::exception& e) {
        std::printf("no reference to compare with: %s\n", e.what());
    }
    if (before) {
        showScreens(before->screen, now.screen);
        showLink(before->link, now.link);
        const auto changes = reference::changedFigures(before->figures, now.figures);
        std::printf("figures: %s\n", changes.empty() ? "the same" : fmt::format("{}", fmt::join(changes, ", ")).c_str());
    }
    if (!departures.empty()) {
        std::printf("The shipped demo's figures this run no longer has (Reference.IsTheShippedDemo names them and is "
                    "skipped):\n");
        for (const auto& d : departures) std::printf("  %s\n", d.c_str());
    }
    reference::save(now, dir);
    std::printf("wrote %s, %s and %s\n", reference::kScreenFile, reference::kLinkFile, reference::kFiguresFile);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: golden IMAGE DIR\n");
        return 2;
    }
    try {
        return take(argv[1], argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "golden: %s\n", e.what());
        return 1;
    }
}
