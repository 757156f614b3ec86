// What stops a regulated operation besides its end voltage: a current the
// regulator has lost hold of, the fast charge's time limit, and a regulator that
// starts every operation clean.
#include "PID.h"
#include "charge_rig.h"

using namespace charge_test;

namespace {

enum class Operation { NormalCharge, FastCharge, Discharge };

const char* const kLostCharge[2] = {" Battery 0 current abnormal ,stop charge ...\r\n",
                                    " Battery 1 current abnormal ,stop charge ...\r\n"};
const char* const kLostDischarge[2] = {" Battery 0 current abnormal ,stop discharge ...\r\n",
                                       " Battery 1 current abnormal ,stop discharge ...\r\n"};

struct Rig {
    explicit Rig(Operation op) : rig(op == Operation::FastCharge ? 1 : 0), operation(op) {}
    bool charging() const { return operation != Operation::Discharge; }
    void pass() { charging() ? rig.charge_pass() : rig.discharge_pass(); }
    std::uint32_t duty(int bay) const {
        return charging() ? rig.charge_duty(bay) : rig.discharge_duty(bay);
    }
    const sim::Timer& timer() const { return charging() ? rig.board.tim2() : rig.board.tim3(); }
    INT16U& state(int bay) const {
        return status[charging() ? (bay == 0 ? 7 : 27) : (bay == 0 ? 9 : 29)];
    }
    // A cell of the model found and its operation under way.
    void start(int bay) {
        rig.board.bay(bay).insert(cell(0.3));
        const std::string started =
            charging() ? kLines[bay].rechargeable : kLines[bay].discharge_start;
        for (int i = 0; i < 13 && !rig.logged(started); ++i) pass();
        ASSERT_TRUE(rig.logged(started));
        for (int i = 0; i < 200; ++i) pass();
        ASSERT_GT(duty(bay), 0u);
        ASSERT_LT(duty(bay), 900u);
    }
    ChargeRig rig;
    Operation operation;
};

struct LostCase {
    const char* name;
    Operation operation;
    int bay;
    int reading_mA;  // what the current-sense input reads from some moment on
    bool lost;
};
void PrintTo(const LostCase& c, std::ostream* os) { *os << c.name; }

const LostCase kLostCases[] = {
    // The input opens: it reads its zero point whatever flows.
    {"NormalChargeBay0SenseOpen", Operation::NormalCharge, 0, 0, true},
    {"NormalChargeBay1SenseOpen", Operation::NormalCharge, 1, 0, true},
    {"FastChargeSenseOpen", Operation::FastCharge, 1, 0, true},
    {"DischargeBay0SenseOpen", Operation::Discharge, 0, 0, true},
    {"DischargeBay1SenseOpen", Operation::Discharge, 1, 0, true},
    // Stuck just short of the setpoint: the integral still climbs to the limit.
    {"NormalChargeBay0StuckAt170", Operation::NormalCharge, 0, 170, true},
    // Saturated: some 2.4 A of charge current. The charge regulator drives its
    // output to 0, which is safe and not a lost current; to the discharge
    // regulator it reads as no discharge current, and its output goes to 900.
    {"NormalChargeBay0Saturated", Operation::NormalCharge, 0, 2400, false},
    {"DischargeBay1Saturated", Operation::Discharge, 1, 2400, true},
};

class LostCurrent : public ::testing::TestWithParam<LostCase> {};

// Sitting at its limit of 900 while it measures less than its setpoint, the
// regulator has lost the current: 2 s later the operation ends with its line,
// the output at 0 (a charge goes to the refused state and logs its refusal, a
// discharge to the discharged state), where the cell waits to be taken out.
// Without the check an open input held 900, some 1.5 A, for up to 16 hours.
TEST_P(LostCurrent, EndsTheOperationTwoSecondsAfterTheLimit) {
    const LostCase& c = GetParam();
    Rig r(c.operation);
    r.start(c.bay);
    r.rig.show(c.bay, 1300, c.reading_mA);
    const Duration from = r.rig.board.now();
    const std::string lost = r.charging() ? kLostCharge[c.bay] : kLostDischarge[c.bay];
    const int passes = c.reading_mA == 170 ? 13'000 : 2'000;
    for (int i = 0; i < passes && !r.rig.logged(lost); ++i) r.pass();
    if (!c.lost) {
        EXPECT_FALSE(r.rig.logged(lost));
        EXPECT_EQ(r.duty(c.bay), 0u);
        EXPECT_EQ(r.state(c.bay), 3);
        return;
    }
    ASSERT_TRUE(r.rig.logged(lost));
    const auto& history = r.timer().duty_history(c.bay + 1);
    const auto limit = std::find_if(history.begin(), history.end(), [&](const sim::DutyEvent& e) {
        return e.time > from && e.compare == 900;
    });
    ASSERT_NE(limit, history.end());
    const double held = sim::seconds(r.rig.time_of(lost) - limit->time);
    EXPECT_GT(held, 2.0);
    EXPECT_LT(held, 2.1);
    r.pass();
    r.rig.board.run_for(1ms);
    EXPECT_EQ(r.duty(c.bay), 0u);
    EXPECT_EQ(r.state(c.bay), r.charging() ? 0 : 3);
    EXPECT_EQ(r.rig.lines().back().text,
              r.charging() ? kLines[c.bay].refused : kLines[c.bay].discharge_waiting);
    EXPECT_EQ(para[c.bay == 0 ? 38 : 156], 0);
}

INSTANTIATE_TEST_SUITE_P(Inputs, LostCurrent, ::testing::ValuesIn(kLostCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A healthy cell is regulated far below the limit all through its charge, so
// the check never fires on one: the charge ends by voltage.
TEST(HealthyCells, NeverBringTheRegulatorNearItsLimit) {
    ChargeRig rig;
    for (int bay = 0; bay < 2; ++bay) rig.board.bay(bay).insert(nearly_done_cell());
    ASSERT_TRUE(rig.charge_until(
        [&] { return rig.logged(kLines[0].full) && rig.logged(kLines[1].full); }, 20'000));
    for (int bay = 0; bay < 2; ++bay) {
        std::uint32_t top = 0;
        for (const auto& e : rig.board.tim2().duty_history(bay + 1)) top = std::max(top, e.compare);
        EXPECT_LT(top, 600u);
        EXPECT_FALSE(rig.logged(kLostCharge[bay]));
    }
}

// A regulator record wound up by the bay's last operation (here set by hand to
// what hours at the limit would leave) no longer drives the next one: each
// charge and discharge starts clean, its first demand 8 as from start-up.
struct CleanCase {
    const char* name;
    Operation operation;
    int bay;
};
void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.name; }
class CleanRegulator : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanRegulator, StartsEveryOperation) {
    const CleanCase& c = GetParam();
    Rig r(c.operation);
    PID_DATA& pid = c.bay == 0 ? pidData1 : pidData2;
    pid.sumError = pid.maxSumError;
    pid.lastProcessValue = 1234;
    r.rig.board.bay(c.bay).insert(cell(0.3));
    const std::string started =
        r.charging() ? kLines[c.bay].rechargeable : kLines[c.bay].discharge_start;
    for (int i = 0; i < 13 && !r.rig.logged(started); ++i) r.pass();
    ASSERT_TRUE(r.rig.logged(started));
    EXPECT_EQ(pid.sumError, 0);
    EXPECT_EQ(pid.lastProcessValue, 0);
    EXPECT_EQ(pid.P_Factor, 12);  // the gains stay
    r.pass();
    r.rig.board.run_for(1ms);
    EXPECT_LT(r.duty(c.bay), 20u);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, CleanRegulator,
    ::testing::Values(CleanCase{"NormalChargeBay0", Operation::NormalCharge, 0},
                      CleanCase{"NormalChargeBay1", Operation::NormalCharge, 1},
                      CleanCase{"FastCharge", Operation::FastCharge, 1},
                      CleanCase{"DischargeBay0", Operation::Discharge, 0},
                      CleanCase{"DischargeBay1", Operation::Discharge, 1}),
    [](const auto& p) { return std::string(p.param.name); });

// The fast charge ends on time 4 hours after the cell was accepted, in its
// precharge (a cell that never reaches 1200 mV) as in its fast phase (a worn
// cell that never reaches 1800 mV), with the normal charge's time line; the full
// state follows on the next pass. Without the limit such a cell took 720 mA for
// ever. The counter is brought to a second before the limit rather than
// simulating the 4 hours.
struct TimeCase {
    const char* name;
    sim::Cell cell;
    INT16U phase;  // where the charge is when the limit falls
};
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }
class FastChargeTimeLimit : public ::testing::TestWithParam<TimeCase> {};

TEST_P(FastChargeTimeLimit, EndsTheChargeAfterFourHours) {
    const TimeCase& c = GetParam();
    ChargeRig rig(1);
    rig.board.bay(1).insert(c.cell);
    ASSERT_TRUE(rig.charge_until([&] { return rig.logged(kLines[1].rechargeable); }, 13));
    ASSERT_TRUE(rig.charge_until([&] { return status[8] == c.phase; }, 20'000));
    rig.charge_passes(100);
    ASSERT_EQ(status[8], c.phase);
    EXPECT_GT(rig.board.bay(1).current_mA(), 150);
    Bat1_Charge_Time_Count = 14'400'000 - 1000;
    rig.charge_passes(15);
    EXPECT_FALSE(rig.logged(kLines[1].over_by_time));
    ASSERT_TRUE(rig.charge_until([&] { return rig.logged(kLines[1].over_by_time); }, 20));
    EXPECT_GT(Bat1_Charge_Time_Count, 14'400'000u);
    rig.board.run_for(1ms);
    EXPECT_EQ(rig.charge_duty(1), 0u);
    EXPECT_EQ(rig.board.bay(1).current_mA(), 0.0);
    EXPECT_EQ(para[156], 0);
    rig.charge_passes(2);  // the next call returns 1, and the full state follows
    EXPECT_EQ(rig.lines().back().text, kLines[1].full);
}

sim::Cell shorted() {
    return sim::Cell{
        {.internal_resistance_ohm = 0.002, .empty_voltage = 0.0, .overcharge_voltage = 0.02}};
}

INSTANTIATE_TEST_SUITE_P(Phases, FastChargeTimeLimit,
                         ::testing::Values(TimeCase{"InThePrecharge", shorted(), 0},
                                           TimeCase{"InTheFastPhase", worn_cell(), 1}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
