/*
 * Stamps each warning with device time and the PC, keeps it and passes it to the sink, while
 * counting by kind goes on past the cap; the rest turns times and outside text into printable
 * strings.
 */
#include "core/Diagnostics.h"

#include <fmt/format.h>

#include <cstdio>

namespace vboard {

void Diagnostics::warn(std::string kind, std::string message) {
    if (quiet_ > 0) return;
    ++total_;
    ++counts_[kind];
    if (list_.size() > kKept) return;
    // The warning that reaches the cap is stored as this notice instead, so the list ends at kKept
    // + 1 entries; counts_ already holds it under its own kind.
    if (list_.size() == kKept) {
        kind = "diagnostics-full";
        message = fmt::format("more than {} warnings: the rest are counted in the summary, not shown", kKept);
    }
    list_.push_back(Diagnostic{std::move(kind), std::move(message), clock_.picos(), pc_ ? pc_() : 0});
    if (sink_) sink_(list_.back());
}

size_t Diagnostics::count(const std::string& kind) const {
    const auto it = counts_.find(kind);
    return it == counts_.end() ? 0 : it->second;
}

void Diagnostics::clear() {
    list_.clear();
    counts_.clear();
    total_ = 0;
}

std::string formatTime(Picos t) {
    char buf[48];
    // Cut, not rounded, to nanoseconds: 12345678900 ps gives 12 and 345678, shown as 12.345678 ms.
    std::snprintf(buf, sizeof buf, "%llu.%06llu ms", static_cast<unsigned long long>(t / 1000000000ULL),
                  static_cast<unsigned long long>((t / 1000ULL) % 1000000ULL));
    return buf;
}

std::string formatSeconds(Picos t) { return fmt::format("{:.6f} s", static_cast<double>(t) / kPicosPerSecond); }

std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\\')
            out += "\\\\";  // so that an escape shown is never one typed
        else if (b < 0x20 || b == 0x7F)
            out += fmt::format("\\x{:02X}", b);
        else
            out += c;
    }
    return out;
}

}  // namespace vboard
