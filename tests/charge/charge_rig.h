// A virtual board with the charge-function screens stood in for: the tests step
// the charge functions as the screens do, once per 45 ms pass, bay 0 first, and
// read what an operator sees: the serial log, the LEDs and the PWM duties.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ADC.h"
#include "Logic.h"
#include "MENU.h"
#include "banner.h"
#include "board.h"
#include "charge.h"
#include "rig.h"
#include "timebase.h"

namespace charge_test {

using namespace std::chrono_literals;
using sim::Duration;

// A line of the log: its text with its "\r\n", when it began and ended.
using LogLine = rig::Line;

// Rows of the charge-function menu, as func1_ptr holds them.
enum Row : INT8U {
    kStandardCharge = 0,
    kFastCharge = 1,
    kResistance = 2,
    kDischarge = 3,
    kRepair = 4
};

// The LED elements of each bay (lit at a low level).
inline const sim::PinId kRedLed[2] = {sim::netlist::kBays[0].red_led,
                                      sim::netlist::kBays[1].red_led};
inline const sim::PinId kGreenLed[2] = {sim::netlist::kBays[0].green_led,
                                        sim::netlist::kBays[1].green_led};

// Log lines of both bays.
struct BayLines {
    const char* inserted;
    const char* rechargeable;
    const char* refused;
    const char* full;
    const char* taken_off;
    const char* over_by_vol;
    const char* over_by_time;
    const char* discharge_start;
    const char* discharge_over;
    const char* discharge_waiting;
};
inline const BayLines kLines[2] = {
    {" Battery 0 have been inserted  ...\r\n", " Battery 0 is rechargeable ...\r\n",
     " Battery 0 refuse charge,wait take off ...\r\n",
     " Battery 0 charge full ,wait take off ...\r\n", " Battery 0 have been take off  ...\r\n",
     " Battery 0 chargeing over by vol ...\r\n", " Battery 0 chargeing over by time ...\r\n",
     " Battery 0 start to discharge  ...\r\n", " Battery 0 discharge over by vol ...\r\n",
     " Battery 0 discharge over ,wait take off ...\r\n"},
    // The normal charge's own lines of bay 1 start without the space.
    {" Battery 1 have been inserted  ...\r\n", " Battery 1 is rechargeable ...\r\n",
     " Battery 1 refuse charge,wait take off ...\r\n",
     " Battery 1 charge full ,wait take off ...\r\n", " Battery 1 have been take off  ...\r\n",
     "Battery 1 chargeing over by vol ...\r\n", "Battery 1 chargeing over by time ...\r\n",
     " Battery 1 start to discharge  ...\r\n", " Battery 1 discharge over by vol ...\r\n",
     " Battery 1 discharge over ,wait take off ...\r\n"},
};

// Model cells. Resistances are the cell's and its contacts' together.
inline sim::Cell cell(double state_of_charge, double ohm = 0.060, double capacity_mAh = 1800) {
    return sim::Cell{{.capacity_mAh = capacity_mAh,
                      .state_of_charge = state_of_charge,
                      .internal_resistance_ohm = ohm - 0.005,
                      .contact_resistance_ohm = 0.005}};
}
// A cell some 20 mAh short of the normal charge's end voltage.
inline sim::Cell nearly_done_cell() { return cell(1.14); }
// A worn cell whose voltage never climbs to the end voltage.
inline sim::Cell worn_cell() {
    return sim::Cell{{.state_of_charge = 0.9, .overcharge_voltage = 1.60}};
}

class ChargeRig {
public:
    // bay1_method: a charge method for bay 1 in place of the image's own from
    // start-up on, as an image built with CELLKEEPER_BAY1_CHARGE_METHOD set to it
    // would have it.
    explicit ChargeRig(std::optional<INT16U> bay1_method = std::nullopt) {
        const bool up = board.run_until(
            [&] { return board.usart1().bytes().size() >= testing_support::kBanner.size(); }, 2s);
        EXPECT_TRUE(up) << board.fault().value_or("no banner");
        if (bay1_method) para[157] = *bay1_method;
        log_from_ = board.usart1().bytes().size();
    }

    // One pass of the standard-charge screen.
    void charge_pass() {
        board.run_for(45ms);
        Bat0_State_Machine();
        Bat1_State_Machine();
        check();
    }
    // One pass of the discharge screen.
    void discharge_pass() {
        board.run_for(45ms);
        Bat0_Discharge_Machine();
        Bat1_Discharge_Machine();
        check();
    }
    void charge_passes(int n) {
        for (int i = 0; i < n; ++i) charge_pass();
    }
    void discharge_passes(int n) {
        for (int i = 0; i < n; ++i) discharge_pass();
    }
    // Passes until done() holds, at most `limit` of them; true when it held.
    bool charge_until(const std::function<bool()>& done, int limit) {
        return until(done, limit, &ChargeRig::charge_pass);
    }
    bool discharge_until(const std::function<bool()>& done, int limit) {
        return until(done, limit, &ChargeRig::discharge_pass);
    }
    // KEY_ESC on a charge-function screen opened from `row`.
    void leave(INT8U row) {
        func1_ptr = row;
        ChargeFuncExit();
    }

