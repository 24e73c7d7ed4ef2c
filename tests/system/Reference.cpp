/*
 * Stores a demo run as three text files (screen, link frames, figures), reads them back, and turns
 * a finished board run into the same structure. Loading cuts the link and figures files into
 * numbered records and parses them strictly, so a message can point at the bad line. Saving writes
 * the layout that loading expects, so a change to one side needs the same change in the other. One
 * table of figures drives parsing, writing and comparing. A new run passes through take, bytesOf
 * and figuresOf before a caller saves it.
 */
#include "Reference.h"

#include <fmt/core.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "record/LinkLog.h"

namespace reference {

namespace {

std::string pathOf(const std::string& dir, const char* file) { return (std::filesystem::path(dir) / file).string(); }

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error(path + ": cannot be read (make golden writes it)");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the whole file. A failed open is caught by the same check, because inserting into a
// failed stream leaves it failed.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    if (!out) throw std::runtime_error(path + ": cannot be written");
}

// The lines of `text` that hold something, with their numbers: no comments, no blank lines.
std::vector<std::pair<int, std::string>> records(const std::string& text) {
    std::vector<std::pair<int, std::string>> out;
    std::istringstream in(text);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        // Counted before the skip below, so comments and blank lines keep their place in the
        // numbering and an error shows the line an editor shows.
        ++number;
        // Only a '#' in the first column marks a comment. A line of spaces alone is not empty, so
        // it goes on to the parsers, which reject it.
        if (line.empty() || line[0] == '#') continue;
        out.emplace_back(number, line);
    }
    return out;
}

[[noreturn]] void bad(const std::string& path, int line, const std::string& what) {
    throw std::runtime_error(fmt::format("{}:{}: {}", path, line, what));
}

std::vector<Byte> loadLink(const std::string& path) {
    std::vector<Byte> link;
    for (const auto& [number, line] : records(slurp(path))) {
        std::istringstream in(line);
        Byte b;
        std::string kind, value, rest;
        // Reading a fifth word has to fail: a line with anything after its value is refused, not
        // cut short.
        const bool read = (in >> b.start >> b.end >> kind >> value) && !(in >> rest);
        // Exactly two digits after a lowercase "0x", in either case: "0x3c" passes, "0xC" and
        // "0x03C" do not. That keeps the value within one byte and the conversion below from
        // failing.
        const bool hex = value.size() == 4 && value.rfind("0x", 0) == 0 &&
                         value.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
        if (!read || (kind != "cmd" && kind != "data") || !hex || b.end < b.start)
            bad(path, number, "want START_PS END_PS cmd|data 0xVV, got \"" + line + "\"");
        b.a0 = kind == "data";
        b.value = static_cast<uint8_t>(std::stoul(value.substr(2), nullptr, 16));
        link.push_back(b);
    }
    return link;
}

// Each figure with its key in the file and what the file says about it.
struct FigureField {
    const char* key;
    const char* about;
    // Exactly one of the two member pointers is set in each row; code that walks the table tests
    // them to tell a count from a time.
    size_t Figures::*count;
    Picos Figures::*time;
};
// A row added here is parsed, saved and compared without further code, but reference files that
// lack its key then fail to load. The key of a time has to end in "_ps", since changedFigures cuts
// three characters off it.
constexpr std::array<FigureField, 7> kFields{{
    {"bytes", "frames on the link, reset to idle", &Figures::bytes, nullptr},
    {"commands", "of them with A0 low", &Figures::commands, nullptr},
    {"data", "of them with A0 high", &Figures::data, nullptr},
    {"log_entries", "entries of link.log: the frames and the RST and CS changes", &Figures::logEntries, nullptr},
    {"first_byte_ps", "start of the first frame", nullptr, &Figures::firstByte},
    {"last_byte_ps", "end of the last frame", nullptr, &Figures::lastByte},
    {"idle_ps", "where the run stops, idle", nullptr, &Figures::idle},
}};
// Kept out of the table because its value is yes or no, not a number.
constexpr const char* kShippedKey = "shipped_demo";

Figures loadFigures(const std::string& path) {
    Figures f;
    std::map<std::string, int> seen;
    for (const auto& [number, line] : records(slurp(path))) {
        std::istringstream in(line);
        std::string key, value, rest;
        if (!(in >> key >> value) || (in >> rest)) bad(path, number, "want KEY VALUE, got \"" + line + "\"");
        if (seen.count(key)) bad(path, number, key + " given twice");
        seen[key] = number;
        if (key == kShippedKey) {
            if (value != "yes" && value != "no") bad(path, number, "shipped_demo wants yes or no");
            f.shippedDemo = value == "yes";
            continue;
        }
        const auto field = std::find_if(kFields.begin(), kFields.end(), [&](const auto& x) { return key == x.key; });
        if (field == kFields.end()) bad(path, number, "no figure " + key);
        // Rejects signs too: std::stoull would accept "-1" and wrap it to a huge value.
        if (value.find_first_not_of("0123456789") != std::string::npos)
            bad(path, number, key + " wants a whole number, got " + value);
        const uint64_t v = std::stoull(value);
        // The arrow binds tighter than .*, so this picks the member of f that the row's pointer
        // names.
        if (field->count) f.*field->count = static_cast<size_t>(v);
        if (field->time) f.*field->time = v;
    }
    // Keys may come in any order, so a missing one shows only after the last line.
    for (const auto& field : kFields)
        if (!seen.count(field.key)) throw std::runtime_error(path + ": no " + field.key);
    if (!seen.count(kShippedKey)) throw std::runtime_error(path + ": no " + kShippedKey);
    return f;
}

}  // namespace

