// An executable image for the board, read with libelf: its loadable segments and its
// symbol table. Everything that makes the file unusable on this chip is a LoadError whose
// message is one line for people ("firmware.elf: not an ELF file"). The flash files a
// build also writes (raw .bin, Intel .hex) load too, without symbols.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vboard {

class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The memory regions an image may occupy.
namespace memmap {
constexpr uint32_t kFlashBase = 0x08000000U, kFlashSize = 64U * 1024U;
constexpr uint32_t kRamBase = 0x20000000U, kRamSize = 20U * 1024U;
constexpr bool inFlash(uint64_t addr, uint64_t size) {
    return addr >= kFlashBase && addr + size <= uint64_t{kFlashBase} + kFlashSize;
}
// Flash as it also appears at 0 (boot from main flash).
constexpr bool inAlias(uint64_t addr, uint64_t size) { return addr + size <= kFlashSize; }
constexpr bool inRam(uint64_t addr, uint64_t size) {
    return addr >= kRamBase && addr + size <= uint64_t{kRamBase} + kRamSize;
}
}  // namespace memmap

struct Segment {
    uint32_t loadAddress;     // where the bytes are programmed (LMA, p_paddr)
    uint32_t runAddress;      // where the program expects them (VMA, p_vaddr)
    std::vector<uint8_t> bytes;
    uint32_t memorySize;      // >= bytes.size(); the rest is zero at run time
};

struct Symbol {
    std::string name;         // as in the file (mangled for C++)
    uint32_t address;         // Thumb bit cleared for functions
    uint32_t size;
    bool function;
    // Binding in the file: a strong global names an address before a weak alias of it.
    enum class Binding : uint8_t { Local, Global, Weak } binding = Binding::Global;
    // What a branch to it needs: the address with the Thumb bit for functions.
    uint32_t entry() const { return function ? (address | 1U) : address; }
};

class ElfImage {
public:
    // No ELF for a 64 KB chip, debug information and all, comes near this; a bigger file
    // is refused before it is read.
    static constexpr uint64_t kMaxFileSize = 64ULL << 20;

    // An ELF file, or else an Intel HEX file or a raw .bin programmed at the start of
    // flash (ImageFormats.cpp). Throws LoadError.
    static ElfImage load(const std::string& path);
    // What is odd but loadable about the image, one line each.
    const std::vector<std::string>& warnings() const { return warnings_; }

    const std::string& path() const { return path_; }
    uint32_t entry() const { return entry_; }
    const std::vector<Segment>& segments() const { return segments_; }
    // Bytes programmed into flash and bytes of RAM the image occupies (data, bss, and
    // any reserved room such as heap and stack).
    uint32_t flashUsed() const { return flashUsed_; }
    uint32_t ramUsed() const { return ramUsed_; }

    // By the name in the file, by the demangled name ("gotoXy(unsigned char, unsigned
    // char)") or by the demangled base name ("gotoXy"). A global wins over a local.
    std::optional<Symbol> symbol(const std::string& name) const;
    // Throws LoadError naming the symbol when it is missing.
    Symbol require(const std::string& name) const;
    const std::vector<Symbol>& symbols() const { return symbols_; }
    // The function or object whose [address, address+size) holds `addr`; of several, a
    // strong global before a weak one before a local.
    std::optional<Symbol> symbolAt(uint32_t addr) const;

private:
    // A file that is no ELF: Intel HEX, or raw bytes for flash when it is named .bin.
    static ElfImage fromFlashFile(const std::string& path, std::string_view file);

    std::string path_;
    uint32_t entry_ = 0;
    std::vector<Segment> segments_;
    std::vector<Symbol> symbols_;
    std::unordered_map<std::string, size_t> byName_;
    uint32_t flashUsed_ = 0;
    uint32_t ramUsed_ = 0;
    std::vector<std::string> warnings_;
};

}  // namespace vboard
