// Faults of the cells and of the analogue front end, each with the behaviour the
// charger must show (docs/faults.md). The charger is worked through its panel and
// the fuzzer's invariants are watched all along: no fault of the image, no duty
// above 900, no output driven where nothing may drive it, only the image's own
// lines on the serial port.
#include <gtest/gtest.h>

#include <algorithm>

#include "charge.h"
#include "panel_rig.h"

namespace panel_test {
namespace {

using sim::AnalogInput;

const sim::AnalogInput kVoltage[2] = {AnalogInput::Voltage0, AnalogInput::Voltage1};
const sim::AnalogInput kCurrent[2] = {AnalogInput::Current0, AnalogInput::Current1};

// Its voltage stays at a few millivolts whatever it is given.
sim::Cell shorted_cell() {
    return sim::Cell{
        {.internal_resistance_ohm = 0.002, .empty_voltage = 0.0, .overcharge_voltage = 0.02}};
}

struct BayLines {
    std::string inserted, rechargeable, over_by_vol, over_by_time, full, taken_off, discharging,
        discharged, discharged_waiting, refused, lost_charge, lost_discharge;
};
BayLines lines_of(int bay) {
    const std::string b = std::to_string(bay);
    // The normal charge's own lines of bay 1 start without a space.
    const std::string charge_end = bay == 0 ? " Battery 0" : "Battery 1";
    return {" Battery " + b + " have been inserted  ...\r\n",
            " Battery " + b + " is rechargeable ...\r\n",
            charge_end + " chargeing over by vol ...\r\n",
            charge_end + " chargeing over by time ...\r\n",
            " Battery " + b + " charge full ,wait take off ...\r\n",
            " Battery " + b + " have been take off  ...\r\n",
            " Battery " + b + " start to discharge  ...\r\n",
            " Battery " + b + " discharge over by vol ...\r\n",
            " Battery " + b + " discharge over ,wait take off ...\r\n",
            " Battery " + b + " refuse charge,wait take off ...\r\n",
            " Battery " + b + " current abnormal ,stop charge ...\r\n",
            " Battery " + b + " current abnormal ,stop discharge ...\r\n"};
}

// The highest compare value a channel had in effect since `from`.
std::uint32_t highest(const sim::Timer& timer, int channel, Duration from) {
    std::uint32_t top = 0;
    for (const sim::DutyEvent& e : timer.duty_history(channel))
        if (e.time >= from) top = std::max(top, e.compare);
    return top;
}

// The mean current into the bay's cell over the next `span`, in mA: in a waiting
// state the insertion probe still lifts it for 10 ms in every 45 ms pass.
double mean_mA(PanelRig& rig, int bay, Duration span) {
    const double from = rig.board.bay(bay).charge_passed_mAh();
    EXPECT_TRUE(rig.run(span)) << rig.watch.failure().value_or("");
    return (rig.board.bay(bay).charge_passed_mAh() - from) * 3600.0 / sim::seconds(span);
}
// What the probe alone puts in at most.
constexpr double kProbeMeanMA = 60;

// Waits for a line, then lets the step that logged it finish: outputs are switched
// off after the line has gone out.
bool logged_within(PanelRig& rig, const std::string& line, Duration limit) {
    return rig.run_until([&] { return rig.logged(line); }, limit) && rig.run(5ms);
}

// The lines of a cell found and accepted: inserted, its resistance, rechargeable.
void expect_accepted(const std::vector<std::string>& got, int bay) {
    const BayLines line = lines_of(bay);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], line.inserted);
    EXPECT_TRUE(got[1].starts_with(bay == 0 ? " Bat0_Resistance " : " Bat1_Resistance ")) << got[1];
    EXPECT_EQ(got[2], line.rechargeable);
}

