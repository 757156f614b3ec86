// The status-monitor and calibration screens: the latest measurements of both
// bays and of the chip, drawn into their line templates.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "ADC.h"
#include "charge.h"
#include "menu_fixture.h"

namespace menu_test {
namespace {

using sim::AnalogInput;
constexpr Key E = Key::Enter, X = Key::Esc, D = Key::Down;

// The voltage at the centre of an ADC code.
double code_volts(int code) { return code * 3.3 / 4096.0; }

// The pin voltage that the charger reads back as exactly `millivolts` at the
// pin: the centre of the first ADC code whose 3300/4096 share reaches it.
double pin_volts(int millivolts) {
    return code_volts(static_cast<int>(std::ceil(millivolts * 4096.0 / 3300.0)));
}

struct PinSetting {
    AnalogInput input;
    double volts;
};

struct StatusCase {
    const char* name;
    std::vector<Key> keys;  // from the start screen
    std::vector<PinSetting> pins;
    Lines expected;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusScreen : public PanelFixture, public ::testing::WithParamInterface<StatusCase> {};

// The inputs are set first; the once-a-second refresh brings them into the
// tables, and the screen, drawn on every pass, shows them.
TEST_P(StatusScreen, ShowsTheMeasurementsInTheirFields) {
    drive_inputs_directly();
    for (const PinSetting& pin : GetParam().pins) board.analog().set_voltage(pin.input, pin.volts);
    tap(GetParam().keys);
    run_scans(25);  // more than a second
    EXPECT_EQ(lines(), GetParam().expected);
}

// Bay 0's voltage input reads 12 mV high and its current sense sits at 1698 mV
// for 0 mA (bay 1: no voltage offset, 1671 mV), 66 mV per 100 mA.
INSTANTIATE_TEST_SUITE_P(
    Pins, StatusScreen,
    ::testing::Values(
        StatusCase{
            "BatteryVoltage",
            {E, E, E},
            {{AnalogInput::Voltage0, pin_volts(1862)}, {AnalogInput::Voltage1, pin_volts(980)}},
            {"===状态监视===", "V1:  1.850  V ", "V2:  0.980  V "}},
        // Below bay 0's offset the voltage reads 0 (it wrapped to 65.5 V).
        StatusCase{"BatteryVoltageBelowTheOffset",
                   {E, E, E},
                   {{AnalogInput::Voltage0, pin_volts(0)}, {AnalogInput::Voltage1, pin_volts(0)}},
                   {"===状态监视===", "V1:  0.000  V ", "V2:  0.000  V "}},
        StatusCase{
            "BatteryCurrent",
            {E, E, D, E},
            {{AnalogInput::Current0, pin_volts(1817)}, {AnalogInput::Current1, pin_volts(1552)}},
            {"===状态监视===", "I1:  0.180  A ", "I2:  -0.180 A "}},
        StatusCase{"BatteryTemperatureShowsTheSensorInput",
                   {E, E, D, D, E},
                   {{AnalogInput::Temp0, pin_volts(1100)}, {AnalogInput::Temp1, pin_volts(500)}},
                   {"===状态监视===", "T1:  1.100 V  ", "T2:  0.500 V  "}},
        StatusCase{"Vref",
                   {E, E, D, D, D, E},
                   {{AnalogInput::Vrefint, pin_volts(1200)}},
                   {"===状态监视===", "STM32 Vref:   ", "     1.200 V  "}},
        // 1760 codes from the sensor: 25.4 degrees.
        StatusCase{"ChipTemperature",
                   {E, E, D, D, D, D, E},
                   {{AnalogInput::ChipTemp, code_volts(1760)}},
                   {"===状态监视===", "芯片温度:     ", "       25.4C  "}},
        StatusCase{
            "VoltageZeroing",
            {E, D, D, D, D, E, E},
            {{AnalogInput::Voltage0, pin_volts(1862)}, {AnalogInput::Voltage1, pin_volts(1850)}},
            {"===测试功能===", "V1:  1.850 V  ", "V2:  1.850 V  "}},
        StatusCase{
            "CurrentZeroing",
            {E, D, D, D, D, E, D, E},
            {{AnalogInput::Current0, pin_volts(1817)}, {AnalogInput::Current1, pin_volts(1671)}},
            {"===测试功能===", "I1: 0.180  A  ", "I2: 0.000  A  "}}),
    [](const auto& p) { return std::string(p.param.name); });

struct SlotCase {
    const char* name;
    std::vector<Key> keys;
    std::function<void()> set;
    Lines expected;
};

void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

class StatusFields : public PanelFixture, public ::testing::WithParamInterface<SlotCase> {};

// Values no pin voltage gives (a cell voltage far below zero, a temperature
// between two ADC codes): written into the tables just after a refresh, they are
// what the next passes draw.
TEST_P(StatusFields, FormatsTheSlotsAsTheyStand) {
    tap(GetParam().keys);
    const INT16U before = Vref;
    Vref = 0;  // the next refresh writes it back
    ASSERT_TRUE(board.run_until([&] { return Vref == before; }, 1100ms));
    GetParam().set();
    run_scans(2);
    EXPECT_EQ(lines(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Slots, StatusFields,
    ::testing::Values(SlotCase{"NegativeVoltage",
                               {E, E, E},
                               [] {
                                   status[0] = (INT16U)-1850;
                                   status[20] = 5;
                               },
                               {"===状态监视===", "V1:  -1.850 V ", "V2:  0.005  V "}},
                      SlotCase{"ChipTemperature",
                               {E, E, D, D, D, D, E},
                               [] { Temperature = 253; },
                               {"===状态监视===", "芯片温度:     ", "       25.3C  "}},
                      SlotCase{"ChipTemperatureBelowTenDegrees",
                               {E, E, D, D, D, D, E},
                               [] { Temperature = 53; },
                               {"===状态监视===", "芯片温度:     ", "        5.3C  "}}),
    [](const auto& p) { return std::string(p.param.name); });

// The current-zeroing screen measures afresh on every pass: a change at the
// sense input shows within two passes, not at the once-a-second refresh.
TEST_F(PanelFixture, CurrentZeroingFollowsTheInputOnEveryPass) {
    drive_inputs_directly();
    tap({E, D, D, D, D, E, D, E});
    const std::vector<std::pair<int, std::string>> steps{{1817, "I1: 0.180  A  "},
                                                         {1698, "I1: 0.000  A  "},
                                                         {1579, "I1: -0.180 A  "},
                                                         {1764, "I1: 0.100  A  "}};
    for (const auto& [millivolts, line] : steps) {
        board.analog().set_voltage(AnalogInput::Current0, pin_volts(millivolts));
        run_scans(2);
        EXPECT_EQ(lines()[1], line) << millivolts << " mV";
    }
}

// Leaving a status screen and opening it again shows fresh numbers at once: the
// screen draws itself in full on every pass.
TEST_F(PanelFixture, StatusScreenIsRedrawnInFullWhenReopened) {
    drive_inputs_directly();
    board.analog().set_voltage(AnalogInput::Voltage1, pin_volts(1234));
    board.analog().set_voltage(AnalogInput::Current0, pin_volts(1579));
    board.analog().set_voltage(AnalogInput::Current1, pin_volts(1671));
    tap({E, E, E});
    run_scans(25);
    tap({X, D, E});
    EXPECT_EQ(lines(), (Lines{"===状态监视===", "I1:  -0.180 A ", "I2:  0.000  A "}));
    tap({X, Key::Up, E});
    EXPECT_EQ(lines()[2], "V2:  1.234  V ");
}

}  // namespace
}  // namespace menu_test
