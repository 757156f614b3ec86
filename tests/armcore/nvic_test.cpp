// The interrupt controller on its own: the priority rules the core's probes rely on.
#include "nvic.h"

#include <gtest/gtest.h>

namespace {

using sim::Nvic;

// Offsets into the System Control Space at 0xE000E000: 0xD04 is ICSR at 0xE000ED04.
constexpr std::uint32_t kShpr1 = 0xD18, kShpr2 = 0xD1C, kShpr3 = 0xD20, kIcsr = 0xD04,
                        kShcsr = 0xD24, kIser = 0x100, kIpr = 0x400;

struct MaskCase {
    // PRIGROUP n makes the priority bits above bit n the group: 7 leaves none, so all priorities
    // are group 0, and 4 leaves bits 7 to 5, where 0x90 & 0xE0 is 0x80.
    std::uint32_t prigroup;
    std::uint8_t systick, basepri;
    bool primask, faultmask;
    bool taken;
};

class Masking : public testing::TestWithParam<MaskCase> {};

// SysTick pending in the thread: BASEPRI masks by group priority, as priorities do.
TEST_P(Masking, DecidesWhetherAPendingSysTickIsTaken) {
    const MaskCase& c = GetParam();
    Nvic nvic;
    nvic.set_priority_group(c.prigroup);
    // SysTick's priority is the top byte of SHPR3. The write also puts PendSV at 0, which does not
    // matter while it is not pending.
    nvic.write(kShpr3, std::uint32_t{c.systick} << 24);
    nvic.set_pending(Nvic::kSysTick);
    // Masks takes PRIMASK, BASEPRI, FAULTMASK in that order, not the order of MaskCase's fields.
    const auto taken = nvic.to_take({c.primask, c.basepri, c.faultmask});
    EXPECT_EQ(taken.has_value(), c.taken);
    if (taken) {
        EXPECT_EQ(*taken, Nvic::kSysTick);
    }
}

// A BASEPRI of 0 masks nothing, which is why the second row is taken and why 0x0F, cut to its four
// high bits, lets even priority 0 through. In the row with PRIGROUP 4 that is taken, 0x60 and 0xA0
// stay apart after & 0xE0, and the lower value wins.
INSTANTIATE_TEST_SUITE_P(
    Nvic, Masking,
    testing::Values(MaskCase{7, 0x30, 0x80, false, false, false},  // the images' grouping
                    MaskCase{7, 0x30, 0x00, false, false, true},
                    MaskCase{0, 0x30, 0x80, false, false, true},   // 0x30 above 0x80
                    MaskCase{0, 0x80, 0x80, false, false, false},  // equal: masked
                    MaskCase{4, 0x80, 0x90, false, false, false},  // both group 0x80
                    MaskCase{4, 0x60, 0xA0, false, false, true},
                    MaskCase{0, 0x00, 0x0F, false, false, true},  // BASEPRI's low bits do not exist
                    MaskCase{0, 0x00, 0x00, true, false, false},
                    MaskCase{0, 0x00, 0x00, false, true, false}));

TEST(Nvic, EqualPrioritiesGoToTheLowerNumberAndAPendingLineWaitsForItsEnable) {
    Nvic nvic;
    nvic.write(kShpr3, 0x80800000);  // PendSV and SysTick at 0x80
    nvic.write(kIpr, 0x80);          // line 0 at 0x80
    nvic.set_pending(Nvic::kFirstInterrupt);
    nvic.set_pending(Nvic::kSysTick);
    nvic.set_pending(Nvic::kPendSv);
    EXPECT_EQ(nvic.highest_pending(), Nvic::kPendSv);
    // Activating takes the exception out of the pending set. SysTick is then reported although
    // PendSV is active at the same priority: highest_pending ranks what waits and does not ask
    // whether it may preempt.
    nvic.activate(Nvic::kPendSv);
    EXPECT_EQ(nvic.highest_pending(), Nvic::kSysTick);
    nvic.activate(Nvic::kSysTick);
    EXPECT_EQ(nvic.highest_pending(), std::nullopt);  // line 0 is not enabled
    nvic.write(kIser, 1);
    EXPECT_EQ(nvic.highest_pending(), Nvic::kFirstInterrupt);
}

TEST(Nvic, TheRegistersShowWhatIsPendingAndActive) {
    Nvic nvic;
    // Stands in for the core's IPSR; the test must move it along with each activate, since ICSR's
    // low bits are expected to show the running exception.
    std::uint32_t ipsr = 0;
    nvic.on_ipsr([&] { return ipsr; });
    nvic.write(kIcsr, 1u << 28);  // PENDSVSET
    // PENDSVSET, VECTPENDING 14 from bit 12, and RETTOBASE, set because nothing is active yet.
    EXPECT_EQ(*nvic.read(kIcsr), 1u << 28 | 14u << 12 | 1u << 11);
    nvic.activate(Nvic::kPendSv);
    ipsr = 14;
    nvic.set_pending(Nvic::kSysTick);
    nvic.activate(Nvic::kSysTick);
    ipsr = 15;
    // Two active: RETTOBASE clear; SHCSR shows both active bits.
    EXPECT_EQ(*nvic.read(kIcsr), 15u);
    // Bit 10 is PENDSVACT and bit 11 SYSTICKACT.
    EXPECT_EQ(*nvic.read(kShcsr), 1u << 10 | 1u << 11);
    // The result says whether the exception was active, so a second call gives false.
    EXPECT_TRUE(nvic.deactivate(Nvic::kSysTick));
    EXPECT_FALSE(nvic.deactivate(Nvic::kSysTick));
    nvic.write(kShpr2, 0xFF000000);
    EXPECT_EQ(*nvic.read(kShpr2), 0xF0000000u);  // four bits implemented
}

struct FaultCase {
    const char* what;
    int fault;
    bool enabled;
    // Given to MemManage, BusFault, UsageFault and SVCall alike, whichever of them the case
    // raises.
    std::uint8_t fault_priority;
    int active;  // the exception running, 0 for the thread
    Nvic::Masks masks;
    int taken;
    // lockup can be set without forced: a HardFault raised inside NMI has nothing to escalate to.
    bool forced, lockup;
};

class Escalation : public testing::TestWithParam<FaultCase> {};

TEST_P(Escalation, TakesTheFaultOrHardFaultOrLocksUp) {
    const FaultCase& c = GetParam();
    // No priority group is set, so the SysTick cases rest on the grouping a new Nvic starts with,
    // in which 0x20 must preempt 0x40.
    Nvic nvic;
    nvic.write(kShpr1, std::uint32_t{c.fault_priority} << 16 |
                           std::uint32_t{c.fault_priority} << 8 | c.fault_priority);
    nvic.write(kShpr2, std::uint32_t{c.fault_priority} << 24);  // SVCall
    nvic.write(kShpr3, 0x40000000);                             // SysTick at 0x40
    // Bits 16 to 18 enable MemManage, BusFault and UsageFault; SVCall has no enable bit.
    if (c.enabled) nvic.write(kShcsr, 0x70000);
    if (c.active != 0) {
        nvic.set_pending(c.active);
        nvic.activate(c.active);
    }
    const auto s = nvic.synchronous(c.fault, c.masks);
    EXPECT_EQ(s.exception, c.taken) << c.what;
    EXPECT_EQ(s.forced, c.forced) << c.what;
    EXPECT_EQ(s.lockup, c.lockup) << c.what;
}

// A fault must beat the current priority or it escalates: against SysTick's 0x40, 0x20 is taken
// and 0x80 becomes HardFault. PRIMASK raises the current priority to 0, which stops even a fault
// at 0 but not HardFault at -1. FAULTMASK or a running HardFault makes it -1 and NMI -2, so
// HardFault cannot be taken either and the core locks up.
INSTANTIATE_TEST_SUITE_P(
    Nvic, Escalation,
    testing::Values(
        FaultCase{"disabled", Nvic::kUsageFault, false, 0x00, 0, {}, Nvic::kHardFault, true, false},
        FaultCase{"enabled", Nvic::kUsageFault, true, 0x00, 0, {}, Nvic::kUsageFault, false, false},
        FaultCase{"below SysTick",
                  Nvic::kBusFault,
                  true,
                  0x80,
                  Nvic::kSysTick,
                  {},
                  Nvic::kHardFault,
                  true,
                  false},
        FaultCase{"above SysTick",
                  Nvic::kBusFault,
                  true,
                  0x20,
                  Nvic::kSysTick,
                  {},
                  Nvic::kBusFault,
                  false,
                  false},
        FaultCase{"PRIMASK",
                  Nvic::kMemManage,
                  true,
                  0x00,
                  0,
                  {true, 0, false},
                  Nvic::kHardFault,
                  true,
                  false},
        FaultCase{"SVC under PRIMASK",
                  Nvic::kSvCall,
                  true,
                  0x00,
                  0,
                  {true, 0, false},
                  Nvic::kHardFault,
                  true,
                  false},
        FaultCase{"in HardFault",
                  Nvic::kUsageFault,
                  true,
                  0x00,
                  Nvic::kHardFault,
                  {},
                  Nvic::kHardFault,
                  true,
                  true},
        FaultCase{"FAULTMASK",
                  Nvic::kUsageFault,
                  true,
                  0x00,
                  0,
                  {false, 0, true},
                  Nvic::kHardFault,
                  true,
                  true},
        FaultCase{"in NMI",
                  Nvic::kHardFault,
                  true,
                  0x00,
                  Nvic::kNmi,
                  {},
                  Nvic::kHardFault,
                  false,
                  true}));

}  // namespace