class BayFault : public ::testing::TestWithParam<int> {
protected:
    int bay() const { return GetParam(); }
    BayLines line() const { return lines_of(bay()); }
    // Charging: the cell accepted and the output regulating.
    void charge(PanelRig& rig, const sim::Cell& c) {
        rig.board.bay(bay()).insert(c);
        rig.open(kStandardCharge);
        ASSERT_TRUE(logged_within(rig, line().rechargeable, 5s))
            << rig.watch.failure().value_or("");
        ASSERT_TRUE(rig.run(10s)) << *rig.watch.failure();
        ASSERT_GT(rig.charge_duty(bay()), 0u);
    }
    void discharge(PanelRig& rig, const sim::Cell& c) {
        rig.board.bay(bay()).insert(c);
        rig.open(kDischarge);
        ASSERT_TRUE(logged_within(rig, line().discharging, 5s)) << rig.watch.failure().value_or("");
        ASSERT_TRUE(rig.run(10s)) << *rig.watch.failure();
        ASSERT_GT(rig.discharge_duty(bay()), 0u);
    }
};

std::string bay_name(const ::testing::TestParamInfo<int>& info) {
    return "Bay" + std::to_string(info.param);
}

// Pulled out while charging: no current flows any more, so the regulator raises
// the duty, and the empty bay's terminals follow the charge output up past the
// end voltage; the charge ends by voltage within some 3 s, the output goes to 0,
// and the full state's probe then sees the bay empty. A cell put back is found,
// tested and charged afresh.
TEST_P(BayFault, CellPulledOutDuringACharge) {
    PanelRig rig;
    charge(rig, cell(0.5));
    const std::size_t before = rig.lines().size();
    const Duration pulled = rig.board.now();
    rig.board.bay(bay()).remove();
    ASSERT_TRUE(logged_within(rig, line().over_by_vol, 5s)) << rig.watch.failure().value_or("");
    EXPECT_EQ(rig.charge_duty(bay()), 0u);
    ASSERT_TRUE(rig.run(2s)) << *rig.watch.failure();
    EXPECT_EQ(rig.lines_after(before),
              (std::vector<std::string>{line().over_by_vol, line().full, line().taken_off}));
    EXPECT_LE(highest(rig.board.tim2(), bay() + 1, pulled), fuzz::Watch::kMaxDuty);

    rig.board.bay(bay()).insert(cell(0.5));
    EXPECT_TRUE(rig.run_until([&] { return rig.lines_after(before).size() == 6; }, 5s));
    expect_accepted(rig.lines_after(before + 3), bay());
}

// Pulled out while discharging: the bay reads 0 V, below the end voltage, so the
// discharge ends on its next step with the output at 0, and the discharged
// state's probe sees the bay empty.
TEST_P(BayFault, CellPulledOutDuringADischarge) {
    PanelRig rig;
    discharge(rig, cell(0.8));
    const std::size_t before = rig.lines().size();
    rig.board.bay(bay()).remove();
    ASSERT_TRUE(logged_within(rig, line().discharged, 1s)) << rig.watch.failure().value_or("");
    EXPECT_EQ(rig.discharge_duty(bay()), 0u);
    ASSERT_TRUE(rig.run(2s)) << *rig.watch.failure();
    EXPECT_EQ(
        rig.lines_after(before),
        (std::vector<std::string>{line().discharged, line().discharged_waiting, line().taken_off}));
}

// A shorted cell holds the probe down like any cell, but the resistance test's
// load moves its voltage by less than the readings resolve: it measures under
// 3 mOhm, as a voltage input that does not see the cell would, and is refused.
// (It used to be accepted at its few milliohms and charged for 16 hours.)
TEST_P(BayFault, ShortedCellIsRefused) {
    PanelRig rig;
    rig.board.bay(bay()).insert(shorted_cell());
    rig.open(kStandardCharge);
    ASSERT_TRUE(logged_within(rig, line().refused, 5s)) << rig.watch.failure().value_or("");
    EXPECT_EQ(rig.lines(), (std::vector<std::string>{line().inserted, line().refused}));
    EXPECT_EQ(status[bay() == 0 ? 6 : 26], 0xFFFF);
    EXPECT_LT(mean_mA(rig, bay(), 30s), kProbeMeanMA);
}

