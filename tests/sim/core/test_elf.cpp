// Loading images: what a good one yields, and one clear line for each kind of bad file.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "core/ElfImage.h"
#include "CoreFixture.h"
#include "TestFolder.h"

namespace vboard::test {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty vector and no error, so callers that edit headers
// need the file to exist.
std::vector<char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class ElfFiles : public TestFolder {
protected:
    // The temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before the path is handed to the loader. Writing the same name again replaces the
    // earlier file.
    std::string write(const std::string& name, const std::vector<char>& bytes) {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p.string();
    }
    // A copy of a good image with its headers edited.
    std::string patched(const std::string& name, const std::function<void(std::vector<char>&)>& edit) {
        // The edit works on a fresh copy of timer.elf, so changes made for one case do not leak
        // into the next.
        auto bytes = readFile(testImagePath("timer.elf"));
        edit(bytes);
        return write(name, bytes);
    }
    // Takes the records as text with their line ends. A record's last byte is the two's complement
    // of the sum of the others: 04+00+00+00+01+02+03+04 is 0x0E, so F2 is right and F0 is a bad
    // checksum.
    std::string hex(const std::string& name, const std::string& text) {
        return write(name, std::vector<char>(text.begin(), text.end()));
    }
    // The reference points into the vector's own bytes, so assigning through it patches the image.
    // It is invalid once the vector is resized.
    static Elf32_Ehdr& header(std::vector<char>& b) { return *reinterpret_cast<Elf32_Ehdr*>(b.data()); }
    // The scan has no end check: it relies on the image having a PT_LOAD entry, which timer.elf
    // does.
    static Elf32_Phdr& firstLoad(std::vector<char>& b) {
        auto* ph = reinterpret_cast<Elf32_Phdr*>(b.data() + header(b).e_phoff);
        while (ph->p_type != PT_LOAD) ++ph;
        return *ph;
    }
    // Goes on from the entry after the first PT_LOAD, so the image needs two of them. In timer.elf
    // the second is the data segment.
    static Elf32_Phdr& secondLoad(std::vector<char>& b) {
        auto* ph = &firstLoad(b) + 1;
        while (ph->p_type != PT_LOAD) ++ph;
        return *ph;
    }
    // Section headers hold their names as offsets into the string table section that e_shstrndx
    // selects. An unknown name throws, so a patch cannot silently change nothing.
    static Elf32_Shdr& section(std::vector<char>& b, const std::string& name) {
        auto* sh = reinterpret_cast<Elf32_Shdr*>(b.data() + header(b).e_shoff);
        const char* names = b.data() + sh[header(b).e_shstrndx].sh_offset;
        for (int i = 0; i < header(b).e_shnum; ++i)
            if (name == names + sh[i].sh_name) return sh[i];
        throw std::runtime_error("no section " + name);
    }
};

TEST(ElfImage, LoadsSegmentsAtTheirLoadAddressesAndKeepsSymbols) {
    const ElfImage img = ElfImage::load(testImagePath("timer.elf"));
    ASSERT_EQ(img.segments().size(), 2U);
    const Segment& text = img.segments()[0];
    const Segment& data = img.segments()[1];
    EXPECT_EQ(text.loadAddress, 0x08000000U);
    EXPECT_EQ(data.runAddress, 0x20000000U);
    // .data is programmed into flash right after the code and copied at start-up.
    EXPECT_EQ(data.loadAddress, text.loadAddress + text.bytes.size());
    EXPECT_GT(data.memorySize, data.bytes.size());  // .bss follows
    // Flash holds just the bytes present in the file, including the initial values of .data.
    // Zero-filled memory costs RAM but no flash, hence memorySize in the RAM figure below.
    EXPECT_EQ(img.flashUsed(), text.bytes.size() + data.bytes.size());
    EXPECT_EQ(img.ramUsed(), data.memorySize);

    const auto delay = img.symbol("delay");
    ASSERT_TRUE(delay);
    EXPECT_TRUE(delay->function);
    // The stored address has the Thumb bit removed, so it can be compared with a PC or offset into
    // the code. entry() puts the bit back for use as a branch target.
    EXPECT_EQ(delay->address & 1U, 0U);
    EXPECT_EQ(delay->entry(), delay->address | 1U);
    const auto count = img.symbol("delay_count");
    ASSERT_TRUE(count);
    EXPECT_FALSE(count->function);
    EXPECT_EQ(count->address, data.runAddress);
    // An address in the middle of a function must still resolve to it: the lookup goes by range,
    // not by exact start.
    const auto inside = img.symbolAt(delay->address + 2);
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->name, "delay");
    // Seven 16-bit instructions and two 32-bit ones: 7 x 2 + 2 x 4 = 22 bytes.
    EXPECT_EQ(delay->size, 22U);  // nine instructions, two of them 32-bit
    // The two lookups differ on an unknown name: symbol() returns an empty result, while require()
    // throws.
    EXPECT_FALSE(img.symbol("no_such_symbol"));
    EXPECT_THROW(img.require("no_such_symbol"), LoadError);
}

