// The fuzzer's invariants catch what they are there to catch: outputs driven
// where nothing may drive them, a duty above 900, a probe that stays on, a line
// the image does not own. Each case breaks one invariant from outside, as a fault
// of the image would, and expects the watch to name it.
#include <gtest/gtest.h>

#include "Key.h"
#include "MENU.h"
#include "ZIKU.h"
#include "charge.h"
#include "lcd5110.h"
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

// A regulated output at its limit of 900 while its bay measures less than the
// setpoint has lost its current; 5 s of it is a fault, and the watch names it.
// Bay 0's machine charges with its enable clear, so the image leaves the output
// as it was set; the empty bay reads no current.
TEST(Watch, RegulatorAtItsLimitWithoutItsCurrentIsNamed) {
    PanelRig rig;
    rig.open(kStandardCharge);
    status[7] = 3;
    para[38] = 0;
    TIM2->CCR1 = 900;
    ASSERT_TRUE(rig.run(4s)) << *rig.watch.failure();
    EXPECT_FALSE(rig.run(2s));
    ASSERT_TRUE(rig.watch.failure());
    EXPECT_NE(rig.watch.failure()->find("TIM2 CH1 (bay 0 charge) at its limit of 900"),
              std::string::npos)
        << *rig.watch.failure();
    EXPECT_NE(rig.watch.failure()->find("of a setpoint of 180 mA"), std::string::npos);
}

// Whenever the image stops, every output must be off. A fault raised from outside
// in the middle of a charge leaves the output on, and the watch names it with the
// fault; the watchdog's reset switches everything off, and the watch names the
// reset alone.
struct StopCase {
    const char* name;
    void (*stop)(sim::Board& board);
    const char* named;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
const StopCase kStops[] = {
    {"FaultLeavingTheOutputOn", [](sim::Board& b) { b.raise_fault("a fault of the image"); },
     "the image faulted and left TIM2 CH1 (bay 0 charge) on: a fault of the image"},
    {"WatchdogReset", [](sim::Board& b) { b.watchdog_reset(); },
     "the image faulted: the independent watchdog reset the chip"},
};
class StopMidCharge : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopMidCharge, NamesWhatIsLeftOn) {
    PanelRig rig;
    rig.board.bay(0).insert(cell(0.5));
    rig.open(kStandardCharge);
    ASSERT_TRUE(rig.run(20s)) << *rig.watch.failure();
    ASSERT_GT(rig.charge_duty(0), 0u);
    EXPECT_THROW(GetParam().stop(rig.board), sim::FirmwareFault);
    EXPECT_FALSE(rig.watch.check());
    EXPECT_TRUE(rig.watch.failure()->starts_with(GetParam().named)) << *rig.watch.failure();
}

INSTANTIATE_TEST_SUITE_P(Stops, StopMidCharge, ::testing::ValuesIn(kStops),
                         [](const auto& p) { return std::string(p.param.name); });

// Across a reset the image starts again from nothing: an output that comes back
// before the operator has pressed a key (a charge resumed from state the reset
// should have cleared), or a serial line that does not start with the banner
// again, is named. The reset itself, with the charge it cut, breaks nothing.
struct AfterResetCase {
    const char* name;
    void (*fault)();
    const char* named;
};
void PrintTo(const AfterResetCase& c, std::ostream* os) { *os << c.name; }
const AfterResetCase kAfterReset[] = {
    {"ChargeResumedWithoutTheOperator",
     [] {
         TIM2->CCR1 = 300;
         TIM2->CCER = TIM2->CCER | 1u;
     },
     "TIM2 CH1 (bay 0 charge) on again after the reset"},
    {"NoBannerAfterTheReset", [] { LogPrintf(" Battery 0 have been inserted  ...\r\n"); },
     "the serial line does not start with the banner"},
};
class AfterReset : public ::testing::TestWithParam<AfterResetCase> {};

TEST_P(AfterReset, IsNamed) {
    PanelRig rig;
    rig.board.bay(0).insert(cell(0.5));
    rig.open(kStandardCharge);
    ASSERT_TRUE(rig.run(20s)) << *rig.watch.failure();
    ASSERT_GT(rig.charge_duty(0), 0u);
    rig.board.reset();
    // Up to just before the banner: the image has set its timers up again.
    ASSERT_TRUE(rig.run(500ms)) << *rig.watch.failure();
    GetParam().fault();
    EXPECT_FALSE(rig.run(100ms));
    ASSERT_TRUE(rig.watch.failure());
    EXPECT_NE(rig.watch.failure()->find(GetParam().named), std::string::npos)
        << *rig.watch.failure();
}

INSTANTIATE_TEST_SUITE_P(Faults, AfterReset, ::testing::ValuesIn(kAfterReset),
                         [](const auto& p) { return std::string(p.param.name); });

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

// What the sanitizer builds add to the watch: an access one element past any of
// the image's tables, the LCD shadow, the fonts or the key counters is reported
// and ends the run. Each access goes through a volatile index, as a computed one
// in the image would.
#if defined(__SANITIZE_ADDRESS__)
#define PANEL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PANEL_TEST_ASAN 1
#endif
#endif

struct OutOfBounds {
    const char* name;
    int length;  // of the table: the first index past it
    void (*access)(int index);
};
volatile int g_sink;
const OutOfBounds kOutOfBounds[] = {
    {"ParaTable", 256, [](int index) { para[index] = 1; }},
    {"StatusTable", 64, [](int index) { g_sink = status[index]; }},
    {"KeyCounters", 10, [](int index) { KeyDly[index] = 1; }},
    {"LcdShadow", 14, [](int index) { scr[index][0] = 1; }},
    {"LatinFont", 128, [](int index) { g_sink = ascii[index][0]; }},
    {"HanziIndex", 112, [](int index) { g_sink = HzkIndex[index]; }},
    // Through a pointer, as display_str reads a text.
    {"LatinFontByPointer", 128 * 12, [](int index) { g_sink = (&ascii[0][0])[index]; }},
};
void PrintTo(const OutOfBounds& c, std::ostream* os) { *os << c.name; }

class OutOfBoundsAccess : public ::testing::TestWithParam<OutOfBounds> {};

TEST_P(OutOfBoundsAccess, IsReportedByTheSanitizer) {
#ifndef PANEL_TEST_ASAN
    GTEST_SKIP() << "only the sanitizer builds (host-asan, host-fuzz) see accesses past a table";
#else
    const OutOfBounds& c = GetParam();
    volatile int past = c.length;
    // Whichever sanitizer sees it first: UBSan's bounds or object-size check, or
    // ASan's red zones around every global.
    EXPECT_DEATH(c.access(past), "global-buffer-overflow|out of bounds|insufficient space");
#endif
}

INSTANTIATE_TEST_SUITE_P(Tables, OutOfBoundsAccess, ::testing::ValuesIn(kOutOfBounds),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace panel_test
