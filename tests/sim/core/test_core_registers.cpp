// NVIC and SCB registers over the exception state, as software sees them.
#include <gtest/gtest.h>

#include "core/Exceptions.h"
#include "core/Nvic.h"
#include "core/Scb.h"

namespace vboard::test {
namespace {

// Software's view and the core's view of exceptions are held against each other: a register write
// through Nvic or Scb is checked in the shared Exceptions object, and a change made there is
// checked by a register read. Word writes carry a mask of the bits they drive, kAll being a full
// word and a narrower mask a byte or halfword store. State builds up from step to step within a
// test, so the order of writes matters. The last test leaves the registers out and asks Exceptions
// alone which pending exception may preempt.
constexpr uint32_t kAll = 0xFFFFFFFFU;

// Members are built in the order declared, so clock precedes diag, and diag and exc precede the
// two register blocks that use them. Both blocks work on the one exc. A new fixture is built for
// each test, so nothing carries over.
class CoreRegisters : public ::testing::Test {
protected:
    Clock clock;
    Diagnostics diag{clock};
    Exceptions exc;
    Nvic nvic{diag, exc};
    Scb scb{diag, exc};
};

TEST_F(CoreRegisters, NvicSetsAndClearsEnablesAndPendingBits) {
    // The second word of a bank covers IRQs 32 to 63, so bit 3 is 32 + 3 = 35 and bit 10 is 42.
    nvic.writeWord(nvic::ISER + 4, 1U << 3 | 1U << 10, kAll);  // IRQ 35 (SPI1), IRQ 42
    EXPECT_TRUE(exc.enabled(exc::kFirstIrq + 35));
    EXPECT_TRUE(exc.enabled(exc::kFirstIrq + 42));
    EXPECT_EQ(nvic.readWord(nvic::ISER + 4), 1U << 3 | 1U << 10);
    // ICER reads back the enabled set, just as ISER does.
    EXPECT_EQ(nvic.readWord(nvic::ICER + 4), 1U << 3 | 1U << 10);
    nvic.writeWord(nvic::ICER + 4, 1U << 10, kAll);
    EXPECT_FALSE(exc.enabled(exc::kFirstIrq + 42));
    // Nothing past IRQ 42 exists.
    nvic.writeWord(nvic::ISER + 4, 0xFFFFFFFF, kAll);
    // 0x7FF is bits 0 to 10, IRQs 32 to 42; the other written bits leave no trace.
    EXPECT_EQ(nvic.readWord(nvic::ISER + 4), 0x7FFU);
    EXPECT_EQ(nvic.readWord(nvic::ISER + 8), 0U);

    nvic.writeWord(nvic::ISPR, 1U << 6, kAll);
    EXPECT_TRUE(exc.pending(exc::kFirstIrq + 6));
    EXPECT_EQ(nvic.readWord(nvic::ICPR), 1U << 6);
    nvic.writeWord(nvic::ICPR, 1U << 6, kAll);
    EXPECT_FALSE(exc.anyPending());

    // The software trigger takes an interrupt number, not a bit mask: 28 pends IRQ 28.
    nvic.softwareTrigger().writeWord(0, 28, kAll);
    EXPECT_TRUE(exc.pending(exc::kFirstIrq + 28));
    // Activation moves the interrupt from pending to active, so its bit shows in IABR and the
    // pending flag is gone.
    exc.activate(exc::kFirstIrq + 28);
    EXPECT_EQ(nvic.readWord(nvic::IABR), 1U << 28);
    EXPECT_FALSE(exc.pending(exc::kFirstIrq + 28));
}

TEST_F(CoreRegisters, PriorityBytesKeepFourBitsAndAreByteAddressable) {
    // One priority byte per IRQ: the word at offset 8 holds IRQs 8 to 11, so IRQ 10 is bits 23-16.
    // The mask makes this a byte store, and 0xAB is kept as 0xA0.
    nvic.writeWord(nvic::IPR + 8, 0x00AB0000, 0x00FF0000);  // IRQ 10
    EXPECT_EQ(exc.priorityByte(exc::kFirstIrq + 10), 0xA0);
    EXPECT_EQ(nvic.readWord(nvic::IPR + 8), 0x00A00000U);
    scb.writeWord(scb::SHPR3, 0x4F000000, 0xFF000000);  // SysTick
    // This second byte store must leave SysTick's byte alone, which the combined value 0x40C00000
    // below proves.
    scb.writeWord(scb::SHPR3, 0x00C00000, 0x00FF0000);  // PendSV
    EXPECT_EQ(exc.priorityByte(exc::SysTick), 0x40);
    EXPECT_EQ(exc.priorityByte(exc::PendSV), 0xC0);
    EXPECT_EQ(scb.readWord(scb::SHPR3), 0x40C00000U);
    scb.writeWord(scb::SHPR2, 0xFFFFFFFF, kAll);  // only SVCall's byte exists
    EXPECT_EQ(scb.readWord(scb::SHPR2), 0xF0000000U);
    scb.writeWord(scb::SHPR1, 0x00302010, kAll);
    EXPECT_EQ(exc.priorityByte(exc::MemManage), 0x10);
    EXPECT_EQ(exc.priorityByte(exc::BusFault), 0x20);
    EXPECT_EQ(exc.priorityByte(exc::UsageFault), 0x30);
}

TEST_F(CoreRegisters, AircrNeedsItsKey) {
    // The key field reads as 0xFA05, the complement of the 0x05FA that a write must carry.
    EXPECT_EQ(scb.readWord(scb::AIRCR), 0xFA050000U);
    // PRIGROUP is bits 10-8, so this would set 3; without the key the whole write is dropped and a
    // diagnostic is counted.
    scb.writeWord(scb::AIRCR, 0x00000300, kAll);
    EXPECT_EQ(exc.priorityGrouping(), 0U);
    EXPECT_EQ(diag.count("aircr-no-key"), 1U);
    scb.writeWord(scb::AIRCR, 0x05FA0300, 0x0000FFFF);  // the key must be written too
    EXPECT_EQ(exc.priorityGrouping(), 0U);
    scb.writeWord(scb::AIRCR, 0x05FA0300, kAll);
    EXPECT_EQ(exc.priorityGrouping(), 3U);
    EXPECT_EQ(scb.readWord(scb::AIRCR), 0xFA050300U);

    int requests = 0;
    scb.onSystemResetRequest([&] { ++requests; });
    // Bit 2 requests the reset and the callback runs within the write itself. Repeating 0x300
    // keeps the grouping at 3.
    scb.writeWord(scb::AIRCR, 0x05FA0304, kAll);
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(diag.count("system-reset-request"), 1U);
    scb.writeWord(scb::AIRCR, 0x00000004, kAll);
    EXPECT_EQ(requests, 1);
}

TEST_F(CoreRegisters, ResetValuesAndVtor) {
    struct Row {
        uint32_t offset, value;
    };
    // ICSR is not zero at reset: 0x800 is RETTOBASE, which is set while no exception is active.
    for (const Row r : {Row{scb::CPUID, 0x411FC231}, Row{scb::CCR, 0x200}, Row{scb::VTOR, 0}, Row{scb::ICSR, 0x800},
                        Row{scb::SHCSR, 0}, Row{scb::CFSR, 0}, Row{scb::HFSR, 0}})
        EXPECT_EQ(scb.readWord(r.offset), r.value) << std::hex << r.offset;
    // Only bits 29-7 are kept, so the vector table base is a multiple of 128 bytes.
    scb.writeWord(scb::VTOR, 0xFFFFFFFF, kAll);
    EXPECT_EQ(scb.vtor(), 0x3FFFFF80U);
    scb.writeWord(scb::VTOR, 0x08000000, kAll);
    EXPECT_EQ(scb.readWord(scb::VTOR), 0x08000000U);
    scb.writeWord(scb::CPUID, 0, kAll);
    EXPECT_EQ(scb.readWord(scb::CPUID), 0x411FC231U);
}

TEST_F(CoreRegisters, IcsrShowsAndSetsPendingState) {
    scb.writeWord(scb::ICSR, scb::PENDSVSET | scb::PENDSTSET, kAll);
    EXPECT_TRUE(exc.pending(exc::PendSV));
    EXPECT_TRUE(exc.pending(exc::SysTick));
    // Equal priorities: the lower number is what is pending first.
    EXPECT_EQ((scb.readWord(scb::ICSR) >> scb::VECTPENDING_Pos) & 0x1FF, uint32_t{exc::PendSV});
    // The tie is broken by priority now: SysTick at 0x10 goes ahead of PendSV at 0x20 although its
    // number is higher.
    scb.writeWord(scb::SHPR3, 0x10000000, 0xFF000000);
    exc.setPriorityByte(exc::PendSV, 0x20);
    EXPECT_EQ((scb.readWord(scb::ICSR) >> scb::VECTPENDING_Pos) & 0x1FF, uint32_t{exc::SysTick});
    scb.writeWord(scb::ICSR, scb::PENDSVCLR | scb::PENDSTCLR, kAll);
    EXPECT_FALSE(exc.anyPending());
    exc.setEnabled(exc::kFirstIrq + 5, true);
    exc.setPending(exc::kFirstIrq + 5, true);
    exc.activate(exc::SysTick);
    const uint32_t icsr = scb.readWord(scb::ICSR);
    EXPECT_EQ(icsr & scb::VECTACTIVE, uint32_t{exc::SysTick});
    EXPECT_TRUE(icsr & scb::ISRPENDING);
    EXPECT_TRUE(icsr & scb::RETTOBASE);
    // With a second exception active, a return would lead to another handler and not to the base
    // level, so RETTOBASE drops.
    exc.activate(exc::PendSV);
    EXPECT_FALSE(scb.readWord(scb::ICSR) & scb::RETTOBASE);
    scb.writeWord(scb::ICSR, scb::NMIPENDSET, kAll);
    EXPECT_TRUE(scb.readWord(scb::ICSR) & scb::NMIPENDSET);
}

TEST_F(CoreRegisters, FaultStatusIsWriteOneToClearAndShcsrEnables) {
    scb.recordFault(scb::PRECISERR | scb::BFARVALID | scb::UNDEFINSTR, scb::FORCED, 0);
    // Only the bit written as one is cleared; the other two status bits survive, which a plain
    // store would have wiped.
    scb.writeWord(scb::CFSR, scb::PRECISERR, kAll);
    EXPECT_EQ(scb.readWord(scb::CFSR), scb::BFARVALID | scb::UNDEFINSTR);
    scb.writeWord(scb::HFSR, scb::FORCED, kAll);
    EXPECT_EQ(scb.readWord(scb::HFSR), 0U);
    scb.writeWord(scb::SHCSR, scb::BUSFAULTENA | scb::USGFAULTENA, kAll);
    EXPECT_TRUE(exc.enabled(exc::BusFault));
    EXPECT_TRUE(exc.enabled(exc::UsageFault));
    EXPECT_FALSE(exc.enabled(exc::MemManage));
    exc.activate(exc::SVCall);
    // Bit 7 is the active flag of SVCall, which shows up without having been written.
    EXPECT_EQ(scb.readWord(scb::SHCSR), scb::BUSFAULTENA | scb::USGFAULTENA | (1U << 7));
}

TEST(ExceptionPriorities, GroupingDecidesWhatPreempts) {
    Exceptions exc;
    const int low = exc::kFirstIrq, high = exc::kFirstIrq + 1;
    exc.setEnabled(low, true);
    exc.setEnabled(high, true);
    exc.setPriorityByte(low, 0x50);
    exc.setPriorityByte(high, 0x40);
    exc.activate(low);
    exc.setPending(high, true);
    struct Case {
        unsigned prigroup;
        bool preempts;
    };
    // 3: bits 7-4 are group priority; 4: bits 7-5, where 0x40 and 0x50 share a group.
    for (const Case c : {Case{2, true}, Case{3, true}, Case{4, false}, Case{7, false}}) {
        // The grouping must be set before the execution priority is computed, as the active
        // handler's priority is cut to its group too. At PRIGROUP 4, 0x50 becomes 0x40 and the
        // pending 0x40 no longer beats it.
        exc.setPriorityGrouping(c.prigroup);
        const int exec = exc.executionPriority(false, false, 0);
        EXPECT_EQ(exc.toTake(exec) == high, c.preempts) << "PRIGROUP " << c.prigroup;
    }
    exc.setPriorityGrouping(3);
    EXPECT_EQ(exc.executionPriority(true, false, 0), 0);
    EXPECT_EQ(exc.executionPriority(false, true, 0), -1);
    // The stricter of the mask level and the active handler wins: 0x30 beats the handler's 0x50,
    // while 0x60 is weaker and leaves 0x50 in force.
    EXPECT_EQ(exc.executionPriority(false, false, 0x30), 0x30);
    EXPECT_EQ(exc.executionPriority(false, false, 0x60), 0x50);
    // Fixed priorities of NMI and HardFault beat anything configurable.
    exc.setPending(exc::NMI, true);
    EXPECT_EQ(exc.toTake(exc.executionPriority(false, true, 0)), exc::NMI);
    exc.activate(exc::NMI);
    exc.setPending(exc::HardFault, true);
    // Zero means nothing may be taken: HardFault at -1 can't preempt the active NMI at -2.
    EXPECT_EQ(exc.toTake(exc.executionPriority(false, false, 0)), 0);
}

}  // namespace
}  // namespace vboard::test
