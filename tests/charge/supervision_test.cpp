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

const char* const kBlindCharge[2] = {" Battery 0 voltage abnormal ,stop charge ...\r\n",
                                     " Battery 1 voltage abnormal ,stop charge ...\r\n"};
const char* const kBlindDischarge[2] = {" Battery 0 voltage abnormal ,stop discharge ...\r\n",
                                        " Battery 1 voltage abnormal ,stop discharge ...\r\n"};

enum class Sense { Current, Voltage };

struct SenseCase {
    const char* name;
    Operation operation;
    int bay;
    Sense sense;
    int reading;  // what the input reads from some moment on, mA or mV
    Sense ended_as;
};
void PrintTo(const SenseCase& c, std::ostream* os) { *os << c.name; }

// The ceiling each operation's duty may pass for 2 s at most.
std::uint32_t ceiling(Operation op) {
    switch (op) {
        case Operation::NormalCharge: return 530;
        case Operation::FastCharge: return 777;
        case Operation::Discharge: return 394;
    }
    return 0;
}

const SenseCase kSenseCases[] = {
    // The current input opens: it reads its zero point whatever flows.
    {"NormalChargeBay0CurrentOpen", Operation::NormalCharge, 0, Sense::Current, 0, Sense::Current},
    {"NormalChargeBay1CurrentOpen", Operation::NormalCharge, 1, Sense::Current, 0, Sense::Current},
    {"FastChargeCurrentOpen", Operation::FastCharge, 1, Sense::Current, 0, Sense::Current},
    {"DischargeBay0CurrentOpen", Operation::Discharge, 0, Sense::Current, 0, Sense::Current},
    {"DischargeBay1CurrentOpen", Operation::Discharge, 1, Sense::Current, 0, Sense::Current},
    // Stuck next to the setpoint, on either side: the integral creeps, which took
    // minutes to reach the old limit of 900; the check ends it at once.
    {"NormalChargeBay0CurrentAt177", Operation::NormalCharge, 0, Sense::Current, 177,
     Sense::Current},
    {"NormalChargeBay1CurrentAt183", Operation::NormalCharge, 1, Sense::Current, 183,
     Sense::Current},
    {"FastChargeCurrentAt719", Operation::FastCharge, 1, Sense::Current, 719, Sense::Current},
    {"DischargeBay0CurrentAtMinus180", Operation::Discharge, 0, Sense::Current, -180,
     Sense::Current},
    // Saturated either way: the charge regulator reading 2.4 A drives nothing, but
    // the input no longer answers; to the discharge regulator it is no current.
    {"NormalChargeBay0CurrentSaturated", Operation::NormalCharge, 0, Sense::Current, 2400,
     Sense::Current},
    {"DischargeBay1CurrentSaturated", Operation::Discharge, 1, Sense::Current, 2400,
     Sense::Current},
    {"NormalChargeBay1CurrentAtMinus2000", Operation::NormalCharge, 1, Sense::Current, -2000,
     Sense::Current},
    // The voltage input at 0 V, stuck at a believable value, or saturated in a
    // discharge (a charge ends on that by voltage): the load no longer moves it.
    {"NormalChargeBay0VoltageAt0", Operation::NormalCharge, 0, Sense::Voltage, 0, Sense::Voltage},
    {"NormalChargeBay1VoltageAt1300", Operation::NormalCharge, 1, Sense::Voltage, 1300,
     Sense::Voltage},
    {"FastChargeVoltageAt0", Operation::FastCharge, 1, Sense::Voltage, 0, Sense::Voltage},
    {"FastChargeVoltageAt1400", Operation::FastCharge, 1, Sense::Voltage, 1400, Sense::Voltage},
    {"DischargeBay0VoltageSaturated", Operation::Discharge, 0, Sense::Voltage, 3299,
     Sense::Voltage},
    {"DischargeBay1VoltageAt1250", Operation::Discharge, 1, Sense::Voltage, 1250, Sense::Voltage},
};

class SenseFault : public ::testing::TestWithParam<SenseCase> {};

