// Reads a built image or object file through libelf: sections with their bytes, symbols,
// load segments. Everything is copied out at load, so the file is closed afterwards.
#pragma once

#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace image {

// Where the firmware build leaves its outputs.
inline std::string outputPath(std::string_view file) { return std::string(IMAGE_DIR) + "/" + std::string(file); }

// Builds the word byte by byte, so the result depends neither on the host's byte order nor on the
// alignment of p. Each byte is widened before its shift, as p[3] << 24 in a plain int could reach
// the sign bit. Bytes 5F F8 08 F1 give 0xF108F85F. Four bytes must be readable at p.
inline uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Binary mode keeps the bytes unchanged. An empty file gives an empty vector; only a failed open
// throws.
inline std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path + " (build the firmware first)");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// size is the size in memory and bytes what the file holds, so for SHT_NOBITS size can be non-zero
// while bytes is empty.
struct Section {
    std::string name;
    uint32_t type = 0;
    uint64_t flags = 0;
    uint64_t addr = 0;
    uint64_t size = 0;
    uint64_t align = 0;
    std::vector<uint8_t> bytes;  // empty for SHT_NOBITS

    // One past the last byte, so two sections that touch have end() of the first equal to addr of
    // the second.
    uint64_t end() const { return addr + size; }
    bool allocated() const { return (flags & SHF_ALLOC) != 0; }
};

struct Symbol {
    std::string name;       // as in the symbol table
    std::string demangled;  // empty unless the name is a mangled C++ name
    // A run-time address in a linked image, but an offset into the section in a relocatable
    // object. For a Thumb function bit 0 is set.
    uint64_t value = 0;
    uint64_t size = 0;
    unsigned bind = 0;
    unsigned type = 0;
    uint16_t shndx = 0;
    std::string section;  // empty for undefined and absolute symbols

    bool defined() const { return shndx != SHN_UNDEF; }
};

// vaddr is where the segment lives at run time and paddr where it is loaded. Only the first filesz
// bytes come from the file; memsz can be larger.
struct Segment {
    uint32_t type = 0;
    uint64_t vaddr = 0;
    uint64_t paddr = 0;
    uint64_t filesz = 0;
    uint64_t memsz = 0;
};

// "ns::name(args)" -> "name"; "" for anything that is not a function name.
inline std::string functionBaseName(std::string demangled) {
    // The parenthesis in "(anonymous namespace)" would be taken for the start of the argument
    // list, so it is rewritten first. "(anonymous namespace)::f(int)" becomes "anonymous::f(int)"
    // and then "f". The replacement does not contain the searched text, so the loop ends.
    static constexpr std::string_view anonymous = "(anonymous namespace)";
    for (auto pos = demangled.find(anonymous); pos != std::string::npos; pos = demangled.find(anonymous))
        demangled.replace(pos, anonymous.size(), "anonymous");
    const auto paren = demangled.find('(');
    if (paren == std::string::npos || paren == 0) return {};
    std::string head = demangled.substr(0, paren);
    // Only the part before the arguments is searched, so a qualified argument type does no harm:
    // "a::f(b::T)" gives "f".
    if (const auto colons = head.rfind("::"); colons != std::string::npos) head = head.substr(colons + 2);
    return head;
}

inline std::string demangle(const std::string& name) {
    // The demangler also accepts bare type codes, turning "i" into "int", so a plain C name must
    // not reach it.
    if (name.rfind("_Z", 0) != 0) return {};
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : std::string();
}