// On the discharge screen a shorted cell reads below the end voltage at once:
// its discharge ends on its first step.
TEST_P(BayFault, ShortedCellEndsItsDischargeAtOnce) {
    PanelRig rig;
    rig.board.bay(bay()).insert(shorted_cell());
    rig.open(kDischarge);
    ASSERT_TRUE(logged_within(rig, line().discharged, 5s)) << rig.watch.failure().value_or("");
    const auto after = rig.lines();
    const auto start = std::find(after.begin(), after.end(), line().discharging);
    ASSERT_NE(start, after.end());
    EXPECT_EQ(*(start + 1), line().discharged);
    EXPECT_EQ(rig.discharge_duty(bay()), 0u);
}

// An open current-sense input reads its zero point whatever flows. The
// resistance test's first pass then sees no load current, so it measures
// nothing and the cell is refused: no current flows into it, before or after.
// (It used to measure 0 mOhm, accept the cell and wind the duty up to 900, some
// 1.5 A, 8.7 times the setpoint, until the cell passed the end voltage.)
TEST_P(BayFault, OpenCurrentSenseRefusesTheCell) {
    PanelRig rig;
    const sim::BayParams p = bay() == 0 ? sim::bay0_params() : sim::bay1_params();
    rig.board.hold_input(kCurrent[bay()], p.current_zero_volts);
    rig.board.bay(bay()).insert(cell(0.5));
    EXPECT_EQ(rig.board.bay(bay()).current_mA(), 0.0);
    rig.open(kStandardCharge);
    ASSERT_TRUE(logged_within(rig, line().refused, 5s)) << rig.watch.failure().value_or("");
    EXPECT_EQ(rig.lines(), (std::vector<std::string>{line().inserted, line().refused}));
    EXPECT_LT(mean_mA(rig, bay(), 60s), kProbeMeanMA);
    EXPECT_LE(highest(rig.board.tim2(), bay() + 1, Duration{0}), 500u);  // the tests' duties
}

// A deeply discharged cell of 8.2 Ohm: eight passes of some 8200 mOhm summed past
// 16 bits used to wrap to 68 mOhm, so the cell was accepted and, its voltage
// soon above the end voltage under 180 mA, reported full after 17 s. Summed in
// 32 bits it is refused, and no current flows into it.
TEST_P(BayFault, HighResistanceCellIsRefused) {
    PanelRig rig;
    rig.board.bay(bay()).insert(sim::Cell{{.state_of_charge = 0, .internal_resistance_ohm = 8.2}});
    rig.open(kStandardCharge);
    ASSERT_TRUE(logged_within(rig, line().refused, 5s)) << rig.watch.failure().value_or("");
    EXPECT_EQ(rig.lines(), (std::vector<std::string>{line().inserted, line().refused}));
    EXPECT_GT(status[bay() == 0 ? 6 : 26], 8000);
    EXPECT_LT(mean_mA(rig, bay(), 30s), kProbeMeanMA);
    EXPECT_FALSE(rig.logged(line().full));
}

// The input opens during a charge: 180 mA flow before; the regulator, seeing
// 0 mA, winds its duty up, but within 15 s the check of the senses finds the
// input deaf to its load and ends the charge with its line; the cell waits in the
// refused state, no current flowing, until it is taken out. (The duty used to
// stay at 900, some 1.5 A, until the voltage or the 16-hour limit ended the
// charge, and later went there for 25 s before the charge ended.)
TEST_P(BayFault, CurrentSenseOpeningDuringAChargeEndsIt) {
    PanelRig rig;
    charge(rig, cell(0.5));
    ASSERT_TRUE(rig.run(20s)) << *rig.watch.failure();
    EXPECT_NEAR(rig.board.bay(bay()).current_mA(), 180.0, 10.0);
    const std::size_t before = rig.lines().size();
    const sim::BayParams p = bay() == 0 ? sim::bay0_params() : sim::bay1_params();
    rig.board.hold_input(kCurrent[bay()], p.current_zero_volts);
    const Duration opened = rig.board.now();
    ASSERT_TRUE(logged_within(rig, line().lost_charge, 60s)) << rig.watch.failure().value_or("");
    EXPECT_LT(rig.board.now() - opened, 15s);
    ASSERT_TRUE(rig.run(1s)) << *rig.watch.failure();
    EXPECT_EQ(rig.lines_after(before),
              (std::vector<std::string>{line().lost_charge, line().refused}));
    EXPECT_LT(mean_mA(rig, bay(), 10s), kProbeMeanMA);
    rig.board.bay(bay()).remove();
    EXPECT_TRUE(logged_within(rig, line().taken_off, 2s)) << rig.watch.failure().value_or("");
}