TEST(ElfImage, FindsCxxFunctionsByTheirPlainName) {
    const std::string firmware = std::string(IMAGE_DIR) + "/firmware.elf";
    // The firmware comes from a separate build step, so its absence skips the test and does not
    // fail it.
    if (!fs::exists(firmware)) GTEST_SKIP() << "no firmware image built yet";
    const ElfImage img = ElfImage::load(firmware);
    for (const char* name : {"main", "gotoXy", "prints", "sendCmd", "SysTick_Handler", "Reset_Handler"}) {
        const auto s = img.symbol(name);
        ASSERT_TRUE(s) << name;
        EXPECT_TRUE(s->function) << name;
    }
    const auto tick = img.symbol("uwTick");
    ASSERT_TRUE(tick);
    EXPECT_GE(tick->address, memmap::kRamBase);
}

TEST_F(ElfFiles, RefusesBadFilesWithOneClearLine) {
    struct Case {
        const char* what;
        std::function<std::string()> make;
        const char* message;
    };
    // The files are made when the loop calls make, not when the table is built. The expected text
    // is a fragment of the message. The HEX records vary one thing at a time: the length case
    // announces 5 bytes and carries 4, but its checksum F1 is right, so the length alone is wrong.
    const Case cases[] = {
        {"missing", [&] { return (dir / "missing.elf").string(); }, "No such file"},
        {"empty", [&] { return write("empty.elf", {}); }, "empty file"},
        {"text", [&] { return write("text.elf", {'h', 'e', 'l', 'l', 'o', '\n'}); }, "not an ELF file"},
        {"host program", [&] {
             // Its headers only: this test program may be larger than any image (sanitizers).
             auto b = readFile("/proc/self/exe");
             // The ELF header sits at the start and survives the cut, so the 64-bit class is what
             // gets refused, not the missing remainder.
             b.resize(4096);
             return write("host.elf", b);
         },
         "64-bit"},
        {"other machine", [&] { return patched("x86.elf", [](auto& b) { header(b).e_machine = EM_386; }); },
         "not for ARM"},
        {"big-endian", [&] { return patched("be.elf", [](auto& b) { b[EI_DATA] = ELFDATA2MSB; }); }, "big-endian"},
        {"object", [&] { return testImagePath("object.o"); }, "not an executable"},
        {"outside", [&] {
             // Both addresses move, so neither the run address nor the load address is left in a
             // valid region.
             return patched("outside.elf", [](auto& b) { firstLoad(b).p_vaddr = firstLoad(b).p_paddr = 0x30000000; });
         },
         "outside flash and RAM"},
        {"too big", [&] { return testImagePath("big.elf"); }, "more than the 64 KB of flash"},
        {"load past flash", [&] {
             // Flash ends at 0x08010000, which leaves 0x100 bytes from here. The segment starts
             // inside flash but its end does not fit.
             return patched("lma.elf", [](auto& b) { firstLoad(b).p_paddr = 0x0800FF00; });
         },
         "past the end of the 64 KB of flash"},
        {"cut in the data", [&] {
             auto b = readFile(testImagePath("timer.elf"));
             // A third of the file still holds the complete ELF header, so the loader gets past it
             // and must notice that later contents are gone.
             b.resize(b.size() / 3);
             return write("cut.elf", b);
         },
         "truncated"},
        {"cut in the header", [&] {
             auto b = readFile(testImagePath("timer.elf"));
             // An Elf32_Ehdr is 52 bytes. With 30 the magic and the class are still readable, so
             // the file is recognised as ELF and then found too short.
             b.resize(30);
             return write("header.elf", b);
         },
         "truncated"},
        {"file data beyond the memory size", [&] {
             // One byte less than the file data is the smallest violation of the rule that p_memsz
             // is at least p_filesz.
             return patched("filesz.elf", [](auto& b) { secondLoad(b).p_memsz = secondLoad(b).p_filesz - 1; });
         },
         "bytes of file data but only"},
        {"zero-filled section over .data", [&] {
             // Just the section header changes and the program headers stay valid, so the refusal
             // has to come from a check of the sections.
             return patched("bss.elf", [](auto& b) { section(b, ".bss").sh_addr = section(b, ".data").sh_addr; });
         },
         "section .bss"},
        {"zero-filled segment over another", [&] {
             // The load addresses stay apart, so the clash is in the run addresses alone.
             return patched("nobits.elf", [](auto& b) {
                 // The data segment's run addresses moved onto the code's.
                 secondLoad(b).p_vaddr = firstLoad(b).p_vaddr;
             });
         },
         "overlap"},
        {"FIFO", [&] {
             // Opening a FIFO for reading blocks until a writer appears, so a loader that opened
             // it before checking the file type would hang here.
             const fs::path p = dir / "fifo.elf";
             ::mkfifo(p.c_str(), 0600);
             return p.string();
         },
         "not a regular file"},
        {"8 GB file", [&] {
             const fs::path p = dir / "huge.elf";
             std::ofstream(p).put('\x7f');
             // The ULL suffix matters: 8 << 30 is 2^33 and does not fit an int. The size is also
             // beyond 32 bits, so a narrowed size would read as 0.
             fs::resize_file(p, 8ULL << 30);  // sparse: no disk used
             return p.string();
         },
         "more than an image for this chip can be"},
        {"folder", [&] { return dir.string(); }, "not a regular file"},
        {"text named .hex", [&] { return write("text.hex", {'h', 'i', '\n'}); }, "not an Intel HEX file"},
        {"hex: bad checksum", [&] { return hex("sum.hex", ":0400000001020304F0\n:00000001FF\n"); }, "line 1: bad checksum"},
        {"hex: odd digits", [&] { return hex("odd.hex", ":0400000001020304F\n"); }, "line 1: not hexadecimal"},
        {"hex: length", [&] { return hex("len.hex", ":0500000001020304F1\n"); }, "length does not match"},
        {"hex: no end", [&] { return hex("cut.hex", ":0400000001020304F2\n"); }, "no end-of-file record"},
        {"hex: outside flash", [&] {
             return hex("ram.hex", ":020000042000DA\n:0400000001020304F2\n:00000001FF\n");
         },
         "line 2: data at 0x20000000, outside the 64 KB of flash"},
        {"hex: twice", [&] { return hex("twice.hex", ":0400000001020304F2\n:0100020005F8\n:00000001FF\n"); },
         "line 2: 0x08000002 is given twice"},
        {"hex: unknown record", [&] { return hex("type.hex", ":00000007F9\n"); }, "unknown record type 0x07"},
        {"hex: no data", [&] { return hex("empty.hex", ":00000001FF\n"); }, "no bytes for flash"},
        {"bin past flash", [&] { return write("big.bin", std::vector<char>(memmap::kFlashSize + 1, 0)); },
         "more than the 64 KB of flash"},
    };
    for (const auto& c : cases) {
        // Made outside the try block, and kept because the message has to begin with this path.
        const std::string path = c.make();
        try {
            ElfImage::load(path);
            // Reached when the load returns normally. An exception of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << c.what << ": loaded";
        } catch (const LoadError& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find(c.message), std::string::npos) << c.what << ": " << msg;
            // Searching backwards from position 0 can match at the very start and nowhere else,
            // which makes this a starts-with test.
            EXPECT_EQ(msg.rfind(path, 0), 0U) << c.what << ": the message starts with the file: " << msg;
            EXPECT_EQ(msg.find('\n'), std::string::npos) << c.what << ": one line: " << msg;
        }
    }
}

