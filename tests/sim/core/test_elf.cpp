// Loading images: what a good one yields, and one clear line for each kind of bad file.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "core/ElfImage.h"
#include "CoreFixture.h"

namespace vboard::test {
namespace {

namespace fs = std::filesystem;

std::vector<char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class ElfFiles : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("elf-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string write(const std::string& name, const std::vector<char>& bytes) {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p.string();
    }
    // A copy of a good image with its headers edited.
    std::string patched(const std::string& name, const std::function<void(std::vector<char>&)>& edit) {
        auto bytes = readFile(testImagePath("timer.elf"));
        edit(bytes);
        return write(name, bytes);
    }
    static Elf32_Ehdr& header(std::vector<char>& b) { return *reinterpret_cast<Elf32_Ehdr*>(b.data()); }
    static Elf32_Phdr& firstLoad(std::vector<char>& b) {
        auto* ph = reinterpret_cast<Elf32_Phdr*>(b.data() + header(b).e_phoff);
        while (ph->p_type != PT_LOAD) ++ph;
        return *ph;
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
    EXPECT_EQ(img.flashUsed(), text.bytes.size() + data.bytes.size());
    EXPECT_EQ(img.ramUsed(), data.memorySize);

    const auto delay = img.symbol("delay");
    ASSERT_TRUE(delay);
    EXPECT_TRUE(delay->function);
    EXPECT_EQ(delay->address & 1U, 0U);
    EXPECT_EQ(delay->entry(), delay->address | 1U);
    const auto count = img.symbol("delay_count");
    ASSERT_TRUE(count);
    EXPECT_FALSE(count->function);
    EXPECT_EQ(count->address, data.runAddress);
    const auto inside = img.symbolAt(delay->address + 2);
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->name, "delay");
    EXPECT_EQ(delay->size, 22U);  // nine instructions, two of them 32-bit
    EXPECT_FALSE(img.symbol("no_such_symbol"));
    EXPECT_THROW(img.require("no_such_symbol"), LoadError);
}

TEST(ElfImage, FindsCxxFunctionsByTheirPlainName) {
    const std::string firmware = std::string(IMAGE_DIR) + "/firmware.elf";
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
    const Case cases[] = {
        {"missing", [&] { return (dir / "missing.elf").string(); }, "No such file"},
        {"empty", [&] { return write("empty.elf", {}); }, "empty file"},
        {"text", [&] { return write("text.elf", {'h', 'e', 'l', 'l', 'o', '\n'}); }, "not an ELF file"},
        {"host program", [&] { return write("host.elf", readFile("/proc/self/exe")); }, "64-bit"},
        {"other machine", [&] { return patched("x86.elf", [](auto& b) { header(b).e_machine = EM_386; }); },
         "not for ARM"},
        {"big-endian", [&] { return patched("be.elf", [](auto& b) { b[EI_DATA] = ELFDATA2MSB; }); }, "big-endian"},
        {"object", [&] { return testImagePath("object.o"); }, "not an executable"},
        {"outside", [&] {
             return patched("outside.elf", [](auto& b) { firstLoad(b).p_vaddr = firstLoad(b).p_paddr = 0x30000000; });
         },
         "outside flash and RAM"},
        {"too big", [&] { return testImagePath("big.elf"); }, "more than the 64 KB of flash"},
        {"load past flash", [&] {
             return patched("lma.elf", [](auto& b) { firstLoad(b).p_paddr = 0x0800FF00; });
         },
         "past the end of the 64 KB of flash"},
        {"cut in the data", [&] {
             auto b = readFile(testImagePath("timer.elf"));
             b.resize(b.size() / 3);
             return write("cut.elf", b);
         },
         "truncated"},
        {"cut in the header", [&] {
             auto b = readFile(testImagePath("timer.elf"));
             b.resize(30);
             return write("header.elf", b);
         },
         "truncated"},
    };
    for (const auto& c : cases) {
        const std::string path = c.make();
        try {
            ElfImage::load(path);
            ADD_FAILURE() << c.what << ": loaded";
        } catch (const LoadError& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find(c.message), std::string::npos) << c.what << ": " << msg;
            EXPECT_EQ(msg.rfind(path, 0), 0U) << c.what << ": the message starts with the file: " << msg;
            EXPECT_EQ(msg.find('\n'), std::string::npos) << c.what << ": one line: " << msg;
        }
    }
}

TEST_F(CoreFixture, LoadProgramsFlashAndTheResetVectorStartsTheImage) {
    load("timer");
    const ElfImage& img = *m.image();
    // The vector table through both flash addresses.
    EXPECT_EQ(m.read32(0x00000000), 0x20005000U);
    EXPECT_EQ(m.read32(0x08000004), addr("Reset_Handler") | 1U);
    EXPECT_EQ(m.read32(0x00000004), m.read32(0x08000004));
    // Erased flash past the image.
    EXPECT_EQ(m.read32(memmap::kFlashBase + img.flashUsed() + 4), 0xFFFFFFFFU);
    EXPECT_EQ(m.reg(Reg::SP), 0x20005000U);
    EXPECT_EQ(m.reg(Reg::PC), addr("Reset_Handler"));
    EXPECT_EQ(m.reg(Reg::XPSR), 1U << 24);
    // Start-up copies .data from its flash image: the delay count arrives in RAM.
    EXPECT_EQ(var("delay_count"), 0U);
    EXPECT_EQ(runToSymbol("start_systick").reason, StopReason::Breakpoint);
    EXPECT_EQ(var("delay_count"), 2900U);
}

}  // namespace
}  // namespace vboard::test
