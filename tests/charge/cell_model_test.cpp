// The physical model of the bays on its own, without the firmware: what the
// charge functions will meet when they probe, charge and discharge a cell.
#include <gtest/gtest.h>

#include <cmath>

#include "bay.h"
#include "cell.h"

using namespace std::chrono_literals;

namespace {

// A bay with a clock the test moves by hand.
struct ManualBay {
    sim::Duration t{0};
    sim::Bay bay{sim::bay0_params(), [this] { return t; }};
};

}  // namespace

TEST(CellModel, VoltageRisesSteeplyPastFullTowardsItsOvercharge) {
    sim::Cell cell;  // 1800 mAh, empty
    double previous = cell.open_circuit_voltage();
    EXPECT_NEAR(previous, 1.00, 1e-9);
    for (int step = 1; step <= 150; ++step) {
        cell.pass(180, 3600.0 / 100 / 0.9);  // 1 % of the capacity stored per step below full
        const double v = cell.open_circuit_voltage();
        EXPECT_GE(v, previous) << "at step " << step;
        previous = v;
    }
    EXPECT_NEAR(cell.state_of_charge(), 1.0 + 0.5 * 0.9, 1e-6);
    EXPECT_GT(cell.open_circuit_voltage(), 1.85);
    EXPECT_LT(cell.open_circuit_voltage(), 1.95);

    sim::Cell worn{{.overcharge_voltage = 1.60}};
    worn.pass(180, 30 * 3600.0);
    EXPECT_LT(worn.open_circuit_voltage(), 1.60);
    EXPECT_GT(worn.open_circuit_voltage(), 1.59);
}

TEST(CellModel, StoresOnlyPartOfTheChargeUntilFull) {
    sim::Cell cell{{.capacity_mAh = 1000, .state_of_charge = 0.5, .charge_efficiency = 0.8}};
    cell.pass(400, 3600);  // 400 mAh in, 320 stored
    EXPECT_NEAR(cell.charge_mAh(), 820, 1e-9);
    cell.pass(400, 3600);  // 180 stored fill it (225 mAh), the other 175 mAh overcharge it
    EXPECT_NEAR(cell.charge_mAh(), 1175, 1e-9);
    cell.pass(-500, 3600);
    EXPECT_NEAR(cell.charge_mAh(), 675, 1e-9);
    cell.pass(-1000, 3600);
    EXPECT_EQ(cell.charge_mAh(), 0);
}

TEST(BayModel, EmptyBayUnderTheProbeDutyReadsAtOrAboveThePresenceThreshold) {
    ManualBay b;
    b.bay.set_charge_duty(0.400, 0s);
    EXPECT_GE(b.bay.terminal_volts(1ms), 1.850);
    b.bay.set_charge_duty(0, 2ms);
    EXPECT_NEAR(b.bay.terminal_volts(3ms), 0, 1e-9);
    EXPECT_NEAR(b.bay.voltage_sense_volts(3ms), 0.012, 1e-9);
}

TEST(BayModel, CellHoldsTheTerminalsBelowThePresenceThresholdUnderTheProbe) {
    ManualBay b;
    b.bay.insert(sim::Cell{{.state_of_charge = 1.0}});
    b.bay.set_charge_duty(0.400, 0s);
    EXPECT_LT(b.bay.terminal_volts(10ms), 1.850);
    EXPECT_GT(b.bay.current_mA(10ms), 0);
}

TEST(BayModel, ChargeCurrentGrowsWithDutyAndNothingFlowsBackIntoTheStage) {
    ManualBay b;
    b.bay.insert(sim::Cell{{.state_of_charge = 0.5}});  // about 1.28 V
    double previous = -1;
    for (double duty : {0.0, 0.2, 0.26, 0.3, 0.35, 0.5, 0.6, 0.9}) {
        b.bay.set_charge_duty(duty, b.t);
        const double ma = b.bay.current_mA(b.t);
        EXPECT_GE(ma, 0) << duty;
        EXPECT_GE(ma, previous) << duty;
        previous = ma;
    }
    // The regulated currents land at a few hundred counts.
    for (auto [duty, low, high] : {std::tuple{0.330, 150.0, 210.0}, std::tuple{0.600, 650.0, 850.0}}) {
        b.bay.set_charge_duty(duty, b.t);
        EXPECT_GT(b.bay.current_mA(b.t), low) << duty;
        EXPECT_LT(b.bay.current_mA(b.t), high) << duty;
    }
    b.bay.set_charge_duty(0.1, b.t);  // below the cell's voltage
    EXPECT_EQ(b.bay.current_mA(b.t), 0);
    EXPECT_NEAR(b.bay.terminal_volts(b.t), b.bay.cell(b.t)->open_circuit_voltage(), 1e-12);
}

