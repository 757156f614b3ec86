// The charger board's wiring, as data: which pin of the chip each part of the
// circuit hangs on, which timer channel drives which pin, which ADC channel reads
// which input, what belongs to each bay, and how the keys and the LCD are wired.
// The board, the rig, the tools, the scenario parser, the fuzzer and the tests all
// read it from here; a change of the circuit is a change of this table.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "analog.h"
#include "gpio.h"
#include "keypad.h"

namespace sim::netlist {

// The PWM timers of the board.
enum class PwmTimer { Tim2, Tim3 };

// A timer's output compare channel (1 to 4) and the pin it drives.
struct PwmOutput {
    PwmTimer timer;
    int channel;
    PinId pin;
};

// An ADC input: what scenarios call it, the channel that converts it and the pin
// it arrives on (none for the chip's own sensors).
struct AnalogLine {
    AnalogInput input;
    std::string_view name;
    int adc_channel;
    std::optional<PinId> pin;
};

// In the order of AnalogInput.
inline constexpr std::array<AnalogLine, kAnalogInputs> kAnalogLines{{
    {AnalogInput::Temp0, "PA2", 2, PinId{Port::A, 2}},
    {AnalogInput::Temp1, "PA3", 3, PinId{Port::A, 3}},
    {AnalogInput::Current0, "PA4", 4, PinId{Port::A, 4}},
    {AnalogInput::Current1, "PA5", 5, PinId{Port::A, 5}},
    {AnalogInput::Voltage0, "PB0", 8, PinId{Port::B, 0}},
    {AnalogInput::Voltage1, "PB1", 9, PinId{Port::B, 1}},
    {AnalogInput::ChipTemp, "TEMP", 16, std::nullopt},
    {AnalogInput::Vrefint, "VREFINT", 17, std::nullopt},
}};

// What belongs to one bay.
struct BayWiring {
    PinId red_led;        // lit low
    PinId green_led;      // lit low
    PwmOutput charge;     // the charge stage's current
    PwmOutput discharge;  // the discharge load's switch
    AnalogInput voltage;
    AnalogInput current;
    AnalogInput temperature;
};

inline constexpr std::array<BayWiring, 2> kBays{{
    {PinId{Port::B, 2},
     PinId{Port::B, 10},
     {PwmTimer::Tim2, 1, PinId{Port::A, 0}},
     {PwmTimer::Tim3, 1, PinId{Port::A, 6}},
     AnalogInput::Voltage0,
     AnalogInput::Current0,
     AnalogInput::Temp0},
    {PinId{Port::A, 8},
     PinId{Port::B, 6},
     {PwmTimer::Tim2, 2, PinId{Port::A, 1}},
     {PwmTimer::Tim3, 2, PinId{Port::A, 7}},
     AnalogInput::Voltage1,
     AnalogInput::Current1,
     AnalogInput::Temp1},
}};

// The four PWM outputs, bay 0's charge first: the pins that drive current.
inline constexpr std::array<PwmOutput, 4> kPwmOutputs{kBays[0].charge, kBays[1].charge,
                                                      kBays[0].discharge, kBays[1].discharge};

// The bays' LEDs: bay 0 red, bay 0 green, bay 1 red, bay 1 green.
inline constexpr std::array<PinId, 4> kLedPins{kBays[0].red_led, kBays[0].green_led,
                                               kBays[1].red_led, kBays[1].green_led};

// The 2 x 3 key matrix: the rows the firmware drives, the columns it reads
// (pulled up), and where each key sits, in the order of sim::Key (ESC first).
using sim::KeypadWiring;
using sim::KeyPosition;
inline constexpr KeypadWiring kKeypad{
    {PinId{Port::B, 8}, PinId{Port::B, 5}},
    {PinId{Port::C, 13}, PinId{Port::C, 14}, PinId{Port::C, 15}},
    {{{1, 2}, {1, 1}, {1, 0}, {0, 2}, {0, 1}, {0, 0}}},  // ESC ENTER RIGHT LEFT DOWN UP
};

// The PCD8544 module on SPI2 and its control lines.
struct LcdWiring {
    PinId clock;         // SPI2 SCK
    PinId data;          // SPI2 MOSI
    PinId data_command;  // high: display data
    PinId reset;         // active low
    PinId enable;        // chip enable, active low
    PinId backlight;     // lit high
};
inline constexpr LcdWiring kLcd{PinId{Port::B, 13}, PinId{Port::B, 15}, PinId{Port::B, 14},
                                PinId{Port::B, 11}, PinId{Port::B, 12}, PinId{Port::B, 9}};

// USART1, the log.
inline constexpr PinId kSerialTx{Port::A, 9};
inline constexpr PinId kSerialRx{Port::A, 10};

constexpr const AnalogLine& analog_line(AnalogInput input) {
    return kAnalogLines[static_cast<std::size_t>(input)];
}

// The input an ADC channel number reads; nullopt for a channel with nothing on it.
constexpr std::optional<AnalogInput> input_of_channel(int channel) {
    for (const AnalogLine& line : kAnalogLines)
        if (line.adc_channel == channel) return line.input;
    return std::nullopt;
}

// The input a scenario names ("PA2" ... "PB1", "TEMP", "VREFINT").
constexpr std::optional<AnalogInput> input_named(std::string_view name) {
    for (const AnalogLine& line : kAnalogLines)
        if (line.name == name) return line.input;
    return std::nullopt;
}

// The bay and stage a PWM output feeds, from its timer and channel.
struct PwmUse {
    int bay;
    bool charge;
};
constexpr std::optional<PwmUse> pwm_use(PwmTimer timer, int channel) {
    for (int bay = 0; bay < 2; ++bay) {
        const BayWiring& b = kBays[static_cast<std::size_t>(bay)];
        if (b.charge.timer == timer && b.charge.channel == channel) return PwmUse{bay, true};
        if (b.discharge.timer == timer && b.discharge.channel == channel) return PwmUse{bay, false};
    }
    return std::nullopt;
}

// The PWM output on a pin, if one drives it.
constexpr std::optional<PwmOutput> pwm_on(PinId pin) {
    for (const PwmOutput& out : kPwmOutputs)
        if (out.pin == pin) return out;
    return std::nullopt;
}

namespace detail {
constexpr bool lines_in_enum_order() {
    for (std::size_t i = 0; i < kAnalogLines.size(); ++i)
        if (static_cast<std::size_t>(kAnalogLines[i].input) != i) return false;
    return true;
}
}  // namespace detail
static_assert(detail::lines_in_enum_order(), "kAnalogLines is indexed by AnalogInput");

}  // namespace sim::netlist
