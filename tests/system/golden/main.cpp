// golden IMAGE DIR [--report FILE]: runs IMAGE from reset to idle on the default board and
// takes the run as the demo's reference in DIR (the screen, the link stream with its times
// and A0 levels, the figures), after showing how it differs from the reference there
// before; with --report, what it shows also goes into FILE.
// Exit status 0 when written, 1 when the run does not idle or a file cannot be written.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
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
// after) and '-' (lit only before), cut to the rows and columns where they are.
std::string screens(const Bitmap& before, const Bitmap& after) {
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
    if (differ == 0) return "screen: the same\n";
    std::string out = fmt::format("screen: {} pixels differ; before and after:\n", differ);
    const auto left = linesOf(vboard::renderTerminal(before)), right = linesOf(vboard::renderTerminal(after));
    for (size_t i = 0; i < left.size() && i < right.size(); ++i) out += left[i] + "  " + right[i] + "\n";
    out += fmt::format("'+' lit only after, '-' only before; rows {}-{}, columns {}-{}:\n", y0, y1, x0, x1);
    const auto diff = linesOf(vboard::diffText(before, after));
    for (int y = y0; y <= y1; ++y)
        out += fmt::format("{:2} {}\n", y, diff[static_cast<size_t>(y)].substr(static_cast<size_t>(x0),
                                                                               static_cast<size_t>(x1 - x0 + 1)));
    return out;
}

std::string link(const std::vector<reference::Byte>& before, const std::vector<reference::Byte>& after) {
    const size_t common = std::min(before.size(), after.size());
    size_t frames = 0, times = 0;
    for (size_t i = 0; i < common; ++i) {
        if (before[i].value != after[i].value || before[i].a0 != after[i].a0)
            ++frames;
        else if (before[i] != after[i])
            ++times;
    }
    if (frames == 0 && times == 0 && before.size() == after.size())
        return fmt::format("link: the same {} bytes\n", after.size());
    const std::string first =
        frames + times == 0
            ? fmt::format("the first {} the same", common)
            : fmt::format("of the first {}, {} differ in value or A0 level and {} more only in time", common, frames,
                          times);
    return fmt::format("link: {} bytes, {} before; {}\n", after.size(), before.size(), first);
}

// What the run does to the reference in `dir`, for people; nullopt when it does not idle.
std::optional<std::string> take(const std::string& image, const std::string& dir) {
    vboard::Board board;
    board.load(image);
    const auto outcome = board.run();
    if (outcome.stop != vboard::Stop::Idle) {
        std::fprintf(stderr, "golden: %s did not idle (%s at %s: %s); the reference is kept\n", image.c_str(),
                     vboard::toString(outcome.stop), measure::show(outcome.time).c_str(), outcome.what.c_str());
        return std::nullopt;
    }
    reference::Demo now = reference::take(board, outcome);
    const auto departures = measure::departuresFromShippedDemo(now, board);
    now.figures.shippedDemo = departures.empty();

    std::string out = fmt::format("golden: the reference in {} from {}, idle at {}\n", dir, image,
                                  measure::show(outcome.time));
    try {
        const reference::Demo before = reference::load(dir);
        const auto changes = reference::changedFigures(before.figures, now.figures);
        out += screens(before.screen, now.screen) + link(before.link, now.link) +
               fmt::format("figures: {}\n", changes.empty() ? "the same" : fmt::format("{}", fmt::join(changes, ", ")));
    } catch (const std::exception& e) {
        out += fmt::format("no reference to compare with: {}\n", e.what());
    }
    if (!departures.empty())
        out += fmt::format(
            "The shipped demo's figures this run no longer has (Reference.IsTheShippedDemo names them and is "
            "skipped):\n  {}\n",
            fmt::join(departures, "\n  "));
    reference::save(now, dir);
    return out + fmt::format("wrote {}, {} and {}\n", reference::kScreenFile, reference::kLinkFile,
                             reference::kFiguresFile);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Takes the demo's run as the tests' reference"};
    std::string image, dir, report;
    app.add_option("image", image, "the firmware image")->required()->check(CLI::ExistingFile);
    app.add_option("dir", dir, "the reference's folder")->required()->check(CLI::ExistingDirectory);
    app.add_option("--report", report, "also write what changed into this file");
    CLI11_PARSE(app, argc, argv);
    try {
        const auto out = take(image, dir);
        if (!out) return 1;
        std::fputs(out->c_str(), stdout);
        if (!report.empty()) {
            std::ofstream file(report);
            file << *out;
            if (!file) throw std::runtime_error(report + ": cannot be written");
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "golden: %s\n", e.what());
        return 1;
    }
}
