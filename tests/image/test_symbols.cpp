// What the images and the application object hold: the start-up path only in the image,
// all of the application in main.o, and the platform's data with its initial values.
#include <gtest/gtest.h>

#include <map>

#include "ElfImage.h"

namespace {

using image::ElfImage;
using image::Symbol;

constexpr uint64_t FLASH_START = 0x08000000U;

const ElfImage& loaded(const std::string& file) {
    // One entry per file name, linked images and main.o alike. The entries live until the program
    // ends, so Symbol pointers taken from them stay valid across tests.
    static std::map<std::string, ElfImage> cache;
    auto it = cache.find(file);
    if (it == cache.end()) it = cache.emplace(file, ElfImage(image::outputPath(file))).first;
    return it->second;
}
const ElfImage& firmware() { return loaded("firmware.elf"); }
const ElfImage& firmwareTest() { return loaded("firmware-test.elf"); }
const ElfImage& mainObject() { return loaded("main.o"); }

// Starting rfind at position 0 compares only the beginning of s. A string shorter than the prefix
// does not match.
bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Functions and objects that must be defined, and where.
struct Defined {
    const char* name;
    // One of the STT_ values, which tells a function from a data object.
    unsigned type;
    const char* section;  // prefix: main.o has one section per function or object
    uint64_t size;        // 0: any
};

// Checks every property of a row, but a missing symbol ends the helper at once, because ASSERT_NE
// returns from it. Later rows then go unchecked, while the calling test carries on after the call.
void expectDefined(const ElfImage& elf, const std::vector<Defined>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " in " + elf.path());
        const Symbol* s = elf.symbol(row.name);
        ASSERT_NE(s, nullptr) << "missing";
        EXPECT_EQ(s->type, row.type);
        // symbol() prefers a non-local definition, so a local result means that no external one
        // exists.
        EXPECT_NE(s->bind, static_cast<unsigned>(STB_LOCAL)) << "must have external linkage";
        // With the prefix ".text", both the single .text of an image and a per-function section
        // such as ".text.main" match.
        EXPECT_TRUE(startsWith(s->section, row.section)) << "in " << s->section;
        if (row.size != 0) {
            EXPECT_EQ(s->size, row.size);
        }
    }
}

// Two tests share this list with opposite expectations: firmware must not contain these functions
// and firmware-test must. A helper that start-up begins to call has to leave the list, or the
// first test fails.
const std::vector<const char*>& unreachedFromStartUp() {
    static const std::vector<const char*> names = {"setpixel", "clearpixel",  "fillrect",
                                                   "drawrect", "clearBuffer", "write_buffer",
                                                   "goHome",   "lcdRow",      "lcdCol"};
    return names;
}

// symbolsNamed also returns local and undefined symbols and functions in any namespace, so a
// private copy of a helper fails the test too.
TEST(Firmware, HoldsOnlyWhatStartUpReaches) {
    for (const char* name : unreachedFromStartUp())
        EXPECT_TRUE(firmware().symbolsNamed(name).empty()) << name << " is in the image";
}

TEST(Firmware, KeepsTheSetUpStepsAndTheErrorHookAsFunctions) {
    // A debugger stops at each of them; a breakpoint on Error_Handler catches a failed step.
    for (const char* name : {"Error_Handler", "MX_GPIO_Init", "MX_SPI1_Init", "SystemClock_Config"}) {
        SCOPED_TRACE(name);
        // expectDefined is not used here because it rejects local symbols, and the two MX_
        // routines are local to main.o.
        const Symbol* s = firmware().symbol(name);
        ASSERT_NE(s, nullptr) << "not in the image";
        EXPECT_EQ(s->type, static_cast<unsigned>(STT_FUNC));
        EXPECT_TRUE(startsWith(s->section, ".text")) << "in " << s->section;
        EXPECT_GT(s->size, 0U);
    }
}

TEST(Firmware, HasNoHeap) {
    // The last four are the mangled operator new, new[], delete and delete[]. They are matched as
    // raw symbol names, since the demangled base name would be "operator new" and the like.
    for (const char* name :
         {"malloc", "_malloc_r", "free", "_free_r", "_sbrk", "_sbrk_r", "_Znwj", "_Znaj", "_ZdlPv", "_ZdaPv"})
        EXPECT_TRUE(firmware().symbolsNamed(name).empty()) << name << " is in the image";
}