    // The log since start-up, banner excluded.
    std::string log() const { return board.usart1().text().substr(log_from_); }
    std::vector<LogLine> lines() const {
        return rig::split_lines(board.usart1().bytes(), log_from_);
    }
    bool logged(const std::string& line) const { return count(line) > 0; }
    int count(const std::string& line) const {
        int n = 0;
        for (const auto& l : lines()) n += l.text == line ? 1 : 0;
        return n;
    }
    // When a line was first logged.
    Duration time_of(const std::string& line) const {
        for (const auto& l : lines())
            if (l.text == line) return l.start;
        ADD_FAILURE() << "never logged: " << line;
        return Duration::max();
    }

    // True when the bay's regulation step of the last pass checked its senses: its
    // output was off and pulsed within the pass, and the new duty takes effect
    // only now, so the current at this instant is not the regulated one.
    static bool sense_checked(int bay) { return (bay == 0 ? loopWatch1 : loopWatch2).steps == 0; }
    // Passes until the line is logged, at most `limit`: a waiting state probes
    // its bay on every eleventh pass.
    bool until_logged(const std::string& line, int limit, bool discharging = false) {
        return discharging ? discharge_until([&] { return logged(line); }, limit)
                           : charge_until([&] { return logged(line); }, limit);
    }

    // Compare values in effect on the bay's outputs.
    std::uint32_t charge_duty(int bay) const { return op.charge_duty(bay); }
    std::uint32_t discharge_duty(int bay) const { return op.discharge_duty(bay); }
    // What the bay's sense circuits would have to show for the firmware to read
    // `mV` as the bay voltage and `mA` as its current.
    void show(int bay, int mV, int mA) {
        board.release_bay_inputs(bay);
        const sim::BayParams p = bay == 0 ? sim::bay0_params() : sim::bay1_params();
        board.analog().set_voltage(
            bay == 0 ? sim::AnalogInput::Voltage0 : sim::AnalogInput::Voltage1,
            pin_volts(mV + static_cast<int>(std::lround(p.voltage_offset_volts * 1000))));
        board.analog().set_voltage(
            bay == 0 ? sim::AnalogInput::Current0 : sim::AnalogInput::Current1,
            pin_volts(current_pin_mV(p, mA)));
    }
    // A stand-in for a cell on the pins: the bay reads `open_mV` while its charge
    // output is off, and `loaded_mV` and `load_mA` while it is on.
    void fake_cell(int bay, int open_mV, int loaded_mV, int load_mA) {
        show(bay, open_mV, 0);
        board.tim2().add_duty_listener([=, this](int channel, const sim::DutyEvent& e) {
            if (channel != bay + 1) return;
            if (e.duty > 0) {
                show(bay, loaded_mV, load_mA);
            } else {
                show(bay, open_mV, 0);
            }
        });
    }
    // The lowest pin voltage that reads as `mV` (3300 mV over 4096 codes, truncated).
    static double pin_volts(int mV) {
        const double volts = rig::pin_volts(mV);
        EXPECT_EQ(static_cast<int>(volts * 4096 / 3.3 + 0.5) * 3300 / 4096, mV);
        return volts;
    }
    static int current_pin_mV(const sim::BayParams& p, int mA) {
        const int zero = static_cast<int>(std::lround(p.current_zero_volts * 1000));
        // 66 mV per 100 mA, the quotient truncated toward zero.
        return mA >= 0 ? zero + (mA * 66 + 99) / 100 : zero - (-mA * 66 + 99) / 100;
    }

    // Runs the image up to the next SysTick tick, so that firmware called next
    // reads SoftTimer well before the tick after.
    void to_next_tick() {
        const INT32U ticks = SoftTimer;
        ASSERT_TRUE(board.run_until([&] { return SoftTimer != ticks; }, 1ms));
    }

    // Level changes of a pin after a moment.
    int changes_after(sim::PinId pin, Duration after) const {
        int n = 0;
        for (const auto& e : board.pin_history()) n += e.pin == pin && e.time > after ? 1 : 0;
        return n;
    }
    bool lit(sim::PinId pin) const { return board.level(pin) == sim::Level::Low; }

    sim::Board board;
    rig::Operator op{board};

private:
    bool until(const std::function<bool()>& done, int limit, void (ChargeRig::*pass)()) {
        for (int i = 0; i < limit && !done(); ++i) (this->*pass)();
        return done();
    }
    void check() { ASSERT_FALSE(board.fault()) << *board.fault(); }

    std::size_t log_from_ = 0;
};

}  // namespace charge_test
