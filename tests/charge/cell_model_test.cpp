// The physical model of the bays on its own, without the firmware: what the
// charge functions meet when they probe, charge and discharge a cell.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "bay.h"
#include "cell.h"

using namespace std::chrono_literals;

namespace {

// A bay with a clock the test moves by hand.
struct ManualBay {
    explicit ManualBay(const sim::BayParams& params = sim::bay0_params()) : bay(params, [this] { return t; }) {}
    sim::Duration t{0};
    sim::Bay bay;
};

}  // namespace

TEST(CellModel, VoltageRisesSteeplyPastFullTowardsItsOvercharge) {
    sim::Cell cell;  // 1800 mAh, empty
    double previous = cell.open_circuit_voltage();
    EXPECT_NEAR(previous, 1.00, 1e-9);
    double at_full = 0;
    for (int step = 1; step <= 150; ++step) {
        cell.pass(180, 400);  // 20 mAh: 1 % of the capacity stored per step below full
        const double v = cell.open_circuit_voltage();
        EXPECT_GE(v, previous) << "at step " << step;
        if (step == 100) at_full = v;
        previous = v;
    }
    EXPECT_NEAR(cell.state_of_charge(), 1.0 + 50 * 20.0 / 1800, 1e-6);  // past full all 20 mAh count
    EXPECT_LT(at_full, 1.45);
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
    cell.pass(400, 3600);  // 180 of it fill the cell (225 mAh), the other 175 mAh overcharge it
    EXPECT_NEAR(cell.charge_mAh(), 1175, 1e-9);
    cell.pass(-500, 3600);
    EXPECT_NEAR(cell.charge_mAh(), 675, 1e-9);
    cell.pass(-1000, 3600);
    EXPECT_EQ(cell.charge_mAh(), 0);
}

TEST(BayModel, EmptyBayUnderTheProbeDutyReadsAtOrAboveThePresenceThreshold) {
    ManualBay b;
    b.bay.set_charge_duty(0.400, 0s);
    EXPECT_GE(b.bay.terminal_volts(), 1.850);
    b.bay.set_charge_duty(0, 2ms);
    EXPECT_EQ(b.bay.terminal_volts(), 0);
    EXPECT_NEAR(b.bay.voltage_sense_volts(), 0.012, 1e-12);
}

TEST(BayModel, CellHoldsTheTerminalsBelowThePresenceThresholdUnderTheProbe) {
    ManualBay b;
    b.bay.insert(sim::Cell{{.state_of_charge = 1.0}});
    b.bay.set_charge_duty(0.400, 0s);
    EXPECT_LT(b.bay.terminal_volts(), 1.850);
    EXPECT_GT(b.bay.current_mA(), 0);
}

TEST(BayModel, ChargeCurrentGrowsWithDutyAndNothingFlowsBackIntoTheStage) {
    ManualBay b;
    b.bay.insert(sim::Cell{{.state_of_charge = 0.5}});  // about 1.28 V
    double previous = -1;
    for (double duty : {0.0, 0.2, 0.26, 0.3, 0.35, 0.5, 0.6, 0.9}) {
        b.bay.set_charge_duty(duty, b.t);
        EXPECT_GE(b.bay.current_mA(), 0) << duty;
        EXPECT_GE(b.bay.current_mA(), previous) << duty;
        previous = b.bay.current_mA();
    }
    // The regulated currents land at a few hundred counts.
    for (auto [duty, low, high] : {std::tuple{0.330, 150.0, 210.0}, std::tuple{0.600, 650.0, 850.0}}) {
        b.bay.set_charge_duty(duty, b.t);
        EXPECT_GT(b.bay.current_mA(), low) << duty;
        EXPECT_LT(b.bay.current_mA(), high) << duty;
    }
    b.bay.set_charge_duty(0.1, b.t);  // below the cell's voltage
    EXPECT_EQ(b.bay.current_mA(), 0);
    EXPECT_DOUBLE_EQ(b.bay.terminal_volts(), b.bay.cell()->open_circuit_voltage());
}