TEST(BayModel, DischargeLoadDrawsAbout181mAAtAFewHundredCounts) {
    ManualBay b;
    b.bay.insert(sim::Cell{{.state_of_charge = 0.5}});
    b.bay.set_discharge_duty(0.290, 0s);
    EXPECT_NEAR(b.bay.current_mA(0s), -181, 10);
    EXPECT_LT(b.bay.terminal_volts(0s), b.bay.cell(0s)->open_circuit_voltage());
}

TEST(BayModel, SenseInputsFollowTheBaysZeroPointsAndGain) {
    struct Case {
        sim::BayParams params;
        double zero, offset;
    };
    for (const Case& c : {Case{sim::bay0_params(), 1.698, 0.012}, Case{sim::bay1_params(), 1.671, 0.0}}) {
        sim::Duration t{0};
        sim::Bay bay{c.params, [&] { return t; }};
        EXPECT_NEAR(bay.current_sense_volts(t), c.zero, 1e-12);
        bay.insert(sim::Cell{{.state_of_charge = 0.5}});
        bay.set_charge_duty(0.4, t);
        const double ma = bay.current_mA(t);
        EXPECT_NEAR(bay.current_sense_volts(t), c.zero + 0.00066 * ma, 1e-12);
        EXPECT_NEAR(bay.voltage_sense_volts(t), bay.terminal_volts(t) + c.offset, 1e-12);
        bay.set_charge_duty(0, t);
        bay.set_discharge_duty(0.3, t);
        EXPECT_LT(bay.current_sense_volts(t), c.zero);  // negative while discharging
        // The NTC at 25 C sits at half the 3.3 V supply.
        EXPECT_NEAR(bay.temperature_sense_volts(t), 1.65, 1e-9);
    }
    ManualBay hot;
    hot.bay.insert(sim::Cell{{.temperature_c = 45}});
    EXPECT_LT(hot.bay.temperature_sense_volts(0s), 1.0);
}

// The resistance the firmware measures: load voltage less open-circuit voltage
// over the load current is the cell's resistance, contacts included.
TEST(BayModel, LoadedVoltageRiseOverCurrentIsTheCellsResistance) {
    for (double ohm : {0.060, 0.150}) {
        ManualBay b;
        b.bay.insert(sim::Cell{{.state_of_charge = 0.2, .internal_resistance_ohm = ohm - 0.010,
                                .contact_resistance_ohm = 0.010}});
        b.bay.set_charge_duty(0.5, 0s);
        const double loaded = b.bay.terminal_volts(0s), ma = b.bay.current_mA(0s);
        b.bay.set_charge_duty(0, 0s);
        const double open = b.bay.terminal_volts(0s);
        EXPECT_NEAR((loaded - open) / (ma / 1000), ohm, 1e-9);
    }
}

TEST(BayModel, ChargeDoesNotDependOnHowOftenTheBayIsLookedAt) {
    ManualBay watched, unwatched;
    for (auto* b : {&watched, &unwatched}) {
        b->bay.insert(sim::Cell{{.capacity_mAh = 100, .state_of_charge = 0.9}});
        b->bay.set_charge_duty(0.35, 0s);
    }
    for (sim::Duration t = 0s; t < 3600s; t += 10ms) (void)watched.bay.current_mA(t);
    const double a = watched.bay.cell(3600s)->charge_mAh();
    const double b = unwatched.bay.cell(3600s)->charge_mAh();
    EXPECT_NEAR(a, b, 0.001 * 100);
    EXPECT_GT(unwatched.bay.cell(3600s)->open_circuit_voltage(), 1.85);  // deep into overcharge
    EXPECT_NEAR(unwatched.bay.charge_passed_mAh(), b / 1.0 - 90 + 90, 30);
}

TEST(BayModel, SamplesFromJustBeforeAChangeSeeTheOldState) {
    ManualBay b;
    b.bay.insert(sim::Cell{{.state_of_charge = 0.5}});
    b.bay.set_charge_duty(0.5, 10ms);
    const double charging = b.bay.current_mA(11ms);
    b.bay.set_charge_duty(0, 12ms);
    EXPECT_EQ(b.bay.current_mA(11ms), charging);
    EXPECT_EQ(b.bay.current_mA(12ms), 0);
    EXPECT_EQ(b.bay.current_mA(9ms), 0);
}

TEST(BayModel, RemovedCellKeepsItsCharge) {
    ManualBay b;
    b.bay.insert(sim::Cell{{.capacity_mAh = 100}});
    b.bay.set_charge_duty(0.4, 0s);
    b.t = 600s;
    const auto cell = b.bay.remove();
    ASSERT_TRUE(cell);
    EXPECT_GT(cell->charge_mAh(), 10);
    EXPECT_FALSE(b.bay.occupied());
    EXPECT_GE(b.bay.terminal_volts(601s), 1.85);  // the probe duty is still on
}
