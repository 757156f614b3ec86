// The fuzzer's invariants catch what they are there to catch: outputs driven
// where nothing may drive them, a duty above 900, a probe that stays on, a line
// the image does not own. Each case breaks one invariant from outside, as a fault
// of the image would, and expects the watch to name it.
#include <gtest/gtest.h>

#include "Key.h"
#include "MENU.h"
#include "charge.h"
#include "panel_rig.h"
#include "serial.h"
#include "stm32f10x.h"

namespace panel_test {
namespace {

struct StrayCase {
    const char* name;
    int channel;  // 0, 1 charge of bays 0 and 1; 2, 3 discharge
    const char* named;
};
void PrintTo(const StrayCase& c, std::ostream* os) { *os << c.name; }
const StrayCase kStray[] = {
    {"Bay0Charge", 0, "TIM2 CH1"},
    {"Bay1Charge", 1, "TIM2 CH2"},
    {"Bay0Discharge", 2, "TIM3 CH1"},
    {"Bay1Discharge", 3, "TIM3 CH2"},
};

void drive(int channel, std::uint32_t compare) {
    switch (channel) {
        case 0: TIM2->CCR1 = compare; break;
        case 1: TIM2->CCR2 = compare; break;
        case 2: TIM3->CCR1 = compare; break;
        default: TIM3->CCR2 = compare; break;
    }
}

class StrayOutput : public ::testing::TestWithParam<StrayCase> {};

// On the start screen no output may be on for longer than a PWM period or two.
TEST_P(StrayOutput, OnTheStartScreenIsNamed) {
    PanelRig rig;
    ASSERT_TRUE(rig.run(100ms)) << *rig.watch.failure();
    drive(GetParam().channel, 300);
    EXPECT_FALSE(rig.run(1ms));
    ASSERT_TRUE(rig.watch.failure());
    EXPECT_NE(rig.watch.failure()->find(GetParam().named), std::string::npos)
        << *rig.watch.failure();
    EXPECT_NE(rig.watch.failure()->find("no charge function may drive it"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Channels, StrayOutput, ::testing::ValuesIn(kStray),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The discharge outputs belong to the discharge screen alone.
TEST(Watch, DischargeOutputOnTheStandardChargeScreenIsStray) {
    PanelRig rig;
    rig.open(kStandardCharge);
    ASSERT_TRUE(rig.run(200ms)) << *rig.watch.failure();
    TIM3->CCR1 = 200;
    EXPECT_FALSE(rig.run(1ms));
    EXPECT_NE(rig.watch.failure()->find("TIM3 CH1"), std::string::npos) << *rig.watch.failure();
}

// 900 is the highest duty a regulated operation commands; 901 is a fault even
// while bay 1 charges. Bay 1's machine is held in its charging state with its
// enable clear, so that nothing of the image touches the output meanwhile.
TEST(Watch, DutyAboveNineHundredIsNamed) {
    PanelRig rig;
    rig.open(kStandardCharge);
    status[27] = 3;
    para[156] = 0;
    TIM2->CCR2 = 900;
    ASSERT_TRUE(rig.run(1s)) << *rig.watch.failure();
    TIM2->CCR2 = 901;
    EXPECT_FALSE(rig.run(1ms));
    EXPECT_NE(rig.watch.failure()->find("compare value of 901"), std::string::npos)
        << *rig.watch.failure();
}

// Outside a charge or discharge an output may be on for a probing test's length,
// not longer. Bay 0's machine is made inert so that it leaves the output alone.
TEST(Watch, ProbeLongerThanATestIsNamed) {
    PanelRig rig;
    rig.open(kStandardCharge);
    status[7] = 5;
    TIM2->CCR1 = 400;
    ASSERT_TRUE(rig.run(300ms)) << *rig.watch.failure();
    EXPECT_FALSE(rig.run(200ms));
    EXPECT_NE(rig.watch.failure()->find("outside a regulated operation"), std::string::npos)
        << *rig.watch.failure();
}

// The positive case: a whole charge and its exit break nothing.
TEST(Watch, ChargeAndItsExitBreakNothing) {
    PanelRig rig;
    rig.board.bay(0).insert(cell(0.5));
    rig.open(kStandardCharge);
    ASSERT_TRUE(rig.run(60s)) << *rig.watch.failure();
    ASSERT_GT(rig.charge_duty(0), 0u);
    rig.tap(Key::Esc);
    EXPECT_TRUE(rig.run(100ms)) << *rig.watch.failure();
    EXPECT_EQ(rig.charge_duty(0), 0u);
    EXPECT_TRUE(rig.watch.check_complete_lines()) << *rig.watch.failure();
}

TEST(Watch, LineOfItsOwnOnTheSerialPortIsNamed) {
    PanelRig rig;
    ASSERT_TRUE(rig.run(100ms)) << *rig.watch.failure();
    LogPrintf(" Battery 2 have been inserted  ...\r\n");
    EXPECT_FALSE(rig.run(1ms));
    EXPECT_NE(rig.watch.failure()->find("Battery 2"), std::string::npos) << *rig.watch.failure();
}

struct LineCase {
    const char* text;
    bool whole;   // a complete line of the image
    bool prefix;  // could still become one
};
const LineCase kLineCases[] = {
    {" Battery 0 have been inserted  ...\r\n", true, true},
    {"Battery 1 chargeing over by vol ...\r\n", true, true},
    {" Battery 1 chargeing over by vol ...\r\n", false,
     false},                                                 // bay 1's charge lines have no space
    {" Battery 0 have been inserted  ...\n", false, false},  // LF without CR
    {" Battery 0 have been", false, true},
    {" Bat0_Resistance        99 omh \r\n", true, true},
    {" Bat1_Resistance         7 omh \r\n", true, true},
    {" Bat0_Resistance       100 omh \r\n", false, false},  // at the limit: never logged
    {" Bat0_Resistance      99 omh \r\n", false, false},    // not a %4d field
    {" Bat0_Resistance         9", false, true},
    {" Bat0_Resistance       9 9", false, false},
    {"", false, true},
};

TEST(Watch, EventLinesAndTheirBeginnings) {
    for (const LineCase& c : kLineCases) {
        EXPECT_EQ(fuzz::is_event_line(c.text), c.whole) << '"' << c.text << '"';
        EXPECT_EQ(fuzz::is_event_line_prefix(c.text), c.prefix) << '"' << c.text << '"';
    }
}

}  // namespace
}  // namespace panel_test
