// The charge-function screens with fixed voltages at the sense inputs: what they
// draw, on which passes, and what they leave alone.
#include <cmath>
#include <string>
#include <vector>

#include "Logic.h"
#include "menu_fixture.h"
#include "netlist.h"

namespace menu_test {
namespace {

using sim::AnalogInput;
using sim::Level;
using sim::PinId;
using sim::Port;
constexpr Key E = Key::Enter, X = Key::Esc, D = Key::Down;

double pin_volts(int millivolts) { return std::ceil(millivolts * 4096.0 / 3300.0) * 3.3 / 4096.0; }

constexpr const auto& kLedPins = sim::netlist::kLedPins;
const PinId kPwmPins[] = {sim::netlist::kPwmOutputs[0].pin, sim::netlist::kPwmOutputs[1].pin,
                          sim::netlist::kPwmOutputs[2].pin, sim::netlist::kPwmOutputs[3].pin};

class ChargeScreen : public PanelFixture {
protected:
    void SetUp() override {
        PanelFixture::SetUp();
        drive_inputs_directly();
    }
    // Bay voltage and current as the charger reads them: bay 0's voltage input
    // reads 12 mV high, its current sense sits at 1698 mV for 0 mA, bay 1's at
    // 1671 mV; 66 mV per 100 mA; 119 mV give 180 mA.
    void set_bay(int bay, int input_millivolts, int sense_millivolts) {
        board.analog().set_voltage(bay == 0 ? AnalogInput::Voltage0 : AnalogInput::Voltage1,
                                   pin_volts(input_millivolts));
        board.analog().set_voltage(bay == 0 ? AnalogInput::Current0 : AnalogInput::Current1,
                                   pin_volts(sense_millivolts));
    }
    // The charge-function menu with row `row` highlighted.
    void to_charge_menu(int row) {
        tap({E, D, E});
        tap(D, row);
    }
    int open_row(int row) {
        to_charge_menu(row);
        return press_reported(E);
    }
    std::size_t pin_changes(const PinId& pin) const {
        std::size_t n = 0;
        for (const auto& e : board.pin_history()) n += e.pin == pin ? 1 : 0;
        return n;
    }
};

struct BayLineCase {
    const char* name;
    int row;  // of the charge-function menu
    int bay0_input, bay0_sense;
    int bay1_input, bay1_sense;
    Lines expected;
};

void PrintTo(const BayLineCase& c, std::ostream* os) { *os << c.name; }

class BayLines : public ChargeScreen, public ::testing::WithParamInterface<BayLineCase> {};

// The counter starts at 10 after reset: ten passes draw nothing, the 11th draws
// both bays' lines, and from then on one pass in 11 redraws them.
TEST_P(BayLines, AreDrawnOnTheEleventhPassAndEveryEleventhAfter) {
    const BayLineCase& c = GetParam();
    set_bay(0, c.bay0_input, c.bay0_sense);
    set_bay(1, c.bay1_input, c.bay1_sense);
    const int first = open_row(c.row);
    // run_scans(n) returns early in pass n + 1, when pass n has drawn.
    run_scans(10);
    EXPECT_TRUE(drawing_passes(first).empty());
    EXPECT_EQ(lines()[0], "===充电功能===");
    run_scans(1);
    EXPECT_EQ(drawing_passes(first), std::vector<int>{11});
    EXPECT_EQ(lines(), c.expected);
    // A number that changes shows on the redraw of pass 22, not before.
    set_bay(0, c.bay0_input + 1000, c.bay0_sense);
    run_scans(9);
    EXPECT_EQ(lines(), c.expected);
    run_scans(2);
    EXPECT_EQ(drawing_passes(first), (std::vector<int>{11, 22}));
    EXPECT_NE(lines(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Screens, BayLines,
    ::testing::Values(BayLineCase{"StandardCharge",
                                  0,
                                  1862,
                                  1698 + 119,
                                  980,
                                  1671 - 119,
                                  {"===充电功能===", "1850mV  180 mA", " 980mV - 180mA"}},
                      // The discharge screen shows the discharge current: -180 mA reads
                      // as 180 and 0 mA as 0 (the one's complement read 179 and "-   1").
                      BayLineCase{"Discharge",
                                  3,
                                  1862,
                                  1698,
                                  1200,
                                  1671 - 119,
                                  {"===充电功能===", "1850mV    0 mA", "1200mV  180 mA"}}),
    [](const auto& p) { return std::string(p.param.name); });

// Both screens count down one divider, which neither resets when it opens: five
// passes on the standard-charge screen leave five for the discharge screen.
TEST_F(ChargeScreen, StandardChargeAndDischargeShareTheRefreshDivider) {
    const int charge = open_row(0);
    run_scans(3);
    EXPECT_EQ(press_reported(X), charge + 5);
    tap(D, 3);
    const int discharge = press_reported(E);
    run_scans(6);
    EXPECT_EQ(drawing_passes(discharge), std::vector<int>{6});
}

// The tests run on one pass in 18; a bay whose voltage reads at or above the
// presence threshold under the probe has no cell.
TEST_F(ChargeScreen, InternalResistanceShowsEmptyBaysOnTheEighteenthPass) {
    set_bay(0, 1900, 1698);
    set_bay(1, 2000, 1671);
    const int first = open_row(2);
    run_scans(17);
    EXPECT_TRUE(drawing_passes(first).empty());
    run_scans(1);
    EXPECT_EQ(drawing_passes(first), std::vector<int>{18});
    EXPECT_EQ(lines(), (Lines{"===充电功能===", "  Not input   ", "  Not input   "}));
}

class NotFinished : public ChargeScreen, public ::testing::WithParamInterface<int> {};

// Fast charge and battery repair open a notice and run nothing: no PWM output,
// no LED and no log line changes while it is open. ESC still goes through the
// exit of the charge functions, which puts both LEDs out.
TEST_P(NotFinished, ShowsTheNoticeTouchesNoOutputAndTurnsTheLedsOffOnEsc) {
    Led0ChargeStat =
        RedOn;  // as a charge that was left would not have it; the notice must not care
    Led1ChargeStat = GreenOn;
    to_charge_menu(GetParam());
    run_scans(3);  // an LED pass shows the modes
    ASSERT_EQ(board.level(kLedPins[0]), Level::Low);
    ASSERT_EQ(board.level(kLedPins[3]), Level::Low);
    const std::size_t log_bytes = board.usart1().bytes().size();
    std::vector<std::size_t> before;
    for (const auto& pin : kPwmPins) before.push_back(pin_changes(pin));
    for (const auto& pin : kLedPins) before.push_back(pin_changes(pin));

    press_reported(E);
    run_scans(40);
    EXPECT_EQ(lines(), (Lines{"===充电功能===", "功能未完成..  ", "              "}));
    std::vector<std::size_t> after;
    for (const auto& pin : kPwmPins) after.push_back(pin_changes(pin));
    for (const auto& pin : kLedPins) after.push_back(pin_changes(pin));
    EXPECT_EQ(after, before);
    EXPECT_EQ(board.usart1().bytes().size(), log_bytes);

    tap(X);
    run_scans(3);
    for (const auto& pin : kLedPins) EXPECT_EQ(board.level(pin), Level::High) << pin.name();
    EXPECT_EQ(board.usart1().bytes().size(), log_bytes);  // the exit logs nothing for these rows
}

INSTANTIATE_TEST_SUITE_P(Rows, NotFinished, ::testing::Values(1, 4), [](const auto& p) {
    return p.param == 1 ? "FastCharge" : "BatteryRepair";
});

}  // namespace
}  // namespace menu_test
