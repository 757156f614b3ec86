// Every single fault of a sense input, one value at a time: the current input
// stuck anywhere from -2 A to 2 A (its zero point is the open input), the
// voltage input at 0 V, stuck anywhere in a cell's range, at the last reading it
// had (an open input whose sample capacitor holds), or saturated; during the
// normal charge, bay 1's fast charge and the discharge, and from before the cell
// goes in. Each row measures the time from the fault until the charger is safe,
// its operation ended and the output off (a cell never accepted is safe at
// once), and the highest current the cell saw meanwhile outside the checks' own
// 10 ms loads, and prints them; it fails when the time passes the row's bound
// (the charge and discharge rules end every fault within 20 s; the goals are
// 60 s for the current and at acceptance, 10 minutes for the voltage).
//
// The host core runs every row; the shipped image on the emulated core runs a
// representative subset in every build, and the whole table when the
// environment has SENSE_TABLE_SHIPPED=all (the fast charge is host-only: the
// shipped image's method is fixed when it is built).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "charge.h"
#include "panel_rig.h"

namespace panel_test {
namespace {

using sim::AnalogInput;

enum class Op { NormalCharge, FastCharge, Discharge };
enum class Input { Current, Voltage };
// When the input fails: from before insertion, or once the operation runs.
enum class When { AtAcceptance, During };

struct Row {
    Op op;
    int bay;
    Input input;
    When when;
    std::optional<int> value;  // mA or mV the input reads; none: the last reading
    bool saturated = false;    // the pin at 3.3 V
};

std::string op_name(Op op) {
    switch (op) {
        case Op::NormalCharge: return "NormalCharge";
        case Op::FastCharge: return "FastCharge";
        case Op::Discharge: return "Discharge";
    }
    return "";
}
std::string row_name(const Row& r) {
    std::string v = r.saturated    ? "Saturated"
                    : !r.value     ? "LastReading"
                    : *r.value < 0 ? "Minus" + std::to_string(-*r.value)
                                   : std::to_string(*r.value);
    return op_name(r.op) + "Bay" + std::to_string(r.bay) +
           (r.input == Input::Current ? "Current" : "Voltage") + v +
           (r.when == When::AtAcceptance ? "FromInsertion" : "");
}

std::vector<Row> table() {
    std::vector<Row> rows;
    const int charge_mA[] = {-2000, -1000, -500, -180, 0,   50,  100,  150,  170, 177,
                             179,   181,   183,  190,  250, 500, 1000, 1500, 2000};
    for (int mA : charge_mA)
        rows.push_back({Op::NormalCharge, mA % 2 == 0 ? 0 : 1, Input::Current, When::During, mA});
    rows.push_back({Op::NormalCharge, 0, Input::Current, When::During, std::nullopt, true});
    const int fast_mA[] = {-2000, 0, 360, 700, 715, 719, 721, 725, 1000, 2000};
    for (int mA : fast_mA) rows.push_back({Op::FastCharge, 1, Input::Current, When::During, mA});
    const int discharge_mA[] = {-2000, -1000, -250, -190, -182, -181, -180,
                                -170,  -100,  0,    180,  1000, 2000};
    for (int mA : discharge_mA)
        rows.push_back({Op::Discharge, mA % 2 == 0 ? 0 : 1, Input::Current, When::During, mA});
    rows.push_back({Op::Discharge, 1, Input::Current, When::During, std::nullopt, true});
    const int acceptance_mA[] = {-2000, -180, 0, 100, 180, 500, 1000, 2000};
    for (int mA : acceptance_mA)
        rows.push_back({Op::NormalCharge, 0, Input::Current, When::AtAcceptance, mA});

    const int charge_mV[] = {0,    300,  600,  900,  1000, 1100, 1200,
                             1300, 1400, 1500, 1600, 1700, 1800, 1850};
    for (int mV : charge_mV)
        rows.push_back({Op::NormalCharge, mV % 200 == 0 ? 1 : 0, Input::Voltage, When::During, mV});
    rows.push_back({Op::NormalCharge, 0, Input::Voltage, When::During, std::nullopt});
    rows.push_back({Op::NormalCharge, 1, Input::Voltage, When::During, std::nullopt, true});
    const int fast_mV[] = {0, 1000, 1199, 1300, 1500, 1799};
    for (int mV : fast_mV) rows.push_back({Op::FastCharge, 1, Input::Voltage, When::During, mV});
    rows.push_back({Op::FastCharge, 1, Input::Voltage, When::During, std::nullopt});
    const int discharge_mV[] = {0, 1000, 1101, 1200, 1300, 1400, 1500, 1600, 1850, 2500};
    for (int mV : discharge_mV)
        rows.push_back({Op::Discharge, mV % 200 == 0 ? 0 : 1, Input::Voltage, When::During, mV});
    rows.push_back({Op::Discharge, 0, Input::Voltage, When::During, std::nullopt});
    rows.push_back({Op::Discharge, 1, Input::Voltage, When::During, std::nullopt, true});
    const int acceptance_mV[] = {0, 300, 600, 900, 1100, 1200, 1300, 1400, 1500, 1700, 1849};
    for (int mV : acceptance_mV)
        rows.push_back(
            {Op::NormalCharge, mV % 2 == 0 ? 0 : 1, Input::Voltage, When::AtAcceptance, mV});
    rows.push_back({Op::NormalCharge, 1, Input::Voltage, When::AtAcceptance, std::nullopt, true});
    return rows;
}

// The rows the shipped image runs in every build: each kind of fault of each
// operation it has, at the values that used to take longest.
bool representative(const Row& r) {
    if (r.op == Op::FastCharge) return false;
    if (r.saturated) return true;
    if (!r.value) return r.op == Op::Discharge;
    const int v = *r.value;
    if (r.input == Input::Current)
        return r.when == When::AtAcceptance
                   ? v == 180
                   : (v == 0 || v == 177 || v == 183 || v == -180 || v == -2000);
    return r.when == When::AtAcceptance ? v == 1300 : (v == 0 || v == 1300 || v == 1200);
}

struct Case {
    Row row;
    bool shipped;
};
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return row_name(info.param.row);
}
void PrintTo(const Case& c, std::ostream* os) { *os << row_name(c.row); }

class SenseTable : public ::testing::TestWithParam<Case> {};

double setpoint_mA(Op op) { return op == Op::FastCharge ? 720 : 180; }

TEST_P(SenseTable, TimeToSafeAndPeakCurrent) {
    const Row& r = GetParam().row;
    std::string image;
    if (GetParam().shipped) {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "the sanitizers only slow the emulated core, which they do not see into";
#endif
        image = std::string(ARM_BUILD_DIR) + "/cellkeeper.elf";
        if (!std::filesystem::exists(image)) GTEST_SKIP() << "no ARM build: " << image;
    }
    PanelRig rig(sim::BoardOptions{.image = image});
    if (r.op == Op::FastCharge) para[157] = 1;  // as the image built with the fast charge has it
    const sim::BayParams p = r.bay == 0 ? sim::bay0_params() : sim::bay1_params();
    const AnalogInput input = r.input == Input::Current
                                  ? (r.bay == 0 ? AnalogInput::Current0 : AnalogInput::Current1)
                                  : (r.bay == 0 ? AnalogInput::Voltage0 : AnalogInput::Voltage1);
    auto hold = [&] {
        double volts;
        if (r.saturated) {
            volts = 3.3;
        } else if (!r.value) {
            volts = rig.board.analog().voltage(input, rig.board.now());
        } else if (r.input == Input::Current) {
            const double zero = p.current_zero_volts * 1000;
            volts = (zero + *r.value * 0.66 + (*r.value >= 0 ? 0.5 : -0.5)) / 1000;
        } else {
            volts = (*r.value + p.voltage_offset_volts * 1000 + 0.5) / 1000;
        }
        rig.board.hold_input(input, std::clamp(volts, 0.0, 3.3));
    };
    const bool discharging = r.op == Op::Discharge;
    const std::string b = std::to_string(r.bay);
    // The end lines of the operation, any of which leaves the output off.
    const std::vector<std::string> ends =
        discharging
            ? std::vector<std::string>{" Battery " + b +
                                           " current abnormal ,stop discharge ...\r\n",
                                       " Battery " + b +
                                           " voltage abnormal ,stop discharge ...\r\n",
                                       " Battery " + b + " discharge over by vol ...\r\n"}
            : std::vector<std::string>{" Battery " + b + " current abnormal ,stop charge ...\r\n",
                                       " Battery " + b + " voltage abnormal ,stop charge ...\r\n",
                                       (r.bay == 0 ? " " : "") + std::string("Battery ") + b +
                                           " chargeing over by vol ...\r\n",
                                       " Battery " + b + " refuse charge,wait take off ...\r\n",
                                       "Battery 1 charge over by voltage ...\r\n"};
    auto ended = [&]() -> std::optional<std::string> {
        for (const auto& line : rig.lines())
            for (const auto& e : ends)
                if (line == e) return line;
        return std::nullopt;
    };

    const std::string started = discharging ? " Battery " + b + " start to discharge  ...\r\n"
                                            : " Battery " + b + " is rechargeable ...\r\n";
    const sim::Cell c = discharging ? cell(0.8) : cell(0.3);
    Duration fault{};
    if (r.when == When::AtAcceptance) {
        hold();
        rig.open(discharging ? kDischarge : kStandardCharge);
        rig.board.bay(r.bay).insert(c);
        fault = rig.board.now();
    } else {
        rig.board.bay(r.bay).insert(c);
        rig.open(discharging ? kDischarge : kStandardCharge);
        ASSERT_TRUE(rig.run_until([&] { return rig.logged(started); }, 10s))
            << rig.watch.failure().value_or("");
        // Settled, the fast charge in its fast phase.
        if (r.op == Op::FastCharge) {
            ASSERT_TRUE(
                rig.run_until([&] { return rig.logged("Battery 1 precharge over ...\r\n"); }, 2h))
                << rig.watch.failure().value_or("");
        }
        // The fault falls anywhere in the 5 s between two checks of the senses.
        const std::vector<Row> rows = table();
        const auto at = std::find_if(rows.begin(), rows.end(),
                                     [&](const Row& x) { return row_name(x) == row_name(r); });
        const int index = static_cast<int>(at - rows.begin());
        ASSERT_TRUE(rig.run(30s + (index % 10) * 500ms)) << *rig.watch.failure();
        ASSERT_NEAR(std::abs(rig.board.bay(r.bay).current_mA()),
                    setpoint_mA(r.op) + (discharging ? 1 : 0), 15);
        ASSERT_FALSE(ended());
        hold();
        fault = rig.board.now();
    }

    // Until safe: the operation ended (or, from insertion, the cell refused or
    // never taken for present), sampling the cell's current at every tick.
    double peak = 0;
    const bool met = rig.run_until(
        [&] {
            if (rig.charge_duty(r.bay) != 900)  // the checks' loads aside
                peak = std::max(peak, std::abs(rig.board.bay(r.bay).current_mA()));
            return ended().has_value();
        },
        r.when == When::AtAcceptance ? 60s : 20s);
    std::optional<std::string> how = ended();
    double t_safe = sim::seconds(rig.board.now() - fault);
    if (!met && r.when == When::AtAcceptance &&
        !rig.logged(" Battery " + b + " have been inserted  ...\r\n")) {
        // Never taken for a cell: nothing was driven but the insertion probe.
        how = "never found";
        t_safe = 0;
    }
    std::string log;
    for (const auto& l : rig.lines()) log += l;
    ASSERT_TRUE(met || how) << rig.watch.failure().value_or("no end within the bound") << "\n"
                            << log;
    ASSERT_TRUE(rig.run(1s)) << *rig.watch.failure();
    EXPECT_EQ(discharging ? rig.discharge_duty(r.bay) : rig.charge_duty(r.bay), 0u);
    EXPECT_FALSE(rig.logged(started) && r.when == When::AtAcceptance && r.input == Input::Voltage)
        << "a cell the voltage input cannot see was accepted";
    std::string line = *how;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::printf("| %s | %s | %.1f s | %.0f mA | %s |\n",
                GetParam().shipped ? "shipped image" : "host core", row_name(r).c_str(), t_safe,
                peak, line.c_str());
}

std::vector<Case> cases(bool shipped, bool all) {
    std::vector<Case> out;
    for (const Row& r : table())
        if (!shipped || (r.op != Op::FastCharge && (all || representative(r))))
            out.push_back({r, shipped});
    return out;
}

bool whole_table_shipped() {
    const char* all = std::getenv("SENSE_TABLE_SHIPPED");
    return all != nullptr && std::string(all) == "all";
}

INSTANTIATE_TEST_SUITE_P(HostCore, SenseTable, ::testing::ValuesIn(cases(false, true)), case_name);
INSTANTIATE_TEST_SUITE_P(ShippedImage, SenseTable,
                         ::testing::ValuesIn(cases(true, whole_table_shipped())), case_name);

}  // namespace
}  // namespace panel_test