class ElfImage {
public:
    explicit ElfImage(const std::string& path) : path_(path) {
        // libelf needs this version handshake before its other calls; elf_begin fails without it.
        if (elf_version(EV_CURRENT) == EV_NONE) throw std::runtime_error("libelf too old");
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) throw std::runtime_error("cannot open " + path + " (build the firmware first)");
        Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
        try {
            // load() also checks for a null elf, so a failed elf_begin goes through the same
            // clean-up as a bad file. The destructor does not run when a constructor throws, so
            // the handle and descriptor are released by hand on both paths.
            load(elf);
        } catch (...) {
            elf_end(elf);
            close(fd);
            throw;
        }
        elf_end(elf);
        close(fd);
    }

    const std::string& path() const { return path_; }
    uint16_t fileType() const { return type_; }
    uint16_t machine() const { return machine_; }
    uint64_t entry() const { return entry_; }
    const std::vector<Section>& sections() const { return sections_; }
    const std::vector<Symbol>& symbols() const { return symbols_; }
    const std::vector<Segment>& segments() const { return segments_; }

    // Returns the first match or null. The pointer refers into this image and must not outlive it.
    const Section* section(std::string_view name) const {
        for (const auto& s : sections_)
            if (s.name == name) return &s;
        return nullptr;
    }

    // Every symbol called `name`: the plain name, or a C++ function whose demangled name
    // is `name(...)` in any namespace.
    std::vector<const Symbol*> symbolsNamed(std::string_view name) const {
        // Undefined and local symbols are included, in table order, so an empty result means the
        // name does not occur in any form.
        std::vector<const Symbol*> found;
        for (const auto& s : symbols_)
            if (s.name == name || (!s.demangled.empty() && functionBaseName(s.demangled) == name)) found.push_back(&s);
        return found;
    }

    // The defined symbol called `name`, a global or weak one before a local one.
    const Symbol* symbol(std::string_view name) const {
        const Symbol* first = nullptr;
        for (const Symbol* s : symbolsNamed(name)) {
            if (!s->defined()) continue;
            // Weak counts as non-local here, so the first global or weak definition wins. A local
            // one is returned only when the whole list has no other.
            if (s->bind != STB_LOCAL) return s;
            if (first == nullptr) first = s;
        }
        return first;
    }

    // Value of a symbol that must exist; throws otherwise, naming it.
    uint64_t address(std::string_view name) const {
        // A symbol that is only referenced counts as missing too, because symbol() skips undefined
        // ones.
        const Symbol* s = symbol(name);
        if (s == nullptr) throw std::runtime_error(std::string(name) + " not in " + path_);
        return s->value;
    }

    // The section whose run-time addresses hold `addr` (allocated sections only).
    const Section* sectionAt(uint64_t addr) const {
        for (const auto& s : sections_)
            if (s.allocated() && s.size != 0 && addr >= s.addr && addr < s.end()) return &s;
        return nullptr;
    }

    // Initial bytes at a run-time address, from the section contents in the file.
    std::vector<uint8_t> read(uint64_t addr, size_t size) const {
        const Section* s = sectionAt(addr);
        // Zeroed sections such as .bss have an address range but no bytes, so reading them throws.
        // A range that runs over the section's end throws as well, even if another section follows
        // directly.
        if (s == nullptr || s->bytes.empty() || addr + size > s->end())
            throw std::runtime_error("no file contents at 0x" + hex(addr) + " in " + path_);
        const auto offset = static_cast<size_t>(addr - s->addr);
        return {s->bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                s->bytes.begin() + static_cast<std::ptrdiff_t>(offset + size)};
    }

    // The temporary vector lives until the full expression ends, so its data() is still valid
    // inside le32.
    uint32_t word(uint64_t addr) const { return le32(read(addr, 4).data()); }

    // Load address of a section: where its bytes sit in the flash image.
    std::optional<uint64_t> loadAddress(const Section& s) const {
        // The whole section must lie in the part of the segment that the file fills, so a
        // non-empty .bss behind .data gives nullopt. With vaddr 0x20000000 and paddr 0x08001000, a
        // section at 0x20000004 loads at 0x08001004.
        for (const auto& seg : segments_)
            if (seg.type == PT_LOAD && seg.filesz != 0 && s.addr >= seg.vaddr && s.end() <= seg.vaddr + seg.filesz)
                return seg.paddr + (s.addr - seg.vaddr);
        return std::nullopt;
    }

    static std::string hex(uint64_t v) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
        return buf;
    }

