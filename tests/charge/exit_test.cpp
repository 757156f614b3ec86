// Leaving a charge-function screen: what ChargeFuncExit stops for each row of
// the charge-function menu, and what it leaves as it was.
#include "charge_rig.h"

using namespace charge_test;

namespace {

enum class Running { Charge, Discharge };

struct ExitCase {
    const char* name;
    INT8U row;
    Running running;
    const char* line;  // logged on leaving, or ""
};

const char* const kExitCharge = " Exit from normal charge  ...\r\n";
const char* const kExitDischarge = " Exit from discharge  ...\r\n";

// What the operator and the tables show of both bays.
struct Picture {
    std::uint32_t charge_duty[2], discharge_duty[2];
    INT16U charge_state[2], discharge_state[2], enable[2];
    INT16U presence[2], resistance[2], fast_phase;
    INT32U elapsed[2];

    static Picture of(const ChargeRig& rig) {
        return {{rig.charge_duty(0), rig.charge_duty(1)},
                {rig.discharge_duty(0), rig.discharge_duty(1)},
                {status[7], status[27]},
                {status[9], status[29]},
                {para[38], para[156]},
                {para[33], para[133]},
                {status[6], status[26]},
                status[8],
                {Bat0_Charge_Time_Count, Bat1_Charge_Time_Count}};
    }
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ChargeFuncExitTest : public ::testing::TestWithParam<ExitCase> {};

}  // namespace

TEST_P(ChargeFuncExitTest, StopsWhatItsScreenDroveAndNothingElse) {
    const ExitCase c = GetParam();
    ChargeRig rig;
    for (int bay = 0; bay < 2; ++bay) rig.board.bay(bay).insert(cell(0.5));
    if (c.running == Running::Charge) {
        rig.charge_passes(60);
    } else {
        rig.discharge_passes(60);
    }
    status[8] = 2;  // a fast-charge phase to keep
    rig.board.run_for(1ms);
    const Picture before = Picture::of(rig);
    for (int bay = 0; bay < 2; ++bay) {
        ASSERT_GT(
            c.running == Running::Charge ? before.charge_duty[bay] : before.discharge_duty[bay],
            0u);
    }
    const std::size_t lines = rig.lines().size();

    rig.leave(c.row);
    rig.board.run_for(150ms);  // an LED pass, and the outputs' next period
    const Picture after = Picture::of(rig);

    const auto since = rig.lines();
    ASSERT_EQ(since.size(), lines + (*c.line != '\0' ? 1 : 0));
    if (*c.line != '\0') {
        EXPECT_EQ(since.back().text, c.line);
    }
    for (int bay = 0; bay < 2; ++bay) {
        SCOPED_TRACE(bay);
        // Every row: both LEDs dark.
        EXPECT_FALSE(rig.lit(kRedLed[bay]));
        EXPECT_FALSE(rig.lit(kGreenLed[bay]));
        if (c.row == kStandardCharge) {
            EXPECT_EQ(after.charge_duty[bay], 0u);
            EXPECT_EQ(after.enable[bay], 0);
            EXPECT_EQ(after.charge_state[bay], 1);
        } else {
            EXPECT_EQ(after.charge_duty[bay], before.charge_duty[bay]);
            EXPECT_EQ(after.enable[bay], before.enable[bay]);
            EXPECT_EQ(after.charge_state[bay], before.charge_state[bay]);
        }
        if (c.row == kDischarge) {
            EXPECT_EQ(after.discharge_duty[bay], 0u);
            EXPECT_EQ(after.discharge_state[bay], 1);
        } else {
            EXPECT_EQ(after.discharge_duty[bay], before.discharge_duty[bay]);
            EXPECT_EQ(after.discharge_state[bay], before.discharge_state[bay]);
        }
        EXPECT_EQ(after.presence[bay], 1);
        EXPECT_EQ(after.resistance[bay], before.resistance[bay]);
        // The elapsed-charge counters go on counting.
        EXPECT_NEAR(static_cast<double>(after.elapsed[bay] - before.elapsed[bay]), 150, 2);
    }
    EXPECT_EQ(after.fast_phase, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ChargeFuncExitTest,
    ::testing::Values(
        ExitCase{"StandardChargeWhileCharging", kStandardCharge, Running::Charge, kExitCharge},
        ExitCase{"StandardChargeWhileDischarging", kStandardCharge, Running::Discharge,
                 kExitCharge},
        ExitCase{"FastChargeWhileCharging", kFastCharge, Running::Charge, ""},
        ExitCase{"ResistanceWhileCharging", kResistance, Running::Charge, ""},
        ExitCase{"DischargeWhileDischarging", kDischarge, Running::Discharge, kExitDischarge},
        ExitCase{"DischargeWhileCharging", kDischarge, Running::Charge, kExitDischarge},
        ExitCase{"RepairWhileDischarging", kRepair, Running::Discharge, ""},
        ExitCase{"UnknownRowWhileCharging", 9, Running::Charge, ""}),
    [](const auto& test) { return std::string(test.param.name); });

// After leaving in the middle of a charge, reopening does not resume it: the
// cell is found again on the eleventh pass and tested again before it charges.
TEST(ChargeFuncExit, ReopenedStandardChargeTestsTheCellAgain) {
    ChargeRig rig;
    for (int bay = 0; bay < 2; ++bay) rig.board.bay(bay).insert(cell(0.5));
    rig.charge_passes(100);
    rig.leave(kStandardCharge);
    EXPECT_EQ(rig.count(kExitCharge), 1);
    rig.board.run_for(10s);  // some other screen
    rig.charge_passes(10);
    rig.board.run_for(1ms);
    for (int bay = 0; bay < 2; ++bay) {
        EXPECT_EQ(rig.count(kLines[bay].inserted), 1);
        EXPECT_EQ(rig.charge_duty(bay), 0u);
    }
    rig.charge_passes(2);
    for (int bay = 0; bay < 2; ++bay) {
        EXPECT_EQ(rig.count(kLines[bay].inserted), 2);
        EXPECT_EQ(rig.count(kLines[bay].rechargeable), 2);
    }
    rig.charge_passes(600);
    for (int bay = 0; bay < 2; ++bay) EXPECT_NEAR(rig.board.bay(bay).current_mA(), 180, 5);
    EXPECT_EQ(rig.count(kExitCharge), 1);
}

// Leaving the discharge screen while bay 0 waits with its message logged leaves
// its flag set, and the next cell's insertion clears it: the next discharge logs
// its waiting message too.
TEST(ChargeFuncExit, TheNextCellAfterAnExitLogsItsWaitingMessage) {
    ChargeRig rig;
    rig.board.bay(0).insert(cell(0.0));
    rig.discharge_passes(13);
    ASSERT_EQ(rig.count(kLines[0].discharge_waiting), 1);
    rig.leave(kDischarge);
    rig.board.bay(0).remove();
    rig.discharge_passes(20);
    rig.board.bay(0).insert(cell(0.0));
    rig.discharge_passes(13);
    EXPECT_EQ(rig.count(kLines[0].discharge_over), 2);
    EXPECT_EQ(rig.count(kLines[0].discharge_waiting), 2);
}
