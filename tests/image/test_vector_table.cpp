// The vector table at the start of flash, as the core reads it after reset, in both images.
#include <gtest/gtest.h>

#include <map>

#include "ElfImage.h"

namespace {

using image::ElfImage;

constexpr uint32_t FLASH_START = 0x08000000U;
constexpr uint32_t RAM_END = 0x20005000U;
// 16 core words, 43 device interrupts, 7 zero words and a final BOOT_RAM word: 16 + 43 + 7 + 1 =
// 67.
constexpr size_t VECTOR_WORDS = 67;
constexpr uint32_t BOOT_RAM = 0xF108F85FU;

// Keeps the parsed ELF and the raw binary of one image together, so both accessors of the fixture
// use the same cache entry.
struct Loaded {
    ElfImage elf;
    std::vector<uint8_t> bin;
};

const Loaded& loaded(const std::string& name) {
    // Both files are read before the entry is stored. If either is missing, the exception leaves
    // the cache without a half-filled entry.
    static std::map<std::string, Loaded> cache;
    auto it = cache.find(name);
    if (it == cache.end())
        it = cache
                 .emplace(name, Loaded{ElfImage(image::outputPath(name + ".elf")),
                                       image::readFile(image::outputPath(name + ".bin"))})
                 .first;
    return it->second;
}

class VectorTable : public ::testing::TestWithParam<std::string> {
protected:
    const ElfImage& elf() const { return loaded(GetParam()).elf; }
    const std::vector<uint8_t>& bin() const { return loaded(GetParam()).bin; }
    // Goes through the section contents of the ELF file, not the .bin. Word 15 is read at
    // 0x0800003C.
    uint32_t word(size_t index) const { return elf().word(FLASH_START + 4 * index); }
    uint64_t address(const char* name) const { return elf().address(name); }
};

TEST_P(VectorTable, Is67WordsOfReadOnlyDataAtTheStartOfFlash) {
    const image::Section* isr = elf().section(".isr_vector");
    ASSERT_NE(isr, nullptr);
    EXPECT_EQ(isr->addr, FLASH_START);
    EXPECT_EQ(isr->size, VECTOR_WORDS * 4);
    EXPECT_EQ(isr->type, static_cast<uint32_t>(SHT_PROGBITS));
    EXPECT_EQ(isr->flags & SHF_WRITE, 0U) << "the table must be constant, in flash";

    const image::Symbol* table = elf().symbol("g_pfnVectors");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->value, FLASH_START);
    // The section and the symbol both have 67 * 4 = 268 bytes and the same start, so the table
    // fills .isr_vector with nothing before or after it.
    EXPECT_EQ(table->size, VECTOR_WORDS * 4);
    EXPECT_EQ(table->section, ".isr_vector");
}

TEST_P(VectorTable, OpensTheBinaryImage) {
    const image::Section* isr = elf().section(".isr_vector");
    ASSERT_NE(isr, nullptr);
    ASSERT_GE(bin().size(), VECTOR_WORDS * 4);
    // The other tests read the table from the ELF file; this comparison carries their results over
    // to the bytes of the .bin. The size check above keeps the end iterator valid.
    const std::vector<uint8_t> head(bin().begin(), bin().begin() + VECTOR_WORDS * 4);
    EXPECT_EQ(head, isr->bytes);
}

TEST_P(VectorTable, NoStaticInitialiserBuildsIt) {
    // A table the compiler could not fold would come with a static initialiser, and
    // the system has none of its own.
    for (const auto& s : elf().symbols()) EXPECT_NE(s.name.rfind("_GLOBAL__sub_I", 0), 0U) << s.name;
}

TEST_P(VectorTable, StartsWithStackTopAndResetVector) {
    // The core loads its stack pointer from word 0. The stack grows downwards and a push
    // decrements first, so the initial value is one past the last RAM byte.
    EXPECT_EQ(word(0), RAM_END);
    EXPECT_EQ(word(0), address("_estack"));
    // The symbol value of a Thumb function already has bit 0 set, so it equals the table word
    // without masking.
    EXPECT_EQ(word(1), address("Reset_Handler"));
    EXPECT_EQ(word(1) & 1U, 1U);
    EXPECT_EQ(elf().entry(), address("Reset_Handler"));
}

TEST_P(VectorTable, CoreExceptionsGoToTheApplicationsHandlers) {
    // The index is the exception number, which is also the word's position in the table.
    const std::vector<std::pair<size_t, const char*>> handlers = {
        {2, "NMI_Handler"},        {3, "HardFault_Handler"}, {4, "MemManage_Handler"},
        {5, "BusFault_Handler"},   {6, "UsageFault_Handler"}, {11, "SVC_Handler"},
        {12, "DebugMon_Handler"},  {14, "PendSV_Handler"},   {15, "SysTick_Handler"}};
    for (const auto& [index, name] : handlers) {
        SCOPED_TRACE("word " + std::to_string(index) + " " + name);
        const image::Symbol* handler = elf().symbol(name);
        ASSERT_NE(handler, nullptr);
        EXPECT_EQ(word(index), handler->value);
        // A weak alias of Default_Handler would still have the value found in the table. Only the
        // binding and the comparison below tell a handler of the application's own from the
        // fallback.
        EXPECT_EQ(handler->bind, static_cast<unsigned>(STB_GLOBAL)) << "must be the application's own";
        EXPECT_NE(word(index), address("Default_Handler"));
    }
    // The architecture reserves these positions on the Cortex-M3, so no handler name exists for
    // them.
    for (size_t reserved : {7, 8, 9, 10, 13}) EXPECT_EQ(word(reserved), 0U) << "word " << reserved;
}