TEST_F(ElfFiles, LoadsAnImageLinkedAtTheFlashAliasIntoFlash) {
    // Moves the code segment from 0x08000000 down to 0, the address at which the same flash is
    // also visible. The data segment keeps its flash load address, so total flash use must stay
    // the same.
    const std::string path = patched("alias.elf", [](auto& b) {
        firstLoad(b).p_vaddr -= memmap::kFlashBase;
        firstLoad(b).p_paddr -= memmap::kFlashBase;
    });
    const ElfImage img = ElfImage::load(path);
    const Segment& text = img.segments().front();
    // The run address stays as linked, while the load address is translated back to the real flash
    // base.
    EXPECT_EQ(text.runAddress, 0U);
    EXPECT_EQ(text.loadAddress, memmap::kFlashBase);
    // The streamed part is evaluated on failure alone, when the list has an element for front() to
    // return.
    EXPECT_TRUE(img.warnings().empty()) << img.warnings().front();
    const ElfImage plain = ElfImage::load(testImagePath("timer.elf"));
    EXPECT_EQ(img.flashUsed(), plain.flashUsed());
    EXPECT_EQ(text.bytes, plain.segments().front().bytes);
}

// The build's .bin and .hex program the same flash as its ELF, and start where it does.
TEST(ElfImage, LoadsTheBuildsBinAndHexAsTheFlashOfItsElf) {
    const std::string firmware = std::string(IMAGE_DIR) + "/firmware";
    if (!fs::exists(firmware + ".elf")) GTEST_SKIP() << "no firmware image built yet";
    const ElfImage elf = ElfImage::load(firmware + ".elf");
    // Lays the segments out as a flash picture. Gaps stay 0xFF like erased flash, here and in the
    // picture built from the raw files, so the comparison does not depend on how the bytes are
    // split into segments.
    std::vector<uint8_t> flash;
    for (const Segment& s : elf.segments()) {
        // A segment without file bytes programs nothing, and its load address need not lie in
        // flash, where the subtraction below would wrap around.
        if (s.bytes.empty()) continue;
        const size_t at = s.loadAddress - memmap::kFlashBase;
        if (flash.size() < at + s.bytes.size()) flash.resize(at + s.bytes.size(), 0xFF);
        std::copy(s.bytes.begin(), s.bytes.end(), flash.begin() + static_cast<std::ptrdiff_t>(at));
    }
    for (const char* suffix : {".bin", ".hex"}) {
        const ElfImage raw = ElfImage::load(firmware + suffix);
        std::vector<uint8_t> programmed;
        for (const Segment& s : raw.segments()) {
            // A raw file has no separate run addresses, so both must be the flash address.
            EXPECT_EQ(s.runAddress, s.loadAddress) << suffix;
            const size_t at = s.loadAddress - memmap::kFlashBase;
            if (programmed.size() < at + s.bytes.size()) programmed.resize(at + s.bytes.size(), 0xFF);
            std::copy(s.bytes.begin(), s.bytes.end(), programmed.begin() + static_cast<std::ptrdiff_t>(at));
        }
        EXPECT_EQ(programmed, flash) << suffix;
        EXPECT_EQ(raw.flashUsed(), elf.flashUsed()) << suffix;
        // Bit 0 is masked on both sides, so the comparison holds whether or not an entry carries
        // the Thumb bit.
        EXPECT_EQ(raw.entry() & ~1U, elf.entry() & ~1U) << suffix;
        EXPECT_TRUE(raw.symbols().empty()) << suffix;
        ASSERT_EQ(raw.warnings().size(), 1U) << suffix;
        EXPECT_NE(raw.warnings()[0].find("without symbols"), std::string::npos) << raw.warnings()[0];
    }
}