TEST(BayModel, DischargeLoadDrawsAbout181mAAtAFewHundredCounts) {
    ManualBay b;
    b.bay.insert(sim::Cell{{.state_of_charge = 0.5}});
    b.bay.set_discharge_duty(0.290, 0s);
    EXPECT_NEAR(b.bay.current_mA(), -181, 10);
    EXPECT_LT(b.bay.terminal_volts(), b.bay.cell()->open_circuit_voltage());
}

TEST(BayModel, SenseInputsFollowTheBaysZeroPointsAndGain) {
    struct Case {
        sim::BayParams params;
        double zero, offset;
    };
    for (const Case& c : {Case{sim::bay0_params(), 1.698, 0.012}, Case{sim::bay1_params(), 1.671, 0.0}}) {
        ManualBay b{c.params};
        EXPECT_DOUBLE_EQ(b.bay.current_sense_volts(), c.zero);
        b.bay.insert(sim::Cell{{.state_of_charge = 0.5}});
        b.bay.set_charge_duty(0.4, b.t);
        const double ma = b.bay.current_mA();
        EXPECT_GT(ma, 100);
        EXPECT_DOUBLE_EQ(b.bay.current_sense_volts(), c.zero + 0.00066 * ma);
        EXPECT_DOUBLE_EQ(b.bay.voltage_sense_volts(), b.bay.terminal_volts() + c.offset);
        b.bay.set_charge_duty(0, b.t);
        b.bay.set_discharge_duty(0.3, b.t);
        EXPECT_LT(b.bay.current_sense_volts(), c.zero);  // negative while discharging
        // The NTC at 25 C sits at half the 3.3 V supply.
        EXPECT_NEAR(b.bay.temperature_sense_volts(), 1.65, 1e-9);
    }
    ManualBay hot;
    hot.bay.insert(sim::Cell{{.temperature_c = 45}});
    EXPECT_LT(hot.bay.temperature_sense_volts(), 1.65 - 0.5);  // the NTC falls as it warms
}

// The resistance the firmware measures: load voltage less open-circuit voltage
// over the load current is the cell's resistance, contacts included.
TEST(BayModel, LoadedVoltageRiseOverCurrentIsTheCellsResistance) {
    for (double ohm : {0.060, 0.150}) {
        ManualBay b;
        b.bay.insert(sim::Cell{{.state_of_charge = 0.2, .internal_resistance_ohm = ohm - 0.010,
                                .contact_resistance_ohm = 0.010}});
        b.bay.set_charge_duty(0.5, 0s);
        const double loaded = b.bay.terminal_volts(), ma = b.bay.current_mA();
        b.bay.set_charge_duty(0, 0s);
        const double open = b.bay.terminal_volts();
        EXPECT_NEAR((loaded - open) / (ma / 1000), ohm, 1e-9);
    }
}

TEST(BayModel, ChargeDoesNotDependOnHowOftenTheBayIsLookedAt) {
    ManualBay watched, unwatched;
    int changes = 0;
    watched.bay.set_listener([&] { ++changes; });
    for (auto* b : {&watched, &unwatched}) {
        b->bay.insert(sim::Cell{{.capacity_mAh = 100, .state_of_charge = 0.9}});
        b->bay.set_charge_duty(0.45, 0s);
    }
    for (watched.t = 0s; watched.t < 3600s; watched.t += 500us) watched.bay.update(watched.t);
    unwatched.t = watched.t;
    const double a = watched.bay.cell()->charge_mAh();
    const double b = unwatched.bay.cell()->charge_mAh();
    EXPECT_NEAR(a, b, 0.001 * 100);
    // About a step per second (shorter while the current is high for so small a
    // cell), not one per tick.
    EXPECT_LT(changes, 2 * 3600);
    EXPECT_GT(changes, 100);
    EXPECT_GT(unwatched.bay.cell()->open_circuit_voltage(), 1.85);  // deep into overcharge
    // 10 mAh to full took 10 / 0.9 mAh at the cell's efficiency; the rest went in whole.
    EXPECT_NEAR(b, 100 + unwatched.bay.charge_passed_mAh() - 10 / 0.9, 1e-6);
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
    EXPECT_GE(b.bay.terminal_volts(), 1.85);  // the probe duty is still on
}
