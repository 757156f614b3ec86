// The two bays on the board: their stages follow the PWM timers and their sense
// circuits feed the analogue inputs.
#include "board.h"

namespace sim {

void Board::connect_bays() {
    // TIM2 drives the charge stages, TIM3 the discharge stages; channel 1 is bay 0.
    tim2_.add_duty_listener([this](int channel, const DutyEvent& e) {
        if (channel == 1 || channel == 2) bay(channel - 1).set_charge_duty(e.duty, e.time);
    });
    tim3_.add_duty_listener([this](int channel, const DutyEvent& e) {
        if (channel == 1 || channel == 2) bay(channel - 1).set_discharge_duty(e.duty, e.time);
    });
    connect_bay_inputs(0);
    connect_bay_inputs(1);
}

void Board::connect_bay_inputs(int index) {
    Bay& b = bay(index);
    const bool first = index == 0;
    analog_.set_source(first ? AnalogInput::Temp0 : AnalogInput::Temp1,
                       [&b](Duration t) { return b.temperature_sense_volts(t); });
    analog_.set_source(first ? AnalogInput::Current0 : AnalogInput::Current1,
                       [&b](Duration t) { return b.current_sense_volts(t); });
    analog_.set_source(first ? AnalogInput::Voltage0 : AnalogInput::Voltage1,
                       [&b](Duration t) { return b.voltage_sense_volts(t); });
}

}  // namespace sim