TEST_F(ElfFiles, WarnsOfAnEntryPointOutsideFlash) {
    struct Case {
        uint32_t entry;
        bool warned;
    };
    // The cases sit on the edges of the 64 KB: 0x0800FFFF is the last address inside, 0x08010001
    // is past the end, and 0x00000101 counts as flash through the alias at 0. A bad entry warns
    // but does not stop the load.
    for (const Case c : {Case{0x08000101, false}, Case{0x00000101, false}, Case{0x20000001, true},
                         Case{0xFEEDF00D, true}, Case{0x0800FFFF, false}, Case{0x08010001, true}}) {
        const std::string path = patched("entry.elf", [&](auto& b) { header(b).e_entry = c.entry; });
        const ElfImage img = ElfImage::load(path);
        ASSERT_EQ(img.warnings().size(), c.warned ? 1U : 0U) << std::hex << c.entry;
        if (c.warned) {
            EXPECT_NE(img.warnings().front().find(fmt::format("0x{:08X}", c.entry)), std::string::npos);
        }
    }
}

TEST_F(CoreFixture, LoadProgramsFlashAndTheResetVectorStartsTheImage) {
    load("timer");
    const ElfImage& img = *m.image();
    // The vector table through both flash addresses.
    EXPECT_EQ(m.read32(0x00000000), 0x20005000U);
    // The vector holds the handler's address with the Thumb bit set. The PC checked further down
    // holds it without that bit.
    EXPECT_EQ(m.read32(0x08000004), addr("Reset_Handler") | 1U);
    EXPECT_EQ(m.read32(0x00000004), m.read32(0x08000004));
    // Erased flash past the image.
    EXPECT_EQ(m.read32(memmap::kFlashBase + img.flashUsed() + 4), 0xFFFFFFFFU);
    EXPECT_EQ(m.reg(Reg::SP), 0x20005000U);
    EXPECT_EQ(m.reg(Reg::PC), addr("Reset_Handler"));
    // Bit 24 is the Thumb state bit, the one xPSR bit set after reset.
    EXPECT_EQ(m.reg(Reg::XPSR), 1U << 24);
    // Start-up copies .data from its flash image: the delay count arrives in RAM.
    EXPECT_EQ(var("delay_count"), 0U);
    // Stops on reaching start_systick, by which time the start-up code has run and the initial
    // value 2900 is in RAM.
    EXPECT_EQ(runToSymbol("start_systick").reason, StopReason::Breakpoint);
    EXPECT_EQ(var("delay_count"), 2900U);
}

}  // namespace
}  // namespace vboard::test