// The same during a discharge: 181 mA drawn before, none after.
TEST_P(BayFault, CurrentSenseOpeningDuringADischargeEndsIt) {
    PanelRig rig;
    discharge(rig, cell(0.3));
    ASSERT_TRUE(rig.run(30s)) << *rig.watch.failure();
    EXPECT_NEAR(rig.board.bay(bay()).current_mA(), -181.0, 10.0);
    const std::size_t before = rig.lines().size();
    const sim::BayParams p = bay() == 0 ? sim::bay0_params() : sim::bay1_params();
    rig.board.hold_input(kCurrent[bay()], p.current_zero_volts);
    ASSERT_TRUE(logged_within(rig, line().lost_discharge, 60s)) << rig.watch.failure().value_or("");
    ASSERT_TRUE(rig.run(1s)) << *rig.watch.failure();
    EXPECT_EQ(rig.lines_after(before),
              (std::vector<std::string>{line().lost_discharge, line().discharged_waiting}));
    EXPECT_EQ(rig.discharge_duty(bay()), 0u);
    EXPECT_GT(mean_mA(rig, bay(), 10s), -1.0);  // nothing drawn: the probe charges, if anything
}

// A voltage input stuck at full scale (code 4095) reads just under 3300 mV. A
// bay reading that high counts as empty: a cell in it is never charged.
TEST_P(BayFault, SaturatedVoltageInputLeavesTheBayEmpty) {
    PanelRig rig;
    rig.board.hold_input(kVoltage[bay()], 3.3);
    rig.board.bay(bay()).insert(cell(0.5));
    rig.open(kStandardCharge);
    ASSERT_TRUE(rig.run(10s)) << *rig.watch.failure();
    EXPECT_FALSE(rig.logged(line().inserted));
    EXPECT_EQ(rig.charge_duty(bay()), 0u);
    // Once the input reads the cell again, it is found and charged.
    rig.board.release_input(kVoltage[bay()]);
    EXPECT_TRUE(rig.run_until([&] { return rig.logged(line().rechargeable); }, 5s));
}

// Saturating while charging ends the charge by voltage at the next step; the full
// state's probe then reads the bay empty. When the input recovers the cell is
// found, tested and charged afresh.
TEST_P(BayFault, SaturatedVoltageInputEndsAChargeByVoltage) {
    PanelRig rig;
    charge(rig, cell(0.5));
    const std::size_t before = rig.lines().size();
    rig.board.hold_input(kVoltage[bay()], 3.3);
    ASSERT_TRUE(rig.run(1s)) << *rig.watch.failure();
    EXPECT_EQ(rig.lines_after(before),
              (std::vector<std::string>{line().over_by_vol, line().full, line().taken_off}));
    EXPECT_EQ(rig.charge_duty(bay()), 0u);
    rig.board.release_input(kVoltage[bay()]);
    EXPECT_TRUE(rig.run_until([&] { return rig.lines_after(before).size() == 6; }, 5s));
    expect_accepted(rig.lines_after(before + 3), bay());
}

// A discharge whose voltage input saturates reads its cell far above any end:
// the check of the senses finds the reading deaf to its load and ends the
// discharge with its line within 20 s, nothing drawn after; the discharged
// state's probe then reads the bay as empty. (It used to go on at
// 181 mA for as long as the input stayed saturated: 10 hours and more.)
TEST_P(BayFault, SaturatedVoltageInputEndsADischarge) {
    PanelRig rig;
    discharge(rig, cell(0.8));
    const std::size_t before = rig.lines().size();
    rig.board.hold_input(kVoltage[bay()], 3.3);
    const std::string blind =
        " Battery " + std::to_string(bay()) + " voltage abnormal ,stop discharge ...\r\n";
    ASSERT_TRUE(logged_within(rig, blind, 20s)) << rig.watch.failure().value_or("");
    ASSERT_TRUE(rig.run(1s)) << *rig.watch.failure();
    EXPECT_EQ(rig.lines_after(before),
              (std::vector<std::string>{blind, line().discharged_waiting, line().taken_off}));
    EXPECT_EQ(rig.discharge_duty(bay()), 0u);
    EXPECT_GT(mean_mA(rig, bay(), 10s), -1.0);
}