private:
    void load(Elf* elf) {
        if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) throw std::runtime_error(path_ + " is not an ELF file");
        GElf_Ehdr ehdr;
        if (gelf_getehdr(elf, &ehdr) == nullptr) throw std::runtime_error(path_ + ": no ELF header");
        type_ = ehdr.e_type;
        machine_ = ehdr.e_machine;
        entry_ = ehdr.e_entry;

        size_t shstrndx = 0;
        if (elf_getshdrstrndx(elf, &shstrndx) != 0) throw std::runtime_error(path_ + ": no section names");
        // Symbol tables wait until all sections are read, because a symbol's section name is
        // looked up in sections_ and may belong to a later section.
        std::vector<std::pair<Elf_Scn*, GElf_Shdr>> symtabs;
        for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
            GElf_Shdr shdr;
            gelf_getshdr(scn, &shdr);
            Section s;
            const char* name = elf_strptr(elf, shstrndx, shdr.sh_name);
            s.name = name != nullptr ? name : "";
            s.type = shdr.sh_type;
            s.flags = shdr.sh_flags;
            s.addr = shdr.sh_addr;
            s.size = shdr.sh_size;
            s.align = shdr.sh_addralign;
            if (shdr.sh_type != SHT_NOBITS) {
                if (Elf_Data* data = elf_getdata(scn, nullptr); data != nullptr && data->d_buf != nullptr) {
                    const auto* p = static_cast<const uint8_t*>(data->d_buf);
                    s.bytes.assign(p, p + data->d_size);
                }
            }
            if (shdr.sh_type == SHT_SYMTAB) symtabs.emplace_back(scn, shdr);
            // Sections without a name or bytes are stored too. Skipping one would shift the
            // positions that the symbol lookup below depends on.
            sections_.push_back(std::move(s));
        }

        for (auto& [scn, shdr] : symtabs) {
            Elf_Data* data = elf_getdata(scn, nullptr);
            // An entry size of zero yields no symbols instead of a division by zero. Entry 0 is
            // the reserved null symbol, so the loop starts at 1.
            const size_t count = shdr.sh_entsize != 0 ? shdr.sh_size / shdr.sh_entsize : 0;
            for (size_t i = 1; i < count; ++i) {
                GElf_Sym sym;
                if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
                // The sh_link of a symbol table is the index of its string table.
                const char* name = elf_strptr(elf, shdr.sh_link, sym.st_name);
                if (name == nullptr || *name == '\0') continue;
                Symbol s;
                s.name = name;
                s.demangled = demangle(s.name);
                s.value = sym.st_value;
                s.size = sym.st_size;
                // st_info packs the binding in its upper four bits and the type in the lower four:
                // 0x12 is STB_GLOBAL and STT_FUNC.
                s.bind = GELF_ST_BIND(sym.st_info);
                s.type = GELF_ST_TYPE(sym.st_info);
                s.shndx = sym.st_shndx;
                // Section indices count from 1 in the file; sections_ skips the null one.
                if (sym.st_shndx != SHN_UNDEF && sym.st_shndx < SHN_LORESERVE && sym.st_shndx <= sections_.size())
                    s.section = sections_[sym.st_shndx - 1].name;
                symbols_.push_back(std::move(s));
            }
        }

        // Stays 0 for a file without program headers, such as a relocatable object; segments_ is
        // then empty and loadAddress finds nothing.
        size_t phnum = 0;
        elf_getphdrnum(elf, &phnum);
        for (size_t i = 0; i < phnum; ++i) {
            GElf_Phdr phdr;
            if (gelf_getphdr(elf, static_cast<int>(i), &phdr) == nullptr) continue;
            // The values are matched by position, so their order must follow the fields of
            // Segment.
            segments_.push_back({phdr.p_type, phdr.p_vaddr, phdr.p_paddr, phdr.p_filesz, phdr.p_memsz});
        }
    }

    std::string path_;
    uint16_t type_ = 0;
    uint16_t machine_ = 0;
    uint64_t entry_ = 0;
    std::vector<Section> sections_;
    std::vector<Symbol> symbols_;
    std::vector<Segment> segments_;
};

}  // namespace image
