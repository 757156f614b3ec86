// The two bays on the board: their stages follow the PWM timers, their sense
// circuits drive the analogue inputs, and SysTick's ticks pace their cells.
#include <cmath>

#include "board.h"

namespace sim {

namespace {

constexpr double kSensorStepVolts = 0.001;

}  // namespace

void Board::connect_bays() {
    // Each bay's stages follow the timer channels the netlist wires to them.
    for (const netlist::PwmTimer timer : {netlist::PwmTimer::Tim2, netlist::PwmTimer::Tim3}) {
        pwm_timer(timer).add_duty_listener([this, timer](int channel, const DutyEvent& e) {
            const auto use = netlist::pwm_use(timer, channel);
            if (!use) return;
            if (use->charge) {
                bay(use->bay).set_charge_duty(e.duty, e.time);
            } else {
                bay(use->bay).set_discharge_duty(e.duty, e.time);
            }
        });
    }
    for (int index = 0; index < 2; ++index) {
        bay(index).set_listener([this, index] { drive_bay_inputs(index); });
        connect_bay_inputs(index);
    }
}

void Board::connect_bay_inputs(int index) {
    bay_drives_inputs_[index] = true;
    drive_bay_inputs(index);
}

void Board::release_bay_inputs(int index) { bay_drives_inputs_[index] = false; }

void Board::drive_bay_inputs(int index) {
    if (!bay_drives_inputs_[index]) return;
    const Bay& b = bay(index);
    const netlist::BayWiring& in = netlist::kBays[static_cast<std::size_t>(index)];
    // An input set to the voltage it already has would still wake the converter.
    const auto drive = [this](AnalogInput input, double volts) {
        if (input_held_[static_cast<std::size_t>(input)]) return;
        if (analog_.voltage(input, now()) != volts) analog_.set_voltage(input, volts);
    };
    // The sensor's voltage moves with the cell's temperature at every step of the
    // bay; it is passed on once it has moved by a millivolt (about 0.05 C, a code
    // of the converter), so that a warming cell does not wake the converter every
    // second.
    const double sensor = b.temperature_sense_volts();
    if (input_held_[static_cast<std::size_t>(in.temperature)] ||
        std::abs(analog_.voltage(in.temperature, now()) - sensor) >= kSensorStepVolts)
        drive(in.temperature, sensor);
    drive(in.current, b.current_sense_volts());
    drive(in.voltage, b.voltage_sense_volts());
}

void Board::hold_input(AnalogInput input, double volts) {
    input_held_[static_cast<std::size_t>(input)] = true;
    analog_.set_voltage(input, volts);
}

void Board::release_input(AnalogInput input) {
    input_held_[static_cast<std::size_t>(input)] = false;
    for (int index = 0; index < 2; ++index) drive_bay_inputs(index);
}

void Board::update_bays() {
    bay0_.update(now());
    bay1_.update(now());
}

}  // namespace sim
