/*
 * Turns a firmware file into segments and a symbol index, refusing what cannot fit the chip's
 * flash and RAM. load() opens the file through ElfFile, hands what is no ELF to fromFlashFile(),
 * checks the headers, then copies the segments, and only then walks the sections, because
 * zero-filled sections are compared with the segments' bytes. Symbols go into one vector, and
 * byName_ maps several spellings of a name to an index in it. The lookups at the end read only
 * that vector and map, so they work after the file is closed.
 */
#include "core/ElfImage.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace vboard {

namespace {

// The demangler returns a malloc'd buffer, hence std::free as the deleter. A name it rejects gives
// an empty string, which load() takes to mean that there are no further keys to add.
std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : std::string();
}

// "ns::f(int, char)" -> "ns::f": the name without its parameter list.
std::string baseName(const std::string& demangled) {
    // Scanned from the end and counting nesting, so that a parameter which itself has parentheses
    // is cut whole: "f(void (*)(int))" gives "f". A trailing " const" is passed over before the
    // first ')'.
    int depth = 0;
    for (size_t i = demangled.size(); i-- > 0;) {
        if (demangled[i] == ')') ++depth;
        if (demangled[i] == '(' && --depth == 0) return demangled.substr(0, i);
    }
    return demangled;
}

// Owns the descriptor and the libelf handle for the length of load(). Failures are reported
// through `error` rather than thrown: the constructor then completes, and the destructor still
// runs and closes what was opened. Pointers from elf_rawfile() or elf_strptr() are valid only
// while this object lives.
class ElfFile {
public:
    ElfFile(const std::string& path, std::string& error) {
        // Non-blocking, so that a FIFO or a device given as the image is refused rather
        // than waited on; the size is checked before libelf reads the file.
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            error = std::strerror(errno);
            return;
        }
        struct stat st{};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            error = "not a regular file";
            return;
        }
        size_ = static_cast<uint64_t>(st.st_size);
        if (size_ == 0) {
            error = "empty file";
            return;
        }
        if (size_ > ElfImage::kMaxFileSize) {
            error = fmt::format("{} bytes, more than an image for this chip can be ({} MB at most)", size_,
                                ElfImage::kMaxFileSize >> 20);
            return;
        }
        // libelf requires this version handshake before elf_begin().
        if (elf_version(EV_CURRENT) == EV_NONE) {
            error = "libelf is unusable";
            return;
        }
        elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
        if (!elf_) error = std::string("unreadable ELF: ") + elf_errmsg(-1);
    }
    ~ElfFile() {
        // The handle goes before the descriptor it reads from; either may be unset after an early
        // return from the constructor.
        if (elf_) elf_end(elf_);
        if (fd_ >= 0) ::close(fd_);
    }
    ElfFile(const ElfFile&) = delete;
    ElfFile& operator=(const ElfFile&) = delete;

    Elf* elf() const { return elf_; }
    uint64_t size() const { return size_; }

private:
    int fd_ = -1;
    Elf* elf_ = nullptr;
    uint64_t size_ = 0;
};

std::string typeName(unsigned type) {
    switch (type) {
        case ET_REL: return "a relocatable object";
        case ET_DYN: return "a shared object";
        case ET_CORE: return "a core dump";
        default: return fmt::format("of type {}", type);
    }
}

}  // namespace

