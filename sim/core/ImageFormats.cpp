// The flash files a build writes beside its ELF: Intel HEX and raw binary. They carry the
// bytes of flash and nothing else: no symbols, no RAM segments.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <memory>
#include <optional>
#include <span>

#include "core/ElfImage.h"

namespace vboard {

namespace {

// Only the path is lowered before the comparison, so the suffix must be passed in lower case:
// "FW.BIN" matches ".bin".
bool endsWith(const std::string& path, std::string_view suffix) {
    if (path.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), path.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// Flash as the file programs it: which bytes it gives, and their values.
struct FlashBytes {
    // A byte the file leaves out keeps value 0 with given false, so a gap differs from a 0x00 the
    // file really programs.
    std::array<uint8_t, memmap::kFlashSize> value{};
    std::array<bool, memmap::kFlashSize> given{};

    // Runs of given bytes, as segments that load and run where they are.
    std::vector<Segment> segments() const {
        // Given bytes at offsets 0 to 3 and 8 to 9 become two segments, of 4 bytes at kFlashBase
        // and 2 bytes at kFlashBase + 8; the gap belongs to neither.
        std::vector<Segment> out;
        for (uint32_t i = 0; i < memmap::kFlashSize;) {
            if (!given[i]) {
                ++i;
                continue;
            }
            // given[i] holds here, so the run has at least one byte and i moves on; end is one
            // past its last byte.
            uint32_t end = i;
            while (end < memmap::kFlashSize && given[end]) ++end;
            Segment s{memmap::kFlashBase + i, memmap::kFlashBase + i,
                      std::vector<uint8_t>(value.begin() + i, value.begin() + end), end - i};
            out.push_back(std::move(s));
            i = end;
        }
        return out;
    }
};

// Two hexadecimal digits at `at`.
std::optional<uint8_t> hexByte(std::string_view text, size_t at) {
    if (at + 2 > text.size()) return std::nullopt;
    uint8_t v = 0;
    const char* end = text.data() + at + 2;
    const auto [stop, ec] = std::from_chars(text.data() + at, end, v, 16);
    // from_chars accepts a shorter number: for "4G" it returns 4 and stops at the G. Comparing
    // stop with end insists on both digits.
    if (ec != std::errc() || stop != end) return std::nullopt;
    return v;
}

}  // namespace

// The content decides before the name: a first non-blank character ':' selects Intel HEX whatever
// the extension, and only then does .bin select a raw image. Both ways fill the same FlashBytes,
// from which the segments, the flash use and the entry are derived. A file that cannot be used
// ends in a LoadError that starts with the path.
ElfImage ElfImage::fromFlashFile(const std::string& path, std::string_view file) {
    auto fail = [&](const std::string& why) { return LoadError(path + ": " + why); };
    const size_t first = file.find_first_not_of(" \t\r\n");
    const bool hex = first != std::string_view::npos && file[first] == ':';
    if (!hex && !endsWith(path, ".bin"))
        throw fail(endsWith(path, ".hex") ? "not an Intel HEX file (no record starts with ':')"
                                          : "not an ELF file (nor Intel HEX, nor a raw image named .bin); give the "
                                            ".elf the build wrote, e.g. build/firmware.elf");

    // The two arrays are each as long as the whole flash, so they go on the heap and not on the
    // stack.
    auto flash = std::make_unique<FlashBytes>();
    std::optional<uint32_t> entry;
    if (!hex) {
        // This must come before the copy, which writes to a fixed array and checks no bounds
        // itself.
        if (file.size() > memmap::kFlashSize)
            throw fail(fmt::format("{} bytes, more than the 64 KB of flash a raw image is programmed into",
                                   file.size()));
        std::copy(file.begin(), file.end(), flash->value.begin());
        // A raw image carries no addresses: its first byte belongs at the start of flash and the
        // rest follows without gaps. An empty file marks nothing and is refused below for having
        // no bytes.
        std::fill_n(flash->given.begin(), file.size(), true);
    } else {
        // The upper part of the address, set by record types 02 and 04. It holds for all data
        // records until the next of these.
        uint32_t base = 0;
        bool ended = false;
        size_t lineNo = 0;
        // The end-of-file record stops the loop, so text after it is not looked at.
        for (size_t at = 0; at < file.size() && !ended;) {
            size_t eol = file.find('\n', at);
            if (eol == std::string_view::npos) eol = file.size();
            std::string_view line = file.substr(at, eol - at);
            // For a last line without a newline this lies one past the file's size, which the loop
            // condition ends on.
            at = eol + 1;
            // Blank lines are counted too, so the number in an error is the line an editor shows.
            ++lineNo;
            while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
            if (line.empty()) continue;
            const auto bad = [&](const std::string& why) { return fail(fmt::format("line {}: {}", lineNo, why)); };
            if (line[0] != ':') throw bad("not a record (a record starts with ':')");
            std::vector<uint8_t> bytes;
            // With an odd number of digits the last hexByte would reach past the line and yields
            // nothing, so that record is refused here as well.
            for (size_t k = 1; k < line.size(); k += 2) {
                const auto b = hexByte(line, k);
                if (!b) throw bad("not hexadecimal digits in pairs");
                bytes.push_back(*b);
            }
            // Besides its data a record has five bytes: count, two of offset, type and checksum.
            // ":0400000001020304F2" decodes to 9 bytes, and 4 + 5 is 9. The test for fewer than
            // five comes first because bytes[0] does not exist for a lone ':'.
            if (bytes.size() < 5 || bytes.size() != size_t{bytes[0]} + 5U) throw bad("record length does not match");
            uint8_t sum = 0;
            // The checksum byte brings the sum of the record to 0 modulo 256: in ":00000001FF",
            // 0x01 + 0xFF is 0x100, which leaves 0.
            for (const uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
            if (sum != 0) throw bad("bad checksum");
            const uint32_t offset = uint32_t{bytes[1]} << 8 | bytes[2];
            const std::span<const uint8_t> data(bytes.data() + 4, bytes[0]);
            // Multi-byte values in a record are big-endian: the data 08 00 gives 0x0800.
            const auto word = [&] {
                uint32_t v = 0;
                for (const uint8_t b : data) v = v << 8 | b;
                return v;
            };
            switch (bytes[3]) {
                case 0x00:
                    for (size_t k = 0; k < data.size(); ++k) {
                        // Formed in 64 bits, since a base of 0xFFFF0000 with offset 0xFFFF and k =
                        // 1 would wrap to 0 in 32 bits.
                        uint64_t addr = uint64_t{base} + offset + k;
                        // Data addressed through the alias is moved to flash proper, so both
                        // spellings of an address reach the same index and count as the same byte.
                        if (memmap::inAlias(addr, 1)) addr += memmap::kFlashBase;
                        if (!memmap::inFlash(addr, 1))
                            throw bad(fmt::format("data at 0x{:08X}, outside the 64 KB of flash", addr));
                        const size_t i = addr - memmap::kFlashBase;
                        // A repeated address is refused even when both values agree.
                        if (flash->given[i]) throw bad(fmt::format("0x{:08X} is given twice", addr));
                        flash->given[i] = true;
                        flash->value[i] = data[k];
                    }
                    break;
                case 0x01: ended = true; break;
                case 0x02:
                    if (data.size() != 2) throw bad("an extended segment address takes two bytes");
                    // A segment counts in units of 16 bytes: 0x1000 gives base 0x10000.
                    base = word() << 4;
                    break;
                case 0x04:
                    if (data.size() != 2) throw bad("an extended linear address takes two bytes");
                    // These are the upper 16 address bits: 0x0800 gives base 0x08000000.
                    base = word() << 16;
                    break;
                case 0x03:  // CS:IP, an x86 start address: nothing for a Cortex-M
                    break;
                case 0x05:
                    if (data.size() != 4) throw bad("a start linear address takes four bytes");
                    // Only kept for now; it becomes the entry if the file does not give the reset
                    // vector.
                    entry = word();
                    break;
                default: throw bad(fmt::format("unknown record type 0x{:02X}", bytes[3]));
            }
        }
        if (!ended) throw fail("no end-of-file record: the file is cut short");
    }

    ElfImage img;
    img.path_ = path;
    img.segments_ = flash->segments();
    if (img.segments_.empty()) throw fail("no bytes for flash");
    for (const auto& s : img.segments_) img.flashUsed_ += static_cast<uint32_t>(s.bytes.size());
    // The chip starts from the reset vector; a file's own start address only names it.
    if (flash->given[4] && flash->given[7])
        img.entry_ = flash->value[4] | flash->value[5] << 8 | flash->value[6] << 16 |
                     static_cast<uint32_t>(flash->value[7]) << 24;
    else if (entry)
        img.entry_ = *entry;
    img.warnings_.push_back(fmt::format("{}: a flash image without symbols: programmed at 0x{:08X}; bytes and "
                                        "stops name addresses only (the .elf of the same build has the names)",
                                        path, memmap::kFlashBase));
    return img;
}

}  // namespace vboard