TEST_P(VectorTable, DeviceInterruptsAreWeakAliasesOfDefaultHandler) {
    // In IRQ number order, from word 16 on.
    const std::vector<const char*> device = {
        "WWDG_IRQHandler",          "PVD_IRQHandler",            "TAMPER_IRQHandler",
        "RTC_IRQHandler",           "FLASH_IRQHandler",          "RCC_IRQHandler",
        "EXTI0_IRQHandler",         "EXTI1_IRQHandler",          "EXTI2_IRQHandler",
        "EXTI3_IRQHandler",         "EXTI4_IRQHandler",          "DMA1_Channel1_IRQHandler",
        "DMA1_Channel2_IRQHandler", "DMA1_Channel3_IRQHandler",  "DMA1_Channel4_IRQHandler",
        "DMA1_Channel5_IRQHandler", "DMA1_Channel6_IRQHandler",  "DMA1_Channel7_IRQHandler",
        "ADC1_2_IRQHandler",        "USB_HP_CAN1_TX_IRQHandler", "USB_LP_CAN1_RX0_IRQHandler",
        "CAN1_RX1_IRQHandler",      "CAN1_SCE_IRQHandler",       "EXTI9_5_IRQHandler",
        "TIM1_BRK_IRQHandler",      "TIM1_UP_IRQHandler",        "TIM1_TRG_COM_IRQHandler",
        "TIM1_CC_IRQHandler",       "TIM2_IRQHandler",           "TIM3_IRQHandler",
        "TIM4_IRQHandler",          "I2C1_EV_IRQHandler",        "I2C1_ER_IRQHandler",
        "I2C2_EV_IRQHandler",       "I2C2_ER_IRQHandler",        "SPI1_IRQHandler",
        "SPI2_IRQHandler",          "USART1_IRQHandler",         "USART2_IRQHandler",
        "USART3_IRQHandler",        "EXTI15_10_IRQHandler",      "RTC_Alarm_IRQHandler",
        "USBWakeUp_IRQHandler"};
    const uint64_t fallback = address("Default_Handler");
    for (size_t irq = 0; irq < device.size(); ++irq) {
        SCOPED_TRACE("IRQ " + std::to_string(irq) + " " + device[irq]);
        // IRQ n sits in word 16 + n. SPI1_IRQHandler is entry 35 of the list, so it is read from
        // word 51 at 0x080000CC.
        EXPECT_EQ(word(16 + irq), fallback);
        const image::Symbol* alias = elf().symbol(device[irq]);
        ASSERT_NE(alias, nullptr);
        // A weak alias gives way to a strong function of the same name at link time, without a
        // change to the table. Once the application handles an interrupt itself, that name no
        // longer meets these expectations and needs its own check.
        EXPECT_EQ(alias->bind, static_cast<unsigned>(STB_WEAK));
        EXPECT_EQ(alias->type, static_cast<unsigned>(STT_FUNC));
        EXPECT_EQ(alias->value, fallback);
    }
}

TEST_P(VectorTable, EndsWithSevenZeroWordsAndBootRam) {
    // The 43 device entries end at word 58, so the zeros run from 59 to 65 and the last word is
    // 66.
    for (size_t i = 59; i < 66; ++i) EXPECT_EQ(word(i), 0U) << "word " << i;
    EXPECT_EQ(word(66), BOOT_RAM);
}

TEST_P(VectorTable, EveryHandlerIsThumbCodeInText) {
    const image::Section* text = elf().section(".text");
    ASSERT_NE(text, nullptr);
    // Word 0 is a stack address, not code, and nothing from word 59 on is a handler.
    for (size_t i = 1; i < 59; ++i) {
        const uint32_t w = word(i);
        // Reserved words are zero and would fail the Thumb check.
        if (w == 0U) continue;
        SCOPED_TRACE("word " + std::to_string(i));
        // The Cortex-M3 runs only Thumb code and takes a fault when a vector has bit 0 clear. The
        // bit is masked off before the range checks because it is not part of the address.
        EXPECT_EQ(w & 1U, 1U);
        EXPECT_GE(w & ~1U, text->addr);
        EXPECT_LT(w & ~1U, text->end());
    }
}

TEST_P(VectorTable, ResetAndDefaultHandlersCanBeReplaced) {
    const image::Symbol* reset = elf().symbol("Reset_Handler");
    ASSERT_NE(reset, nullptr);
    // With weak binding, an application can define its own Reset_Handler without a duplicate
    // symbol error from the linker.
    EXPECT_EQ(reset->bind, static_cast<unsigned>(STB_WEAK));
    EXPECT_EQ(reset->type, static_cast<unsigned>(STT_FUNC));
    const image::Symbol* fallback = elf().symbol("Default_Handler");
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback->type, static_cast<unsigned>(STT_FUNC));
}

// Runs every test above once for each image; both names must exist as .elf and .bin in the output
// directory.
INSTANTIATE_TEST_SUITE_P(Images, VectorTable, ::testing::Values("firmware", "firmware-test"),
                         [](const auto& info) { return info.param == "firmware" ? "Firmware" : "FirmwareTest"; });

}  // namespace
