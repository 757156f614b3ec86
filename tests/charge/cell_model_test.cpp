// The physical model of the bays on its own, without the firmware: what the
// charge functions meet when they probe, charge and discharge a cell.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

#include "bay.h"
#include "cell.h"
#include "cell_fits.h"

using namespace std::chrono_literals;

namespace {

// A bay with a clock the test moves by hand.
struct ManualBay {
    explicit ManualBay(const sim::BayParams& params = sim::bay0_params())
        : bay(params, [this] { return t; }) {}
    sim::Duration t{0};
    sim::Bay bay;
};

}  // namespace

// The fitted model against the typical published curves (sim/devices/cell_fits.h): every
// point within the stated tolerance; past full the voltage peaks and then drops
// as the cell warms, by as much as the published curve within its tolerance: some
// 20 mV at 1C, next to nothing at 0.1C.
class FittedCell : public ::testing::TestWithParam<sim::PublishedCurve> {};
void PrintTo(const sim::PublishedCurve& c, std::ostream* os) { *os << c.name; }

TEST_P(FittedCell, FollowsThePublishedChargeCurveWithinTolerance) {
    const sim::PublishedCurve& c = GetParam();
    const double milliamps = c.rate * c.cell.capacity_mAh;
    sim::Cell cell(c.cell);
    const auto model = sim::charge_curve(cell, milliamps, c.inputs, sim::kFitAmbient);
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
        EXPECT_NEAR(model[i].volts, c.volts[i], sim::kFitVolts) << c.inputs[i] << " % in";
        EXPECT_NEAR(model[i].celsius, c.celsius[i], sim::kFitCelsius) << c.inputs[i] << " % in";
    }

    std::vector<double> every_percent;
    for (int p = 1; p <= static_cast<int>(c.inputs.back()); ++p) every_percent.push_back(p);
    sim::Cell again(c.cell);
    const auto curve = sim::charge_curve(again, milliamps, every_percent, sim::kFitAmbient);
    const auto peak = std::max_element(curve.begin(), curve.end(),
                                       [](auto a, auto b) { return a.volts < b.volts; });
    const double drop = peak->volts - curve.back().volts;
    EXPECT_NEAR(drop, c.drop_volts, sim::kFitDropVolts);
    if (!std::isnan(c.peak_input)) {
        const double at = every_percent[static_cast<std::size_t>(peak - curve.begin())];
        EXPECT_NEAR(at, c.peak_input, sim::kFitPeakInput);
        EXPECT_GT(curve.back().celsius - peak->celsius, 5);  // the drop comes with the warming
    }
}

INSTANTIATE_TEST_SUITE_P(Published, FittedCell, ::testing::ValuesIn(sim::published_curves()),
                         [](const auto& p) { return std::string(p.param.name); });

// Once the current stops the polarisation relaxes, and the overcharge's rise
// with it: a cell charged past the charger's end voltage falls well below it
// within minutes, where the probe of the full state finds it (no false "taken off").
TEST(CellModel, VoltageRelaxesOnceTheCurrentStops) {
    struct Case {
        const char* name;
        double state_of_charge, milliamps, charge_s;
        double at_least_drop, below;
    };
    for (const Case& c : {Case{"mid-charge", 0.3, 1800, 1200, 0.0, 1.30},
                          Case{"past full", 1.0, 180, 4 * 3600.0, 0.30, 1.55}}) {
        sim::Cell cell{{.state_of_charge = c.state_of_charge}};
        for (double t = 0; t < c.charge_s; ++t) cell.pass(c.milliamps, 1);
        const double loaded_polarization = cell.polarization_volts();
        const double stopped = cell.open_circuit_voltage();
        EXPECT_GT(loaded_polarization, 0.010) << c.name;
        for (int t = 0; t < 600; ++t) cell.pass(0, 1);
        EXPECT_LT(cell.polarization_volts(), 0.02 * loaded_polarization)
            << c.name;  // five time constants
        EXPECT_GT(stopped - cell.open_circuit_voltage(), c.at_least_drop) << c.name;
        EXPECT_LT(cell.open_circuit_voltage(), c.below) << c.name;
    }
}

// Heat balance: a cell overcharged for hours settles where the loss to the air
// carries off the power put in, and cools back with its thermal time constant.
TEST(CellModel, WarmsInOverchargeAndCoolsToTheAmbient) {
    for (const double ambient : {0.0, 25.0, 45.0}) {
        sim::Cell cell{{.capacity_mAh = 600, .state_of_charge = 1.0}};
        cell.place_in(ambient);
        EXPECT_EQ(cell.temperature_c(), ambient);
        for (int t = 0; t < 3 * 3600; ++t) cell.pass(180, 1, ambient);
        const double volts = cell.open_circuit_voltage() + 0.18 * cell.resistance_ohm();
        const double watts = 0.18 * volts;  // none of it stored
        const double settled = ambient + watts * cell.thermal_resistance_c_per_w();
        EXPECT_NEAR(cell.temperature_c(), settled, 0.05 * (settled - ambient)) << ambient;
        EXPECT_GT(cell.temperature_c(), ambient + 10) << ambient;  // a small cell at 0.3C
        const double tau = cell.thermal_resistance_c_per_w() * cell.heat_capacity_j_per_c();
        const double excess = cell.temperature_c() - ambient;
        for (int t = 0; t < static_cast<int>(tau); ++t) cell.pass(0, 1, ambient);
        EXPECT_NEAR(cell.temperature_c() - ambient, excess / std::exp(1.0), 0.03 * excess)
            << ambient;
    }
    // Warmer cells show a lower voltage at the same charge.
    sim::Cell cold{{.state_of_charge = 0.5, .temperature_c = 0}};
    sim::Cell warm{{.state_of_charge = 0.5, .temperature_c = 40}};
    EXPECT_NEAR(cold.open_circuit_voltage() - warm.open_circuit_voltage(), 0.020, 1e-9);
}