TEST(Firmware, HoldsTheStartUpPathAndTheDisplayData) {
    // Functions have size 0 in these rows because their length may change with any edit. The data
    // objects have fixed sizes: the font takes 95 * 6 = 570 bytes in .rodata, and the three
    // variables in .bss take no room in the flash image.
    expectDefined(firmware(), {
                                  {"main", STT_FUNC, ".text", 0},
                                  {"Reset_Handler", STT_FUNC, ".text", 0},
                                  {"SystemInit", STT_FUNC, ".text", 0},
                                  {"Default_Handler", STT_FUNC, ".text", 0},
                                  {"font6x8", STT_OBJECT, ".rodata", 95 * 6},
                                  {"hspi1", STT_OBJECT, ".bss", 72},
                                  {"aTxBuffer", STT_OBJECT, ".bss", 1},
                                  {"uwTick", STT_OBJECT, ".bss", 4},
                              });
}

TEST(Firmware, FontIsTheApplicationsTableReadInPlace) {
    const Symbol* inImage = firmware().symbol("font6x8");
    const Symbol* inObject = mainObject().symbol("font6x8");
    ASSERT_NE(inImage, nullptr);
    ASSERT_NE(inObject, nullptr);
    EXPECT_GE(inImage->value, FLASH_START);
    // In main.o the symbol's value is an offset into its section, while in the image it is an
    // address. The expected bytes are therefore cut out by offset here and the actual ones read by
    // address below.
    const image::Section* objectSection = mainObject().section(inObject->section);
    ASSERT_NE(objectSection, nullptr);
    // Guards the iterator arithmetic that follows; a symbol reaching past its section would make
    // it undefined.
    ASSERT_GE(objectSection->bytes.size(), inObject->value + inObject->size);
    const std::vector<uint8_t> expected(
        objectSection->bytes.begin() + static_cast<std::ptrdiff_t>(inObject->value),
        objectSection->bytes.begin() + static_cast<std::ptrdiff_t>(inObject->value + inObject->size));
    // Reads the image's own symbol size, so a table of a different length fails the comparison
    // too.
    EXPECT_EQ(firmware().read(inImage->value, inImage->size), expected);
}

TEST(Firmware, PlatformDataStartsWithItsInitialValues) {
    struct Initial {
        const char* name;
        uint64_t size;
        uint32_t value;
    };
    // The size is that of the variable itself. It decides how many bytes are read and compared, so
    // it must match the symbol before anything is read.
    const std::vector<Initial> rows = {{"uwTickFreq", 1, 1},   // 1 kHz
                                       {"uwTickPrio", 4, 16},  // no valid priority yet
                                       {"SystemCoreClock", 4, 16000000}};
    const std::vector<uint8_t> bin = image::readFile(image::outputPath("firmware.bin"));
    const uint64_t sdata = firmware().address("_sdata");
    const uint64_t sidata = firmware().address("_sidata");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Symbol* s = firmware().symbol(row.name);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->section, ".data");
        ASSERT_EQ(s->size, row.size);
        const std::vector<uint8_t> bytes = firmware().read(s->value, row.size);
        uint32_t inElf = 0;
        // Assembles 1 to 4 bytes, lowest first. SystemCoreClock is stored as 00 24 F4 00, which
        // gives 0x00F42400 = 16000000.
        for (size_t i = 0; i < bytes.size(); ++i) inElf |= uint32_t{bytes[i]} << (8 * i);
        EXPECT_EQ(inElf, row.value);

        // The copy that Reset_Handler takes to RAM.
        const uint64_t offset = sidata - FLASH_START + (s->value - sdata);
        // Without this check a .bin that is too short would send the iterators past its end.
        ASSERT_LE(offset + row.size, bin.size());
        const std::vector<uint8_t> inBin(bin.begin() + static_cast<std::ptrdiff_t>(offset),
                                         bin.begin() + static_cast<std::ptrdiff_t>(offset + row.size));
        EXPECT_EQ(inBin, bytes);
    }
}

TEST(Firmware, PlatformNamesHaveCLinkage) {
    const std::vector<const char*> names = {
        "HAL_Init",          "HAL_InitTick",      "HAL_IncTick",         "HAL_GetTick",
        "HAL_Delay",         "HAL_RCC_OscConfig", "HAL_RCC_ClockConfig", "HAL_GPIO_Init",
        "HAL_GPIO_WritePin", "HAL_SPI_Init",      "HAL_SPI_Transmit",    "HAL_MspInit",
        "HAL_SPI_MspInit",   "SystemInit",        "SystemCoreClock",     "uwTick",
        "uwTickFreq",        "uwTickPrio",        "SysTick_Handler",     "HardFault_Handler"};
    for (const char* name : names) {
        bool plain = false;
        // symbolsNamed would also return a mangled function such as _Z8HAL_Initv for HAL_Init, so
        // a non-empty result is not enough. Only an exact match with the raw name proves C
        // linkage.
        for (const Symbol* s : firmware().symbolsNamed(name)) plain = plain || s->name == name;
        EXPECT_TRUE(plain) << name << " is missing or mangled";
    }
}

