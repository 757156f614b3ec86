// Discharge: regulation at 181 mA, the end voltage, the waiting message and the
// flag that bay 1 clears on insertion and bay 0 does not.
#include "charge_rig.h"

using namespace charge_test;

namespace {

INT16U& state(int bay) { return status[bay == 0 ? 9 : 29]; }

class DischargeInEachBay : public ::testing::TestWithParam<int> {};
std::string bay_name(const ::testing::TestParamInfo<int>& test) {
    return "Bay" + std::to_string(test.param);
}

// A 40 mAh cell at 60 %: some five minutes at 181 mA down to 1100 mV.
sim::Cell small_cell() { return cell(0.6, 0.060, 40); }

}  // namespace

TEST_P(DischargeInEachBay, SettlesAt181mAAndEndsBelow1100mV) {
    const int bay = GetParam();
    ChargeRig rig;
    rig.board.bay(bay).insert(small_cell());
    rig.discharge_passes(10);
    EXPECT_EQ(rig.log(), "");
    rig.discharge_pass();
    // Found and started on the same call; the output is first driven on the next.
    EXPECT_EQ(rig.log(), std::string(kLines[bay].inserted) + kLines[bay].discharge_start);
    rig.board.run_for(1ms);
    EXPECT_EQ(rig.discharge_duty(bay), 0u);

    const Duration start = rig.board.now();
    Duration settled = Duration::max();
    double sum = 0, worst = 0;
    int n = 0;
    ASSERT_TRUE(rig.discharge_until(
        [&] {
            const double mA = rig.board.bay(bay).current_mA();
            if (settled == Duration::max() && std::abs(mA + 181) < 0.05 * 181)
                settled = rig.board.now() - start;
            if (rig.board.now() - start > 90s && rig.board.bay(bay).terminal_volts() > 1.15 &&
                !ChargeRig::sense_checked(bay)) {
                sum += mA;
                worst = std::max(worst, std::abs(mA + 181));
                ++n;
            }
            return rig.logged(kLines[bay].discharge_over);
        },
        20'000));
    EXPECT_LT(sim::seconds(settled), 60);
    ASSERT_GT(n, 500);
    EXPECT_NEAR(sum / n, -181, 1.5);
    EXPECT_LT(worst, 6);
    // Ended on the call that read the voltage below 1100 mV.
    EXPECT_EQ(state(bay), 3);
    EXPECT_LT(rig.board.bay(bay).terminal_volts(), 1.100);
    rig.board.run_for(1ms);
    EXPECT_EQ(rig.discharge_duty(bay), 0u);
    EXPECT_EQ(rig.board.bay(bay).current_mA(), 0);

    rig.discharge_passes(100);
    EXPECT_EQ(rig.count(kLines[bay].discharge_waiting), 1);
    EXPECT_TRUE(rig.lit(kGreenLed[bay]));
    EXPECT_FALSE(rig.lit(kRedLed[bay]));
    EXPECT_EQ(rig.changes_after(kGreenLed[bay], rig.board.now() - 3s), 0);
    rig.board.bay(bay).remove();
    ASSERT_TRUE(rig.until_logged(kLines[bay].taken_off, 11, true));
    EXPECT_EQ(rig.lines().back().text, kLines[bay].taken_off);
    EXPECT_EQ(state(bay), 1);
}

TEST_P(DischargeInEachBay, LedFlashesGreenWhileDischarging) {
    const int bay = GetParam();
    ChargeRig rig;
    rig.board.bay(bay).insert(cell(0.6));
    rig.discharge_passes(15);
    const Duration from = rig.board.now();
    rig.discharge_passes(45);
    EXPECT_NEAR(rig.changes_after(kGreenLed[bay], from), 20, 2);
    EXPECT_EQ(rig.changes_after(kRedLed[bay], from), 0);
}

// No insertion test while discharging: a pulled cell is missed until its bay
// reads below the end voltage (at once: an empty bay reads 0 V), and its removal
// is seen in the discharged state.
TEST_P(DischargeInEachBay, CellPulledOutIsSeenGoneAfterTheDischargeEnds) {
    const int bay = GetParam();
    ChargeRig rig;
    rig.board.bay(bay).insert(cell(0.6));
    rig.discharge_passes(100);
    rig.board.bay(bay).remove();
    rig.discharge_pass();
    EXPECT_EQ(rig.lines().back().text, kLines[bay].discharge_over);
    ASSERT_TRUE(rig.until_logged(kLines[bay].taken_off, 11, true));
    const auto lines = rig.lines();
    EXPECT_EQ(lines[lines.size() - 2].text, kLines[bay].discharge_waiting);
    EXPECT_EQ(lines.back().text, kLines[bay].taken_off);
}

INSTANTIATE_TEST_SUITE_P(Discharge, DischargeInEachBay, ::testing::Values(0, 1), bay_name);

struct DischargeEndCase {
    int bay, mV;
    bool ends;
};
void PrintTo(const DischargeEndCase& c, std::ostream* os) {
    *os << "bay " << c.bay << ", " << c.mV << " mV";
}
class DischargeEnd : public ::testing::TestWithParam<DischargeEndCase> {};

TEST_P(DischargeEnd, IsStrictlyBelow1100mV) {
    const DischargeEndCase c = GetParam();
    ChargeRig rig;
    rig.show(c.bay, 1250, -150);
    rig.discharge_passes(50);
    ASSERT_EQ(state(c.bay), 2);
    rig.show(c.bay, c.mV, -181);
    rig.discharge_pass();
    EXPECT_EQ(rig.logged(kLines[c.bay].discharge_over), c.ends);
    EXPECT_EQ(state(c.bay), c.ends ? 3 : 2);
    rig.board.run_for(1ms);
    EXPECT_EQ(rig.discharge_duty(c.bay) == 0, c.ends);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, DischargeEnd,
    ::testing::Values(DischargeEndCase{0, 1100, false}, DischargeEndCase{0, 1099, true},
                      DischargeEndCase{1, 1100, false}, DischargeEndCase{1, 1099, true}),
    [](const auto& test) {
        return "Bay" + std::to_string(test.param.bay) + "At" + std::to_string(test.param.mV) + "mV";
    });

// With a steady reading of -181 mA the controller's error is 0: the duty holds.
TEST(Discharge, SteadyMinus181mAHoldsTheDuty) {
    ChargeRig rig;
    rig.show(0, 1250, -150);
    rig.discharge_passes(60);
    rig.board.run_for(1ms);
    const std::uint32_t duty = rig.discharge_duty(0);
    rig.show(0, 1250, -181);
    rig.discharge_pass();  // the proportional part of the last error goes
    rig.board.run_for(1ms);
    const std::uint32_t held = rig.discharge_duty(0);
    EXPECT_LT(held, duty);
    EXPECT_GT(held, 0u);
    rig.discharge_passes(30);
    rig.board.run_for(1ms);
    EXPECT_EQ(rig.discharge_duty(0), held);
}

// Both bays wait in the discharged state with their message logged when the
// screen is left; the cells stay in. On reopening both are found and end at
// once, and both log the message again: each machine clears its flag on
// insertion (bay 0's did not, and its line was lost).
TEST(Discharge, EachBayClearsItsWaitingFlagOnInsertion) {
    ChargeRig rig;
    for (int bay = 0; bay < 2; ++bay)
        rig.board.bay(bay).insert(cell(0.0));  // 1.0 V: below the end voltage
    rig.discharge_passes(13);
    for (int bay = 0; bay < 2; ++bay) {
        EXPECT_EQ(state(bay), 3);
        EXPECT_EQ(rig.count(kLines[bay].discharge_waiting), 1);
    }
    rig.leave(kDischarge);
    rig.discharge_passes(20);
    EXPECT_EQ(rig.count(kLines[0].inserted), 2);
    EXPECT_EQ(rig.count(kLines[1].inserted), 2);
    EXPECT_EQ(rig.count(kLines[0].discharge_over), 2);
    EXPECT_EQ(rig.count(kLines[1].discharge_over), 2);
    EXPECT_EQ(rig.count(kLines[0].discharge_waiting), 2);
    EXPECT_EQ(rig.count(kLines[1].discharge_waiting), 2);
}

TEST(DischargeStateMachine, StateZeroOrAboveThreeIsInert) {
    ChargeRig rig;
    for (int bay = 0; bay < 2; ++bay) rig.board.bay(bay).insert(cell(0.5));
    state(0) = 0;
    state(1) = 4;
    rig.discharge_passes(30);
    EXPECT_EQ(rig.log(), "");
    EXPECT_EQ(rig.board.tim2().duty_history(1).size(), 1u);
    EXPECT_EQ(rig.board.tim3().duty_history(2).size(), 1u);
}