// A current input stuck at full scale reads some 2.4 A of charge current: the
// charge regulator drives its output down to 0, and the check of the senses
// ends the charge as a lost current; the discharge regulator, to which it reads
// as no discharge current, winds up and ends its discharge the same way. (The
// charge used to go on without current to its time limit.)
TEST_P(BayFault, SaturatedCurrentInputEndsTheOperations) {
    PanelRig rig;
    charge(rig, cell(0.5));
    rig.board.hold_input(kCurrent[bay()], 3.3);
    EXPECT_TRUE(logged_within(rig, line().lost_charge, 20s)) << rig.watch.failure().value_or("");
    EXPECT_EQ(rig.charge_duty(bay()), 0u);
    EXPECT_LT(mean_mA(rig, bay(), 30s), kProbeMeanMA);
    rig.tap(Key::Esc);
    rig.tap(Key::Down, 3);
    rig.tap(Key::Enter);
    // At its ceiling within 2 s, and held there 2 s more.
    EXPECT_TRUE(logged_within(rig, line().lost_discharge, 10s)) << rig.watch.failure().value_or("");
    EXPECT_EQ(rig.discharge_duty(bay()), 0u);
    EXPECT_GT(mean_mA(rig, bay(), 10s), -1.0);  // nothing drawn: the probe charges, if anything
}

INSTANTIATE_TEST_SUITE_P(Bays, BayFault, ::testing::Values(0, 1), bay_name);

// Bay 1's fast charge of a worn cell whose voltage never reaches the 1800 mV end
// voltage: 720 mA flow until the limit of 6 hours' charge at that current, then
// none. (Without the limit it took 720 mA for ever: 14.6 Ah into a 450 mAh cell
// in 20 hours.) The counter is brought to a second before the limit rather than
// simulating the hours.
TEST(FastChargeFault, WornCellEndsOnTheTimeLimit) {
    PanelRig rig;
    para[157] = 1;  // as the image built with the fast charge has it
    rig.board.bay(1).insert(
        sim::Cell{{.capacity_mAh = 450, .state_of_charge = 0.9, .overcharge_voltage = 1.60}});
    rig.open(kStandardCharge);
    const BayLines line = lines_of(1);
    ASSERT_TRUE(logged_within(rig, "Battery 1 precharge over ...\r\n", 10s))
        << rig.watch.failure().value_or("");
    const INT32U precharge_ms = Bat1_Charge_Time_Count;
    ASSERT_TRUE(rig.run(5min)) << *rig.watch.failure();
    EXPECT_NEAR(rig.board.bay(1).current_mA(), 720.0, 20.0);
    EXPECT_FALSE(rig.logged("Battery 1 charge over by voltage ...\r\n"));
    Bat1_Charge_Time_Count = 21'600'000 + precharge_ms - precharge_ms / 4 - 1000;
    ASSERT_TRUE(logged_within(rig, line.over_by_time, 3s)) << rig.watch.failure().value_or("");
    ASSERT_TRUE(logged_within(rig, line.full, 1s)) << rig.watch.failure().value_or("");
    EXPECT_LT(mean_mA(rig, 1, 10s), kProbeMeanMA);
}