TEST(CellModel, SelfDischargesAndFasterWhenWarm) {
    sim::Cell room{{.capacity_mAh = 1000, .state_of_charge = 1.0}};
    sim::Cell warm{{.capacity_mAh = 1000, .state_of_charge = 1.0}};
    warm.place_in(35);
    sim::Cell low_loss{
        {.capacity_mAh = 1000, .state_of_charge = 1.0, .self_discharge_per_day = 0.001}};
    for (int hour = 0; hour < 10 * 24; ++hour) {
        room.pass(0, 3600, 25);
        warm.pass(0, 3600, 35);
        low_loss.pass(0, 3600, 25);
    }
    EXPECT_NEAR(room.charge_mAh(), 1000 - 100, 1);  // 1 % a day
    EXPECT_NEAR(warm.charge_mAh(), 1000 - 200, 2);  // twice that at 10 C more
    EXPECT_NEAR(low_loss.charge_mAh(), 1000 - 10, 0.5);
}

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
    // Past full all 20 mAh of a step count, less what recombines (a day's time
    // constant) in the 5.6 h of overcharge.
    EXPECT_LT(cell.state_of_charge(), 1.0 + 50 * 20.0 / 1800);
    EXPECT_GT(cell.state_of_charge(), 1.0 + 0.85 * 50 * 20.0 / 1800);
    EXPECT_LT(at_full, 1.45);
    EXPECT_GT(cell.open_circuit_voltage(), 1.85);
    EXPECT_LT(cell.open_circuit_voltage(), 1.95);

    // A worn cell levels off at its overcharge voltage, its polarisation on top,
    // far below the charger's end voltage.
    sim::Cell worn{{.overcharge_voltage = 1.60}};
    for (int hour = 0; hour < 30; ++hour) worn.pass(180, 3600);
    EXPECT_LT(worn.open_circuit_voltage(), 1.60 + 0.015);
    EXPECT_GT(worn.open_circuit_voltage(), 1.58);
}

TEST(CellModel, StoresOnlyPartOfTheChargeUntilFull) {
    sim::Cell cell{{.capacity_mAh = 1000,
                    .state_of_charge = 0.5,
                    .charge_efficiency = 0.8,
                    .self_discharge_per_day = 0}};
    cell.pass(400, 3600);  // 400 mAh in, 320 stored
    EXPECT_NEAR(cell.charge_mAh(), 820, 1e-9);
    cell.pass(400, 3600);  // 180 of it fill the cell (225 mAh), the other 175 mAh overcharge it
    const double recombined = 175 * (1 - std::exp(-3600 / sim::Cell::kRecombinationS));
    EXPECT_NEAR(cell.charge_mAh(), 1175 - recombined, 1e-9);
    cell.pass(-500, 3600);
    EXPECT_NEAR(cell.charge_mAh(), 675 - recombined, 1e-9);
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
    for (auto [duty, low, high] :
         {std::tuple{0.330, 150.0, 210.0}, std::tuple{0.600, 650.0, 850.0}}) {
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
    for (const Case& c :
         {Case{sim::bay0_params(), 1.698, 0.012}, Case{sim::bay1_params(), 1.671, 0.0}}) {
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
        b.bay.insert(sim::Cell{{.state_of_charge = 0.2,
                                .internal_resistance_ohm = ohm - 0.010,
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
    // 10 mAh to full took 10 / 0.9 mAh at the cell's efficiency; the rest went in
    // whole, less the little that recombined and leaked away within the hour.
    const double without_losses = 100 + unwatched.bay.charge_passed_mAh() - 10 / 0.9;
    EXPECT_LT(b, without_losses);
    EXPECT_GT(b, 100 + 0.95 * (without_losses - 100));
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

// The bay's temperature input follows its cell through the NTC divider: at the
// air's temperature when the cell goes in, lower as the cell warms in overcharge,
// back once it has cooled.
TEST(BayModel, TemperatureInputFollowsTheCellAsItWarmsAndCools) {
    const auto ntc_volts = [](double celsius) {
        const double ntc = 10'000 * std::exp(3950 * (1 / (celsius + 273.15) - 1 / 298.15));
        return 3.3 * ntc / (ntc + 10'000);
    };
    ManualBay b;
    b.bay.set_ambient_c(35);
    EXPECT_NEAR(b.bay.temperature_sense_volts(), ntc_volts(35), 1e-9);  // the empty bay's air
    b.bay.insert(sim::Cell{{.capacity_mAh = 300, .state_of_charge = 1.0}});
    EXPECT_NEAR(b.bay.temperature_sense_volts(), ntc_volts(35), 1e-9);
    b.bay.set_charge_duty(0.45, b.t);  // some 150 mA, 0.5C, into a full cell
    for (; b.t < 1800s; b.t += 500us) b.bay.update(b.t);
    const double hot = b.bay.cell()->temperature_c();
    EXPECT_GT(hot, 35 + 10);
    EXPECT_NEAR(b.bay.temperature_sense_volts(), ntc_volts(hot), 1e-9);
    b.bay.set_charge_duty(0, b.t);
    for (; b.t < 1800s + 2h; b.t += 500us) b.bay.update(b.t);
    EXPECT_NEAR(b.bay.cell()->temperature_c(), 35, 0.1);
}