// One input stuck, the other sound: the operation ends with the line that names
// the input, within 20 s (the first check within 5 s, two or three more); its
// duty never stays above the operation's ceiling for more than 2 s on the way;
// the output is then off, and a charge waits in the refused state, a discharge in
// the discharged one, for the cell to be taken out.
TEST_P(SenseFault, EndsTheOperationWithTheInputNamed) {
    const SenseCase& c = GetParam();
    Rig r(c.operation);
    r.start(c.bay);
    const sim::BayParams p = c.bay == 0 ? sim::bay0_params() : sim::bay1_params();
    if (c.sense == Sense::Current) {
        r.rig.board.hold_input(c.bay == 0 ? sim::AnalogInput::Current0 : sim::AnalogInput::Current1,
                               ChargeRig::pin_volts(ChargeRig::current_pin_mV(p, c.reading)));
    } else {
        const int offset = static_cast<int>(std::lround(p.voltage_offset_volts * 1000));
        r.rig.board.hold_input(c.bay == 0 ? sim::AnalogInput::Voltage0 : sim::AnalogInput::Voltage1,
                               c.reading >= 3299 ? 3.3 : ChargeRig::pin_volts(c.reading + offset));
    }
    const Duration from = r.rig.board.now();
    const std::string current = r.charging() ? kLostCharge[c.bay] : kLostDischarge[c.bay];
    const std::string voltage = r.charging() ? kBlindCharge[c.bay] : kBlindDischarge[c.bay];
    const std::string& expected = c.ended_as == Sense::Current ? current : voltage;
    for (int i = 0; i < 2'000 && !r.rig.logged(current) && !r.rig.logged(voltage); ++i) r.pass();
    ASSERT_TRUE(r.rig.logged(expected)) << r.rig.log();
    EXPECT_FALSE(r.rig.logged(c.ended_as == Sense::Current ? voltage : current));
    EXPECT_LT(sim::seconds(r.rig.time_of(expected) - from), 20.0);

    // The longest stretch above the ceiling, the check's own 10 ms loads aside.
    const auto& history = r.timer().duty_history(c.bay + 1);
    double above = 0, longest = 0;
    for (std::size_t i = 0; i + 1 < history.size(); ++i) {
        if (history[i].time < from) continue;
        const double span = sim::seconds(history[i + 1].time - history[i].time);
        if (history[i].compare > ceiling(c.operation) && span > 0.02) {
            above += span;
            longest = std::max(longest, above);
        } else if (history[i].compare <= ceiling(c.operation)) {
            above = 0;
        }
    }
    EXPECT_LT(longest, 2.1);

    r.pass();
    r.rig.board.run_for(1ms);
    EXPECT_EQ(r.duty(c.bay), 0u);
    EXPECT_EQ(r.rig.board.bay(c.bay).current_mA(), 0.0);
    EXPECT_EQ(r.state(c.bay), r.charging() ? 0 : 3);
    EXPECT_EQ(r.rig.lines().back().text,
              r.charging() ? kLines[c.bay].refused : kLines[c.bay].discharge_waiting);
    if (r.charging()) {
        EXPECT_EQ(para[c.bay == 0 ? 38 : 156], 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, SenseFault, ::testing::ValuesIn(kSenseCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A healthy cell is regulated below its ceiling all through its charge and
// answers every check: the charge ends by voltage.
TEST(HealthyCells, NeverBringTheRegulatorNearItsLimit) {
    ChargeRig rig;
    for (int bay = 0; bay < 2; ++bay) rig.board.bay(bay).insert(nearly_done_cell());
    ASSERT_TRUE(rig.charge_until(
        [&] { return rig.logged(kLines[0].full) && rig.logged(kLines[1].full); }, 20'000));
    for (int bay = 0; bay < 2; ++bay) {
        std::uint32_t top = 0;
        for (const auto& e : rig.board.tim2().duty_history(bay + 1))
            if (e.compare != 900) top = std::max(top, e.compare);  // the checks' loads aside
        EXPECT_LT(top, 530u);
        EXPECT_FALSE(rig.logged(kLostCharge[bay]));
        EXPECT_FALSE(rig.logged(kBlindCharge[bay]));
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

// The fast charge ends on time once it has put in what 6 hours at 720 mA put
// in, the precharge counted at its quarter of that current: in its precharge (a
// cell that never reaches 1200 mV) after 24 hours, in its fast phase (a worn cell
// that never reaches 1800 mV) 6 hours less three quarters of the precharge's
// time; with the normal charge's time line, the full state on the next pass.
// Without the limit such a cell took 720 mA for ever; counted from acceptance,
// the precharge of a large empty cell ate into it. The counter is brought to a
// second before the limit rather than simulating the hours.
struct TimeCase {
    const char* name;
    std::optional<sim::Cell> cell;  // none: a stand-in on the pins that stays at 1 V
    INT16U phase;                   // where the charge is when the limit falls
};
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }
class FastChargeTimeLimit : public ::testing::TestWithParam<TimeCase> {};

TEST_P(FastChargeTimeLimit, EndsTheChargeOnTheChargePutIn) {
    const TimeCase& c = GetParam();
    constexpr INT32U kLimit = 21'600'000;  // ms at 720 mA
    ChargeRig rig(1);
    if (c.cell) {
        rig.board.bay(1).insert(*c.cell);
    } else {
        rig.fake_cell(1, 1000, 1010, 180);  // 55 mOhm, and it answers every load
    }
    ASSERT_TRUE(rig.until_logged(kLines[1].rechargeable, 13));
    INT32U precharge_ms = 0;
    ASSERT_TRUE(rig.charge_until(
        [&] {
            if (status[8] == 0) precharge_ms = Bat1_Charge_Time_Count;
            return status[8] == c.phase;
        },
        20'000));
    rig.charge_passes(100);
    ASSERT_EQ(status[8], c.phase);
    EXPECT_GT(static_cast<INT16S>(status[21]), 150);
    const INT32U at_limit = c.phase == 0 ? 4 * kLimit : kLimit + precharge_ms - precharge_ms / 4;
    Bat1_Charge_Time_Count = at_limit - 1000;
    rig.charge_passes(15);
    EXPECT_FALSE(rig.logged(kLines[1].over_by_time));
    ASSERT_TRUE(rig.until_logged(kLines[1].over_by_time, 20));
    EXPECT_GT(Bat1_Charge_Time_Count, at_limit - 50);
    rig.board.run_for(1ms);
    EXPECT_EQ(rig.charge_duty(1), 0u);
    EXPECT_EQ(para[156], 0);
    rig.charge_passes(2);  // the next call returns 1, and the full state follows
    EXPECT_EQ(rig.lines().back().text, kLines[1].full);
}

INSTANTIATE_TEST_SUITE_P(Phases, FastChargeTimeLimit,
                         ::testing::Values(TimeCase{"InThePrecharge", std::nullopt, 0},
                                           TimeCase{"InTheFastPhase", worn_cell(), 1}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
