// The normal charge and the bay state machines: how a charge ends (by voltage,
// by time), the full and removal messages, the LEDs, and a cell pulled out
// while it charges.
#include "charge_rig.h"

using namespace charge_test;

namespace {

INT16U& state(int bay) { return status[bay == 0 ? 7 : 27]; }
INT16U& enable(int bay) { return para[bay == 0 ? 38 : 156]; }
volatile INT32U& elapsed(int bay) {
    return bay == 0 ? Bat0_Charge_Time_Count : Bat1_Charge_Time_Count;
}

// Brings a cell in `bay` through detection and acceptance: it charges from the
// next pass on.
void accept(ChargeRig& rig, int bay, const sim::Cell& c) {
    rig.board.bay(bay).insert(c);
    ASSERT_TRUE(rig.charge_until([&] { return rig.logged(kLines[bay].rechargeable); }, 13));
}

class ChargeInEachBay : public ::testing::TestWithParam<int> {};
std::string bay_name(const ::testing::TestParamInfo<int>& test) {
    return "Bay" + std::to_string(test.param);
}

}  // namespace

TEST_P(ChargeInEachBay, ChargeEndsByVoltageThenWaitsForTheCellToGo) {
    const int bay = GetParam();
    ChargeRig rig;
    accept(rig, bay, nearly_done_cell());
    const Duration charge_start = rig.board.now();
    // Regulated at 180 mA until the end voltage.
    ASSERT_TRUE(rig.charge_until(
        [&] {
            if (rig.board.now() - charge_start > 60s && !ChargeRig::sense_checked(bay)) {
                const double mA = rig.board.bay(bay).current_mA();
                EXPECT_NEAR(mA, 180, 10) << sim::format_time(rig.board.now());
            }
            return rig.logged(kLines[bay].over_by_vol);
        },
        40'000));
    // All on the call that read the voltage above 1850 mV.
    EXPECT_EQ(state(bay), 4);
    EXPECT_EQ(enable(bay), 0);
    EXPECT_EQ(rig.lines().back().text, kLines[bay].over_by_vol);
    rig.board.run_for(1ms);
    EXPECT_EQ(rig.charge_duty(bay), 0u);
    EXPECT_EQ(rig.board.bay(bay).current_mA(), 0);
    EXPECT_FALSE(rig.logged(kLines[bay].full));

    // The full message once, however long the cell stays; red lit steadily.
    rig.charge_passes(200);
    EXPECT_EQ(rig.count(kLines[bay].full), 1);
    EXPECT_EQ(rig.lines().back().text, kLines[bay].full);
    EXPECT_TRUE(rig.lit(kRedLed[bay]));
    EXPECT_FALSE(rig.lit(kGreenLed[bay]));
    EXPECT_EQ(rig.changes_after(kRedLed[bay], rig.board.now() - 5s), 0);
    EXPECT_EQ(rig.charge_duty(bay), 0u);  // between its probes

    // Taken out: seen by the next probe, within 11 passes, and the machine waits
    // for the next cell.
    rig.board.bay(bay).remove();
    ASSERT_TRUE(rig.until_logged(kLines[bay].taken_off, 11));
    EXPECT_EQ(rig.lines().back().text, kLines[bay].taken_off);
    EXPECT_EQ(state(bay), 1);
    rig.charge_passes(20);
    EXPECT_EQ(rig.count(kLines[bay].taken_off), 1);
    EXPECT_TRUE(rig.lit(kRedLed[bay]));  // the LED keeps its last mode until the next charge
}

TEST_P(ChargeInEachBay, LedFlashesRedWhileCharging) {
    const int bay = GetParam();
    ChargeRig rig;
    accept(rig, bay, cell(0.3));
    rig.charge_passes(5);
    const Duration from = rig.board.now();
    rig.charge_passes(45);  // about two seconds: one toggle per 100 ms LED pass
    EXPECT_NEAR(rig.changes_after(kRedLed[bay], from), 20, 2);
    EXPECT_EQ(rig.changes_after(kGreenLed[bay], from), 0);
    EXPECT_FALSE(rig.lit(kGreenLed[bay]));
}

// A stand-in for a cell that never reaches its end voltage: only the time limit
// ends its charge. The limit is 16 hours in milliseconds; the test sets the
// elapsed-charge counter to 5 s short of it and watches the charge end 5 s of
// virtual time later, while the main loop is held for 20 ms more on every pass
// (as by the other bay's tests): the counter keeps to time, not to passes.
TEST_P(ChargeInEachBay, ChargeEndsByTimeTrueToTimeWhileTheLoopIsHeld) {
    const int bay = GetParam(), other = 1 - bay;
    ChargeRig rig;
    EXPECT_EQ(BAT_NOR_CHARGE_MAX_TIME, 57'600'000u);
    // Whatever the counter held before, the charge starts it from 0.
    elapsed(bay) = BAT_NOR_CHARGE_MAX_TIME + 1000;
    rig.board.bay(other).insert(cell(0.3, 0.150));
    accept(rig, bay, worn_cell());
    rig.charge_passes(3);
    EXPECT_FALSE(rig.logged(kLines[bay].over_by_time));
    EXPECT_TRUE(rig.logged(kLines[other].refused));

    const Duration set_at = rig.board.now();
    elapsed(bay) = BAT_NOR_CHARGE_MAX_TIME - 5000;
    int passes = 0;
    ASSERT_TRUE(rig.charge_until(
        [&] {
            ++passes;
            rig.board.run_for(20ms);
            return rig.logged(kLines[bay].over_by_time);
        },
        400));
    const double waited = sim::seconds(rig.time_of(kLines[bay].over_by_time) - set_at);
    EXPECT_GE(waited, 5.001);
    EXPECT_LT(waited, 5.001 + 0.045 + 0.020 + 0.030);  // at most one pass late
    // Counting 45 ms passes would have taken some 110 of them; the held loop
    // made each pass last longer, so fewer came.
    EXPECT_LT(passes, 90);
    EXPECT_EQ(state(bay), 4);
    EXPECT_EQ(enable(bay), 0);
    EXPECT_FALSE(rig.logged(kLines[bay].over_by_vol));
    rig.charge_pass();
    EXPECT_EQ(rig.count(kLines[bay].full), 1);
}

// SoftTimer wraps after some 24.8 days of running; the elapsed-charge counters
// count on across the wrap.
TEST(ChargeTime, CountsOnAcrossTheWrapOfTheTickCounter) {
    ChargeRig rig;
    accept(rig, 0, worn_cell());
    SoftTimer = 0xFFFFFFFFu - 2000;  // a second before the wrap
    rig.board.run_for(10ms);         // the counters take the jump
    elapsed(0) = BAT_NOR_CHARGE_MAX_TIME - 3000;
    const Duration set_at = rig.board.now();
    ASSERT_TRUE(rig.charge_until([&] { return rig.logged(kLines[0].over_by_time); }, 200));
    EXPECT_LT(SoftTimer, 10'000u);
    const double waited = sim::seconds(rig.time_of(kLines[0].over_by_time) - set_at);
    EXPECT_GE(waited, 3.001);
    EXPECT_LT(waited, 3.001 + 0.050);
}

// Readings set on the pins while the bay charges: the end voltage is strict.
struct EndVoltageCase {
    int bay, mV;
    bool ends;
};
void PrintTo(const EndVoltageCase& c, std::ostream* os) {
    *os << "bay " << c.bay << ", " << c.mV << " mV";
}
class EndVoltage : public ::testing::TestWithParam<EndVoltageCase> {};

TEST_P(EndVoltage, IsStrict) {
    const EndVoltageCase c = GetParam();
    ChargeRig rig;
    accept(rig, c.bay, cell(0.5));
    rig.charge_passes(3);
    rig.show(c.bay, c.mV, 180);
    rig.charge_pass();
    EXPECT_EQ(rig.logged(kLines[c.bay].over_by_vol), c.ends);
    EXPECT_EQ(state(c.bay), c.ends ? 4 : 3);
    EXPECT_EQ(enable(c.bay), c.ends ? 0 : 1);
    // A full cell that still reads at or above the threshold under the probe
    // counts as taken out, at the full state's first probe.
    rig.charge_passes(11);
    EXPECT_EQ(rig.logged(kLines[c.bay].taken_off), c.ends);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, EndVoltage,
    ::testing::Values(EndVoltageCase{0, 1850, false}, EndVoltageCase{0, 1851, true},
                      EndVoltageCase{1, 1850, false}, EndVoltageCase{1, 1851, true}),
    [](const auto& test) {
        return "Bay" + std::to_string(test.param.bay) + "At" + std::to_string(test.param.mV) + "mV";
    });

// No insertion test runs while charging: the cell is missed until the charge
// ends (here by voltage: without a cell the regulator drives the terminals up),
// and the removal is seen in the full state.
TEST_P(ChargeInEachBay, CellPulledOutMidChargeIsSeenGoneOnlyWhenFull) {
    const int bay = GetParam();
    ChargeRig rig;
    accept(rig, bay, cell(0.5));
    rig.charge_passes(400);
    rig.board.bay(bay).remove();
    ASSERT_TRUE(rig.charge_until([&] { return state(bay) != 3; }, 2000));
    const auto lines = rig.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(rig.count(kLines[bay].taken_off), 0);
    EXPECT_EQ(lines.back().text, kLines[bay].over_by_vol);
    rig.charge_pass();
    ASSERT_TRUE(rig.until_logged(kLines[bay].taken_off, 11));
    EXPECT_EQ(rig.lines()[lines.size()].text, kLines[bay].full);
    EXPECT_EQ(rig.lines().back().text, kLines[bay].taken_off);
    EXPECT_EQ(state(bay), 1);
}

INSTANTIATE_TEST_SUITE_P(Charge, ChargeInEachBay, ::testing::Values(0, 1), bay_name);

TEST(Bay1ChargeMethod, AnythingButNormalOrFastLeavesTheChargingStateDoingNothing) {
    ChargeRig rig(2);
    accept(rig, 1, cell(0.3));
    const std::size_t lines = rig.lines().size();
    rig.charge_passes(100);
    EXPECT_EQ(state(1), 3);
    EXPECT_EQ(rig.lines().size(), lines);
    EXPECT_EQ(rig.charge_duty(1), 0u);
    EXPECT_EQ(rig.board.bay(1).current_mA(), 0);
    EXPECT_GT(rig.changes_after(kRedLed[1], rig.board.now() - 2s), 15);  // flashing
}

TEST(ChargeStateMachine, StateOutsideZeroToFourIsInert) {
    ChargeRig rig;
    for (int bay = 0; bay < 2; ++bay) rig.board.bay(bay).insert(cell(0.3));
    state(0) = 5;
    state(1) = 0xFFFF;
    rig.charge_passes(30);
    EXPECT_EQ(rig.log(), "");
    EXPECT_EQ(rig.board.tim2().duty_history(1).size(), 1u);  // never driven
    EXPECT_EQ(rig.board.tim2().duty_history(2).size(), 1u);
}