ElfImage ElfImage::load(const std::string& path) {
    // Builds the error without throwing it, so that each `throw` stays visible where it happens;
    // the path is put in front of the reason here.
    auto fail = [&](const std::string& why) { return LoadError(path + ": " + why); };

    std::string error;
    ElfFile file(path, error);
    if (!error.empty()) throw fail(error);
    Elf* e = file.elf();

    if (elf_kind(e) != ELF_K_ELF) {
        // Zeroed, so a file shorter than the magic compares unequal and is not mistaken for a
        // cut-off ELF. A file that has the magic but that libelf does not recognise as ELF is
        // reported as truncated rather than programmed as raw bytes.
        char magic[SELFMAG] = {};
        size_t rawSize = 0;
        const char* raw = elf_rawfile(e, &rawSize);
        if (raw && rawSize >= SELFMAG) std::memcpy(magic, raw, SELFMAG);
        if (std::memcmp(magic, ELFMAG, SELFMAG) == 0) throw fail("truncated ELF header");
        if (!raw) throw fail("not an ELF file");
        return fromFlashFile(path, std::string_view(raw, rawSize));
    }
    size_t identSize = 0;
    const char* ident = elf_getident(e, &identSize);
    if (!ident || identSize < EI_NIDENT) throw fail("truncated ELF header");
    // Past this check addresses, offsets and sizes come from 32-bit fields which gelf widens to 64
    // bits, so the sums of two of them below cannot wrap.
    if (ident[EI_CLASS] != ELFCLASS32)
        throw fail(ident[EI_CLASS] == ELFCLASS64 ? "a 64-bit ELF file, not a 32-bit ARM image" : "unknown ELF class");
    if (ident[EI_DATA] != ELFDATA2LSB) throw fail("a big-endian ELF file, not a little-endian ARM image");

    GElf_Ehdr eh;
    if (!gelf_getehdr(e, &eh)) throw fail("truncated ELF header");
    if (eh.e_machine != EM_ARM) throw fail(fmt::format("built for machine {}, not for ARM", eh.e_machine));
    if (eh.e_type != ET_EXEC) throw fail("not an executable but " + typeName(eh.e_type));
    if (eh.e_phoff + uint64_t{eh.e_phnum} * eh.e_phentsize > file.size() ||
        eh.e_shoff + uint64_t{eh.e_shnum} * eh.e_shentsize > file.size())
        throw fail("truncated file (its headers reach past its end)");

    size_t rawSize = 0;
    const char* raw = elf_rawfile(e, &rawSize);
    if (!raw) throw fail(std::string("unreadable ELF: ") + elf_errmsg(-1));

    ElfImage img;
    img.path_ = path;
    img.entry_ = static_cast<uint32_t>(eh.e_entry);

    size_t phnum = 0;
    if (elf_getphdrnum(e, &phnum) != 0) throw fail(std::string("bad program headers: ") + elf_errmsg(-1));
    // Highest RAM address reached by a segment. It starts at the base, so an image without RAM
    // segments uses 0 bytes; gaps below the highest end count as used.
    uint64_t ramEnd = memmap::kRamBase;
    for (size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(e, static_cast<int>(i), &ph)) throw fail("truncated program header");
        // Segments without memory are dropped here, so each kept one has a memorySize above zero,
        // which the run address comparison below relies on.
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
        if (ph.p_offset + ph.p_filesz > rawSize)
            throw fail(fmt::format("truncated file (segment {} reaches past its end)", i));
        if (ph.p_filesz > ph.p_memsz)
            throw fail(fmt::format("segment {} holds {} bytes of file data but only {} bytes of memory", i,
                                   ph.p_filesz, ph.p_memsz));
        // Linked at the flash alias at 0: the same bytes, programmed into flash.
        if (memmap::inAlias(ph.p_paddr, std::max(ph.p_filesz, uint64_t{1}))) ph.p_paddr += memmap::kFlashBase;
        const auto where = [&](uint64_t addr, uint64_t size) {
            return fmt::format("0x{:08X}..0x{:08X}", addr, addr + size);
        };
        // Tested after the alias has been moved to kFlashBase, so an image linked at 0 counts as
        // flash. The run address is left as linked, which is why both flash ranges are accepted
        // for it.
        const bool loadInFlash = memmap::inFlash(ph.p_paddr, ph.p_filesz);
        const bool loadInRam = memmap::inRam(ph.p_paddr, ph.p_filesz);
        const bool runInFlash = memmap::inFlash(ph.p_vaddr, ph.p_memsz) || memmap::inAlias(ph.p_vaddr, ph.p_memsz);
        const bool runInRam = memmap::inRam(ph.p_vaddr, ph.p_memsz);
        // Looks at the start only, to choose the message: 0x2000 bytes at 0x20004000 start in RAM
        // but end at 0x20006000, past its end at 0x20005000, so the segment is too big rather than
        // misplaced.
        const auto startsIn = [](uint64_t addr, uint32_t base, uint32_t size) {
            return addr >= base && addr < uint64_t{base} + size;
        };
        if (!runInFlash && !runInRam) {
            if (startsIn(ph.p_vaddr, memmap::kFlashBase, memmap::kFlashSize))
                throw fail(fmt::format("segment {} ({}) needs more than the 64 KB of flash", i,
                                       where(ph.p_vaddr, ph.p_memsz)));
            if (startsIn(ph.p_vaddr, memmap::kRamBase, memmap::kRamSize))
                throw fail(fmt::format("segment {} ({}) needs more than the 20 KB of RAM", i,
                                       where(ph.p_vaddr, ph.p_memsz)));
            throw fail(fmt::format("segment {} ({}) lies outside flash and RAM", i, where(ph.p_vaddr, ph.p_memsz)));
        }
        // A segment without file bytes programs nothing, so its load address may be anything.
        if (ph.p_filesz > 0 && !loadInFlash && !loadInRam) {
            if (startsIn(ph.p_paddr, memmap::kFlashBase, memmap::kFlashSize))
                throw fail(fmt::format("segment {} loads at {}, past the end of the 64 KB of flash", i,
                                       where(ph.p_paddr, ph.p_filesz)));
            throw fail(fmt::format("segment {} loads at {}, outside flash and RAM", i, where(ph.p_paddr, ph.p_filesz)));
        }
        Segment seg;
        seg.loadAddress = static_cast<uint32_t>(ph.p_paddr);
        seg.runAddress = static_cast<uint32_t>(ph.p_vaddr);
        seg.memorySize = static_cast<uint32_t>(ph.p_memsz);
        // Copied, because `raw` belongs to the libelf handle that is closed when load() returns.
        // Only the file's part is stored; the zero-filled tail shows as memorySize beyond
        // bytes.size().
        seg.bytes.assign(raw + ph.p_offset, raw + ph.p_offset + ph.p_filesz);
        // Initialised data loaded in flash and run in RAM counts in both figures.
        if (loadInFlash) img.flashUsed_ += static_cast<uint32_t>(ph.p_filesz);
        if (runInRam) ramEnd = std::max<uint64_t>(ramEnd, ph.p_vaddr + ph.p_memsz);
        img.segments_.push_back(std::move(seg));
    }
    if (img.segments_.empty()) throw fail("no loadable segment");
    // Two segments may each fit and still overlap or add up to more than the chip has.
    for (size_t a = 0; a < img.segments_.size(); ++a) {
        for (size_t b = a + 1; b < img.segments_.size(); ++b) {
            const auto& x = img.segments_[a];
            const auto& y = img.segments_[b];
            const uint64_t xEnd = uint64_t{x.loadAddress} + x.bytes.size();
            const uint64_t yEnd = uint64_t{y.loadAddress} + y.bytes.size();
            // Ranges are half-open, so a segment ending at 0x08000100 and one starting there do
            // not overlap. Empty ones are left out since their load address can fall inside
            // another's bytes without harm.
            if (!x.bytes.empty() && !y.bytes.empty() && x.loadAddress < yEnd && y.loadAddress < xEnd)
                throw fail(fmt::format("segments {} and {} overlap at 0x{:08X}", a, b,
                                       std::max(x.loadAddress, y.loadAddress)));
        }
    }
    // Nor may two share run addresses: a zero-filled segment over another's data.
    for (size_t a = 0; a < img.segments_.size(); ++a) {
        for (size_t b = a + 1; b < img.segments_.size(); ++b) {
            const auto& x = img.segments_[a];
            const auto& y = img.segments_[b];
            // Compares memorySize, not the file bytes, so the zero-filled tails take part.
            if (x.runAddress < uint64_t{y.runAddress} + y.memorySize &&
                y.runAddress < uint64_t{x.runAddress} + x.memorySize)
                throw fail(fmt::format("segments {} and {} overlap at 0x{:08X} where they run", a, b,
                                       std::max(x.runAddress, y.runAddress)));
        }
    }
    img.ramUsed_ = static_cast<uint32_t>(ramEnd - memmap::kRamBase);
    // The entry carries the Thumb bit; without it, there must be room for one 2-byte instruction.
    // A bad entry is only a warning.
    const uint32_t entry = img.entry_ & ~1U;
    if (!memmap::inFlash(entry, 2) && !memmap::inAlias(entry, 2))
        img.warnings_.push_back(fmt::format("{}: entry point 0x{:08X} is outside flash (the reset vector is what "
                                            "the chip starts from)",
                                            path, img.entry_));

    // Runs parallel to img.symbols_: the same index tells whether that symbol is non-local. Both
    // must be pushed together before add() is called.
    std::vector<bool> globals;
    size_t shstrndx = 0;
    if (elf_getshdrstrndx(e, &shstrndx) != 0) throw fail(std::string("bad section headers: ") + elf_errmsg(-1));
    for (Elf_Scn* scn = elf_nextscn(e, nullptr); scn; scn = elf_nextscn(e, scn)) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh)) throw fail("truncated section header");
        if (sh.sh_type == SHT_NOBITS && (sh.sh_flags & SHF_ALLOC) && sh.sh_size > 0) {
            // Zero-filled at start-up: it must not lie over bytes the image loads.
            for (const auto& seg : img.segments_) {
                if (seg.bytes.empty()) continue;
                // Uses the bytes loaded, not memorySize, since .bss normally lies in the tail of
                // its own segment: with 0x100 bytes at 0x20000000, a .bss starting at 0x20000100
                // passes.
                if (sh.sh_addr < uint64_t{seg.runAddress} + seg.bytes.size() && seg.runAddress < sh.sh_addr + sh.sh_size) {
                    const char* name = elf_strptr(e, shstrndx, sh.sh_name);
                    throw fail(fmt::format("section {} (0x{:08X}..0x{:08X}, zero-filled) overlaps loaded data at "
                                           "0x{:08X}",
                                           name ? name : "?", sh.sh_addr, sh.sh_addr + sh.sh_size,
                                           std::max<uint64_t>(sh.sh_addr, seg.runAddress)));
                }
            }
            continue;
        }
        if (sh.sh_type != SHT_SYMTAB) continue;
        if (sh.sh_offset + sh.sh_size > rawSize) throw fail("truncated file (symbol table reaches past its end)");
        Elf_Data* data = elf_getdata(scn, nullptr);
        // A zero entry size would divide by zero in the next step.
        if (!data || sh.sh_entsize == 0) throw fail("unreadable symbol table");
        const size_t count = sh.sh_size / sh.sh_entsize;
        for (size_t i = 0; i < count; ++i) {
            GElf_Sym s;
            if (!gelf_getsym(data, static_cast<int>(i), &s)) throw fail("unreadable symbol table");
            const unsigned type = GELF_ST_TYPE(s.st_info);
            if (type == STT_SECTION || type == STT_FILE || s.st_shndx == SHN_UNDEF) continue;
            const char* name = elf_strptr(e, sh.sh_link, s.st_name);
            // Names starting with '$' are ARM mapping symbols such as $t and $d, which mark runs
            // of code and data and would shadow real names in symbolAt().
            if (!name || !*name || name[0] == '$') continue;
            const bool function = type == STT_FUNC;
            // Functions are stored at their even address, so 0x08000101 becomes 0x08000100 and
            // address ranges match the code; Symbol::entry() puts the bit back.
            Symbol sym{name, static_cast<uint32_t>(function ? (s.st_value & ~1ULL) : s.st_value),
                       static_cast<uint32_t>(s.st_size), function};
            const unsigned bind = GELF_ST_BIND(s.st_info);
            // Weak counts as global for names, so a weak symbol also displaces a local one, but a
            // later strong one does not displace the weak.
            const bool global = bind != STB_LOCAL;
            sym.binding = bind == STB_LOCAL  ? Symbol::Binding::Local
                          : bind == STB_WEAK ? Symbol::Binding::Weak
                                             : Symbol::Binding::Global;
            const size_t index = img.symbols_.size();
            img.symbols_.push_back(sym);
            globals.push_back(global);
            // A global takes a name over from a local; otherwise the first one keeps it.
            auto add = [&](const std::string& key) {
                auto [it, inserted] = img.byName_.emplace(key, index);
                // emplace() leaves an existing entry alone and returns it. With a local at index 3
                // and a global at 7, the name moves to 7, and a second global at 9 leaves it
                // there.
                if (!inserted && global && !globals[it->second]) it->second = index;
            };
            add(sym.name);
            const std::string full = demangle(name);
            if (!full.empty()) {
                add(full);
                // Overloads share this key, so f(int) and f(char) are both under "f" and the add()
                // rule decides which is found; the full form still tells them apart.
                add(baseName(full));
            }
        }
    }
    return img;
}

std::optional<Symbol> ElfImage::symbol(const std::string& name) const {
    auto it = byName_.find(name);
    if (it == byName_.end()) return std::nullopt;
    return symbols_[it->second];
}

Symbol ElfImage::require(const std::string& name) const {
    auto s = symbol(name);
    if (!s) throw LoadError(path_ + ": no symbol named " + name);
    return *s;
}

std::optional<Symbol> ElfImage::symbolAt(uint32_t addr) const {
    // Lower is better. The strict comparison below keeps the first in file order among symbols of
    // equal rank, and symbols of size 0 cover no address, so they are skipped.
    auto rank = [](Symbol::Binding b) { return b == Symbol::Binding::Global ? 0 : b == Symbol::Binding::Weak ? 1 : 2; };
    const Symbol* best = nullptr;
    for (const auto& s : symbols_)
        if (s.size > 0 && addr >= s.address && addr < s.address + s.size && (!best || rank(s.binding) < rank(best->binding)))
            best = &s;
    return best ? std::optional<Symbol>(*best) : std::nullopt;
}

}  // namespace vboard