TEST(Firmware, BoardCallbacksReplaceTheWeakDefaults) {
    // The tick functions stay the platform's own, still replaceable; the hand-over
    // callbacks are the board's.
    const std::vector<std::pair<const char*, unsigned>> rows = {
        {"HAL_MspInit", STB_GLOBAL}, {"HAL_SPI_MspInit", STB_GLOBAL}, {"HAL_InitTick", STB_WEAK},
        {"HAL_IncTick", STB_WEAK},   {"HAL_GetTick", STB_WEAK},       {"HAL_Delay", STB_WEAK}};
    // Binding shows which definition the linker kept. STB_GLOBAL means that a strong one took the
    // place of the weak default, and STB_WEAK that the default is still in use. Giving the board
    // its own HAL_Delay, for example, requires changing its row.
    for (const auto& [name, bind] : rows) {
        const Symbol* s = firmware().symbol(name);
        ASSERT_NE(s, nullptr) << name;
        EXPECT_EQ(s->bind, bind) << name;
    }
}

TEST(FirmwareTest, KeepsTheGraphicsAndPositioningHelpers) {
    std::vector<Defined> rows;
    // The rows are built from the shared list, so a helper added there is required in this image
    // without further edits.
    for (const char* name : unreachedFromStartUp()) rows.push_back({name, STT_FUNC, ".text", 0});
    rows.push_back({"main", STT_FUNC, ".text", 0});
    expectDefined(firmwareTest(), rows);
}

TEST(MainObject, IsRelocatable) {
    // ET_REL marks an object that is not linked yet, which is why symbol values from main.o are
    // section offsets and not addresses.
    EXPECT_EQ(mainObject().fileType(), static_cast<uint16_t>(ET_REL));
    EXPECT_EQ(mainObject().machine(), static_cast<uint16_t>(EM_ARM));
}

TEST(MainObject, HoldsEveryPartOfTheApplication) {
    std::vector<Defined> rows;
    // MX_GPIO_Init and MX_SPI1_Init are left out on purpose: expectDefined demands external
    // linkage, and the next test requires these two to be local.
    for (const char* name : {"doSPI",
                             "lcd_reset",
                             "lcd_dc",
                             "sendCmd",
                             "sendData",
                             "lcdClr",
                             "gotoXy",
                             "goHome",
                             "lcdRow",
                             "lcdCol",
                             "printc",
                             "prints",
                             "setpixel",
                             "clearpixel",
                             "fillrect",
                             "drawrect",
                             "clearBuffer",
                             "write_buffer",
                             "SystemClock_Config",
                             "Error_Handler",
                             "main"})
        rows.push_back({name, STT_FUNC, ".text", 0});
    // The object must agree with the linked image on these sizes. The prefixes also accept a
    // section of its own for each object, such as ".bss.hspi1".
    rows.push_back({"font6x8", STT_OBJECT, ".rodata", 95 * 6});
    rows.push_back({"hspi1", STT_OBJECT, ".bss", 72});
    rows.push_back({"aTxBuffer", STT_OBJECT, ".bss", 1});
    expectDefined(mainObject(), rows);
}

TEST(MainObject, KeepsItsSetUpRoutinesPrivate) {
    // Looks at every match instead of using symbol(), which would return just one. That both
    // routines exist is asserted on the linked image.
    for (const char* name : {"MX_GPIO_Init", "MX_SPI1_Init"})
        for (const Symbol* s : mainObject().symbolsNamed(name))
            EXPECT_EQ(s->bind, static_cast<unsigned>(STB_LOCAL)) << s->name << " is visible outside main.o";
}

TEST(MainObject, CallsThePlatformByItsCNames) {
    // Unmangled references let main.o link against any implementation of the platform API.
    size_t undefined = 0;
    // The null entry and unnamed symbols were dropped at load, so each undefined symbol counted
    // here is a real reference by name.
    for (const auto& s : mainObject().symbols()) {
        if (s.defined()) continue;
        ++undefined;
        // A mangled reference would mean that a declaration was seen without C linkage, or that
        // C++ run-time support is needed; the message shows its demangled form.
        EXPECT_FALSE(startsWith(s.name, "_Z")) << s.demangled;
    }
    EXPECT_GT(undefined, 0U) << "main.o calls the platform, so it must reference it";
    for (const char* name : {"HAL_Init", "HAL_SPI_Transmit", "HAL_Delay"}) {
        const auto found = mainObject().symbolsNamed(name);
        // A symbol table lists an external name once, however many calls use it. A second match
        // would be another function with the same base name.
        ASSERT_EQ(found.size(), 1U) << name;
        EXPECT_FALSE(found.front()->defined()) << name;
    }
}

}  // namespace