Demo load(const std::string& dir) {
    Demo d;
    const std::string screen = pathOf(dir, kScreenFile);
    try {
        d.screen = vboard::Bitmap::fromText(slurp(screen));
    } catch (const std::invalid_argument& e) {
        // Rethrown with the path, as the bitmap parser sees only the text.
        throw std::runtime_error(screen + ": " + e.what());
    }
    d.link = loadLink(pathOf(dir, kLinkFile));
    d.figures = loadFigures(pathOf(dir, kFiguresFile));
    return d;
}

void save(const Demo& demo, const std::string& dir) {
    writeFile(pathOf(dir, kScreenFile), demo.screen.text());

    std::string link =
        "# The demo's display link from reset to idle, as make golden took it: one frame a line, its\n"
        "# start and end in picoseconds of device time, cmd (A0 low) or data (A0 high), and its value.\n";
    // Padding to two digits matters: 10 is written as 0x0A, and loadLink would refuse 0xA.
    for (const Byte& b : demo.link)
        link += fmt::format("{} {} {} 0x{:02X}\n", b.start, b.end, b.a0 ? "data" : "cmd", b.value);
    writeFile(pathOf(dir, kLinkFile), link);

    const Figures& f = demo.figures;
    std::string figures = "# The demo's run from reset to idle, as make golden took it; times in picoseconds.\n";
    for (const auto& field : kFields)
        figures += fmt::format("# {}\n{} {}\n", field.about, field.key, field.count ? f.*field.count : f.*field.time);
    figures += fmt::format(
        "# yes: the run had every figure of the shipped demo, and the tests hold the reference to them\n{} {}\n",
        kShippedKey, f.shippedDemo ? "yes" : "no");
    writeFile(pathOf(dir, kFiguresFile), figures);
}

std::vector<std::string> changedFigures(const Figures& before, const Figures& after) {
    std::vector<std::string> out;
    for (const auto& field : kFields) {
        if (field.count && before.*field.count != after.*field.count)
            out.push_back(fmt::format("{} {} -> {}", field.key, before.*field.count, after.*field.count));
        // In seconds, under the key without its "_ps".
        const std::string key(field.key);
        // "first_byte_ps" is reported as "first_byte".
        if (field.time && before.*field.time != after.*field.time)
            out.push_back(fmt::format("{} {} -> {}", key.substr(0, key.size() - 3),
                                      vboard::formatSeconds(before.*field.time),
                                      vboard::formatSeconds(after.*field.time)));
    }
    if (before.shippedDemo != after.shippedDemo)
        out.push_back(fmt::format("{} {} -> {}", kShippedKey, before.shippedDemo ? "yes" : "no",
                                  after.shippedDemo ? "yes" : "no"));
    return out;
}

// Loaded at the first call. If that load throws, the static stays uninitialised and the next call
// tries again.
const Demo& committed() {
    static const Demo demo = load(REFERENCE_DIR);
    return demo;
}

// Keeps times, A0 level and value only; the clock rate, clock mode and the CS and RST levels of an
// event are not part of the reference.
std::vector<Byte> bytesOf(const vboard::RecordList<vboard::ByteEvent>& events) {
    std::vector<Byte> out;
    out.reserve(events.size());
    for (const auto& e : events) out.push_back({e.startPicos, e.endPicos, e.a0, e.value});
    return out;
}

// Expects the frames in the order sent, since the first and last give the times. Five frames with
// three data give two commands; an empty link gives zero for all five derived figures.
Figures figuresOf(const std::vector<Byte>& link, Figures base) {
    Figures f = base;
    f.bytes = link.size();
    f.data = static_cast<size_t>(std::count_if(link.begin(), link.end(), [](const Byte& b) { return b.a0; }));
    f.commands = f.bytes - f.data;
    f.firstByte = link.empty() ? 0 : link.front().start;
    f.lastByte = link.empty() ? 0 : link.back().end;
    return f;
}

// Does not look at why the run stopped, so the caller has to check for idle first.
Demo take(const vboard::Board& board, const vboard::RunOutcome& outcome) {
    Demo d;
    d.screen = board.screen();
    d.link = bytesOf(board.link().bytes());
    Figures base;
    // These two can't be derived from the frames, so they go in through base, which figuresOf
    // carries over.
    base.idle = outcome.time;
    base.logEntries = vboard::decodeLink(board.link()).size();
    d.figures = figuresOf(d.link, base);
    return d;
}

}  // namespace reference
