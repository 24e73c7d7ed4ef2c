// The memory map of both images: section order and placement, and the link-map symbols
// that the start-up code and the heap/stack reserve rely on.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "ElfImage.h"

namespace {

using image::ElfImage;
using image::Section;

constexpr uint64_t FLASH_START = 0x08000000U;
// One past the last flash byte, 0x08010000. RAM_END is likewise exclusive, 0x20005000, so a
// section may end exactly on either.
constexpr uint64_t FLASH_END = FLASH_START + 64 * 1024;
constexpr uint64_t RAM_START = 0x20000000U;
constexpr uint64_t RAM_END = RAM_START + 20 * 1024;
// The 0x200 heap and 0x400 stack minimums that the link-map test expects, added up.
constexpr uint64_t HEAP_AND_STACK = 0x600;

const ElfImage& loaded(const std::string& file) {
    // Each image is parsed once and shared by the tests in this file. Map nodes do not move when
    // another image is added, so returned references stay valid. If loading throws, nothing is
    // stored and the next call tries again.
    static std::map<std::string, ElfImage> cache;
    auto it = cache.find(file);
    if (it == cache.end()) it = cache.emplace(file, ElfImage(image::outputPath(file))).first;
    return it->second;
}

// The parameter is the image name without its extension, so one test can open both the .elf and
// the .bin.
class MemoryMap : public ::testing::TestWithParam<std::string> {
protected:
    const ElfImage& elf() const { return loaded(GetParam() + ".elf"); }
    // Throws rather than returning null, which fails the running test with the section's name and
    // lets callers use the result directly.
    const Section& section(const char* name) const {
        const Section* s = elf().section(name);
        if (s == nullptr) throw std::runtime_error(std::string(name) + " missing from " + elf().path());
        return *s;
    }
    uint64_t symbol(const char* name) const { return elf().address(name); }
};

TEST_P(MemoryMap, AllocatedSectionsComeInTheLinkOrder) {
    // Each with its region; the optional ones only appear when something fills them.
    struct Expected {
        const char* name;
        bool flash;
        bool required;
    };
    const std::vector<Expected> order = {
        {".isr_vector", true, true},     {".text", true, true},       {".rodata", true, true},
        {".ARM.extab", true, false},     {".ARM.exidx", true, false}, {".preinit_array", true, false},
        {".init_array", true, true},     {".fini_array", true, true}, {".data", false, true},
        {".bss", false, true},           {"._user_heap_stack", false, true}};
    std::set<std::string> known;
    // Flash and RAM each have a cursor that moves to the end of the last section seen there. A
    // section that starts before its cursor overlaps its predecessor or is out of order.
    uint64_t flashAt = FLASH_START;
    uint64_t ramAt = RAM_START;
    for (const auto& e : order) {
        known.insert(e.name);
        const Section* s = elf().section(e.name);
        if (s == nullptr) {
            EXPECT_FALSE(e.required) << e.name << " missing";
            continue;
        }
        SCOPED_TRACE(e.name);
        EXPECT_TRUE(s->allocated());
        // Must be a reference, so that the assignment below moves the cursor of the right region.
        uint64_t& at = e.flash ? flashAt : ramAt;
        EXPECT_GE(s->addr, at) << "out of order";
        EXPECT_LE(s->end(), e.flash ? FLASH_END : RAM_END);
        at = s->end();
    }
    // The loop above cannot notice extra sections. This one reports allocated sections outside the
    // list, such as the .stray_data of checks/stray_section.cpp.
    for (const auto& s : elf().sections()) {
        if (s.allocated()) {
            EXPECT_TRUE(known.count(s.name)) << "unexpected section " << s.name;
        }
    }
}

TEST_P(MemoryMap, SectionsFollowOneAnother) {
    EXPECT_EQ(section(".isr_vector").addr, FLASH_START);
    EXPECT_EQ(section(".text").addr, section(".isr_vector").end());
    EXPECT_EQ(section(".data").addr, RAM_START);
    // The subtraction is unsigned, so a .bss that starts before .data ends wraps to a huge gap and
    // fails as well. Up to 3 bytes of padding are accepted here, and up to 7 before the reserve.
    const uint64_t bssGap = section(".bss").addr - section(".data").end();
    EXPECT_LT(bssGap, 4U) << ".bss must follow .data";
    const uint64_t reserveGap = section("._user_heap_stack").addr - section(".bss").end();
    EXPECT_LT(reserveGap, 8U) << "the reserve must follow .bss";
}

TEST_P(MemoryMap, LinkMapSymbolsBoundTheirSections) {
    const Section& data = section(".data");
    const Section& bss = section(".bss");
    const Section& reserve = section("._user_heap_stack");
    const Section& init = section(".init_array");
    const Section& fini = section(".fini_array");
    // The two _Min_ symbols carry a size as their value, not an address.
    const std::vector<std::pair<const char*, uint64_t>> expected = {
        {"_estack", RAM_END},         {"_sdata", data.addr},           {"_edata", data.end()},
        {"_sbss", bss.addr},          {"_ebss", bss.end()},            {"__bss_start__", bss.addr},
        {"__bss_end__", bss.end()},   {"end", reserve.addr},           {"_Min_Heap_Size", 0x200},
        {"_Min_Stack_Size", 0x400},   {"__init_array_start", init.addr}, {"__init_array_end", init.end()},
        {"__fini_array_start", fini.addr}, {"__fini_array_end", fini.end()}};
    for (const auto& [name, value] : expected) EXPECT_EQ(symbol(name), value) << name;
}

TEST_P(MemoryMap, StartUpCopiesAndZeroesWholeWords) {
    // A loop that steps by 4 meets its end bound only if both bounds are aligned. Six bytes of
    // .data without padding would put _edata at 0x20000006 and fail here.
    for (const char* name : {"_sidata", "_sdata", "_edata", "_sbss", "_ebss"})
        EXPECT_EQ(symbol(name) % 4, 0U) << name;
    EXPECT_LE(symbol("_ebss"), symbol("end"));
}

TEST_P(MemoryMap, PreInitTableIsEmptyAndInitTablesPointAtCode) {
    EXPECT_EQ(symbol("__preinit_array_start"), symbol("__preinit_array_end"));
    const Section& text = section(".text");
    for (const char* table : {".init_array", ".fini_array"}) {
        const Section& s = section(table);
        ASSERT_GT(s.size, 0U) << table;
        // A whole number of entries keeps the last word() below from reading past the section's
        // end, which would throw.
        ASSERT_EQ(s.size % 4, 0U) << table;
        for (uint64_t at = s.addr; at < s.end(); at += 4) {
            // Bit 0 marks Thumb code and is not part of the address: 0x08000201 means code at
            // 0x08000200. It is therefore checked first and masked off for the range test.
            const uint32_t entry = elf().word(at);
            EXPECT_EQ(entry & 1U, 1U) << table;
            EXPECT_GE(entry & ~1U, text.addr) << table;
            EXPECT_LT(entry & ~1U, text.end()) << table;
        }
    }
}

TEST_P(MemoryMap, InitialDataSitsInFlashRightAfterTheTables) {
    const Section& data = section(".data");
    const auto lma = elf().loadAddress(data);
    ASSERT_TRUE(lma.has_value());
    EXPECT_EQ(symbol("_sidata"), *lma);
    // Equality allows no padding between the last table and the load copy of .data.
    EXPECT_EQ(symbol("_sidata"), section(".fini_array").end());
    EXPECT_LE(*lma + data.size, FLASH_END);
}

TEST_P(MemoryMap, BinaryEndsWithTheInitialData) {
    const std::vector<uint8_t> bin = image::readFile(image::outputPath(GetParam() + ".bin"));
    const Section& data = section(".data");
    // Byte 0 of the .bin corresponds to FLASH_START, so a copy loaded at 0x08001000 starts at
    // offset 0x1000. The size check shows that nothing follows the data, and it keeps the
    // iterators below in range.
    const uint64_t offset = symbol("_sidata") - FLASH_START;
    ASSERT_EQ(bin.size(), offset + data.size);
    const std::vector<uint8_t> copy(bin.begin() + static_cast<std::ptrdiff_t>(offset), bin.end());
    EXPECT_EQ(copy, data.bytes);
}

TEST_P(MemoryMap, HeapAndStackRoomIsReservedAfterTheStaticData) {
    const Section& reserve = section("._user_heap_stack");
    // A reserve without file contents adds nothing to the .bin.
    EXPECT_EQ(reserve.type, static_cast<uint32_t>(SHT_NOBITS));
    EXPECT_GE(reserve.size, HEAP_AND_STACK);
    EXPECT_LE(reserve.end(), RAM_END);
    // Counts from the start of RAM, so padding between sections is included. Of 20480 bytes, 1536
    // are reserved, leaving at most 18944 for static data.
    EXPECT_LE(symbol("_ebss") - RAM_START + HEAP_AND_STACK, RAM_END - RAM_START);
}

TEST_P(MemoryMap, StaticRamStaysWithinItsBudget) {
    // Data and zeroed data together, besides the heap and stack reserve.
    EXPECT_LE(section(".data").size + section(".bss").size, 128U);
}

// GoogleTest allows only letters, digits and underscores in these names, so the hyphen in
// "firmware-test" has to go.
INSTANTIATE_TEST_SUITE_P(Images, MemoryMap, ::testing::Values("firmware", "firmware-test"),
                         [](const auto& info) { return info.param == "firmware" ? "Firmware" : "FirmwareTest"; });

}  // namespace