// Without the crystal the board runs on its 8 MHz internal oscillator, nine times
// slower: the banner still goes out at 115200 baud, the keys are scanned every
// 405 ms and still work, and a cell is found, tested and charged, every wait nine
// times as long (the insertion probe lasts 90 ms instead of 10).
TEST(CrystalFault, CrystalThatNeverStartsLeavesAChargerNineTimesSlower) {
    PanelRig rig(sim::BoardOptions{.crystal_starts = false});
    EXPECT_NEAR(rig.board.usart1().baud(), 115200.0, 1152.0);
    ASSERT_TRUE(rig.run(5s)) << *rig.watch.failure();
    const auto& scans = rig.board.keypad().scan_times();
    ASSERT_GE(scans.size(), 3u);
    EXPECT_NEAR(sim::seconds(scans.back() - scans[scans.size() - 2]), 0.405, 0.01);

    rig.board.bay(0).insert(cell(0.5));
    rig.open(kStandardCharge);
    const BayLines line = lines_of(0);
    ASSERT_TRUE(logged_within(rig, line.rechargeable, 30s)) << rig.watch.failure().value_or("");
    const auto& duty = rig.board.tim2().duty_history(1);
    const auto probe = std::find_if(duty.begin(), duty.end(),
                                    [](const sim::DutyEvent& e) { return e.compare == 400; });
    ASSERT_NE(probe, duty.end());
    ASSERT_NE(probe + 1, duty.end());
    EXPECT_NEAR(sim::seconds((probe + 1)->time - probe->time), 0.090, 0.005);
    ASSERT_TRUE(rig.run(30s)) << *rig.watch.failure();
    EXPECT_GT(rig.charge_duty(0), 0u);
    rig.tap(Key::Esc);
    EXPECT_TRUE(rig.run(1s)) << *rig.watch.failure();
    EXPECT_EQ(rig.charge_duty(0), 0u);
    EXPECT_TRUE(rig.logged(" Exit from normal charge  ...\r\n"));
}

}  // namespace
}  // namespace panel_test

namespace panel_test {
namespace {

// The insertion probe's current into a cell left waiting in its bay: empty,
// deeply discharged (0.3 V) and full cells of 300 to 3000 mAh, in the
// discharged and the full state. Each waiting state probes on every eleventh
// pass, 10 ms of the probe duty in some 0.5 s: under 20 mA on average, 15 mA
// into a 0.3 V cell, 9 into an empty one, 1.4 into a full one. (Probed on
// every pass, a full 1800 mAh cell took some 40 mA, a discharged one 60 mA and a
// 0.3 V cell 113 mA, in 1 A pulses, for as long as they stayed.)
struct WaitingCase {
    const char* name;
    double capacity_mAh;
    double soc;
    double empty_voltage;
    bool full;  // waits in the charge's full state; else in the discharged state
};
void PrintTo(const WaitingCase& c, std::ostream* os) { *os << c.name; }
class WaitingCell : public ::testing::TestWithParam<WaitingCase> {};

TEST_P(WaitingCell, TakesOnlyATrickleFromTheProbe) {
    const WaitingCase& c = GetParam();
    PanelRig rig;
    rig.board.bay(0).insert(sim::Cell{{.capacity_mAh = c.capacity_mAh,
                                       .state_of_charge = c.soc,
                                       .empty_voltage = c.empty_voltage}});
    rig.open(c.full ? kStandardCharge : kDischarge);
    const std::string waiting = c.full ? " Battery 0 charge full ,wait take off ...\r\n"
                                       : " Battery 0 discharge over ,wait take off ...\r\n";
    ASSERT_TRUE(logged_within(rig, waiting, c.full ? 4h : 10s)) << rig.watch.failure().value_or("");
    const double mA = mean_mA(rig, 0, 5min);
    std::printf("| %s | %.0f mAh | %.1f mA |\n", c.name, c.capacity_mAh, mA);
    EXPECT_GT(mA, 0.0);  // it is probed
    EXPECT_LT(mA, 20.0);
}

INSTANTIATE_TEST_SUITE_P(Probe, WaitingCell,
                         ::testing::Values(WaitingCase{"Empty300", 300, 0, 1.0, false},
                                           WaitingCase{"Empty3000", 3000, 0, 1.0, false},
                                           WaitingCase{"Deep300", 300, 0, 0.3, false},
                                           WaitingCase{"Deep1800", 1800, 0, 0.3, false},
                                           WaitingCase{"Deep3000", 3000, 0, 0.3, false},
                                           WaitingCase{"Full300", 300, 1.05, 1.0, true},
                                           WaitingCase{"Full1800", 1800, 1.05, 1.0, true},
                                           WaitingCase{"Full3000", 3000, 1.05, 1.0, true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace panel_test
