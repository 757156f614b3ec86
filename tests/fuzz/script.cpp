/*
 * Turns a decoded fuzz scenario into an event list for the simulator. script() first fills in the
 * board setup from the header options, then visits the steps in order and hands their actions to a
 * Builder. The Builder keeps one pending trigger: waits change it, and the next action carries it
 * away into its event, so a wait always precedes the action added after it. An End action closes
 * the list and takes up whatever wait is still pending.
 */
#include "script.h"

#include <array>
#include <string>

#include "netlist.h"

namespace fuzz {

namespace {

using namespace std::chrono_literals;
using simtool::ActionKind;
using simtool::TriggerKind;

std::string pin_of(sim::AnalogInput input) {
    return std::string(sim::netlist::analog_line(input).name);
}

// Appends events, each triggered by what the steps before it waited for.
class Builder {
public:
    explicit Builder(simtool::Scenario& s) : s_(s) {}

    // Gives the action the pending trigger, then resets that trigger to "no time after the
    // previous event". Two calls in a row therefore yield two events with no delay between them.
    // Numbers start at 1, as the size is read before the push.
    void act(simtool::Action action) {
        simtool::Event event;
        event.number = static_cast<int>(s_.events.size()) + 1;
        event.trigger = next_;
        event.action = std::move(action);
        s_.events.push_back(std::move(event));
        next_ = {TriggerKind::After, {}, {}, {}};
    }
    // Consecutive waits add up in one trigger: a press's 1 ms followed by a 45 ms wait puts the
    // next event at 46 ms. A pending wait on scans can't hold a time as well, so a Note event uses
    // it up first.
    void wait(sim::Duration d) {
        if (next_.kind != TriggerKind::After) note();
        next_.time += d;
    }
    // Replaces the pending trigger, so a time or scan count still waiting there is first spent on
    // a Note; without that it would be lost. A zero time needs no Note.
    void wait_scans(int scans, sim::Duration within) {
        if (next_.kind != TriggerKind::After || next_.time != sim::Duration{0}) note();
        next_ = {TriggerKind::Scans, {}, {}, within, scans};
    }
    void key(ActionKind kind, sim::Key key) {
        simtool::Action a;
        a.kind = kind;
        a.key = key;
        act(a);
    }
    void note() {
        simtool::Action a;
        a.kind = ActionKind::Note;
        act(a);
    }

private:
    simtool::Scenario& s_;
    // What the next event will wait for; act() alone moves it into an event.
    simtool::Trigger next_{TriggerKind::After, {}, {}, {}};
};

simtool::Action pin_action(ActionKind kind, sim::AnalogInput input, double volts = 0) {
    simtool::Action a;
    a.kind = kind;
    a.pin = pin_of(input);
    a.volts = volts;
    return a;
}

}  // namespace

simtool::Scenario script(const Scenario& scenario) {
    simtool::Scenario s;
    s.file = "(fuzz input)";
    s.board.crystal_starts = !scenario.crystal_fails;
    if (scenario.bay1_fast_charge) s.board.bay1_charge_method = 1;
    if (scenario.near_tick_wrap) s.board.tick_counter_wraps_in = 1min;
    // The seed alone; noise comes with the steps that ask for it.
    s.board.noise = simtool::NoiseSetup{0x5eed0000u + scenario.noise_seed, 0, 0, 0};
    s.trace_period = 60s;  // nothing is traced: the fewest stops
    // Three hours: the steps' cap plus an hour, because the start-up wait comes on top of the
    // steps' own time.
    s.timeout = kMaxScenarioTime + 1h;
    // Stretches the bounds on scan waits: start-up gets 18 s instead of 2 s, and each scan wait of
    // a goto 108 s instead of 12 s.
    const int slow = scenario.crystal_fails ? 9 : 1;

    Builder b(s);
    // Start-up is over once the keypad has been scanned twice.
    b.wait_scans(2, 2s * slow);
    // Follows which bays hold a cell at this point of the script, so that Insert and Remove can
    // tell whether there is one to take out.
    std::array<bool, 2> occupied{};
    // A finger that watches the screen: down until the second scan, up for one more.
    const auto tap_by_scans = [&](sim::Key key) {
        b.key(ActionKind::Press, key);
        b.wait_scans(2, kScanBound * slow);
        b.key(ActionKind::Release, key);
        // Stays pending after the tap, so the next key press, or the End, is what waits for this
        // scan.
        b.wait_scans(1, kScanBound * slow);
    };
    for (const Step& step : scenario.steps) {
        std::visit(
            [&](const auto& st) {
                using T = std::decay_t<decltype(st)>;
                if constexpr (std::is_same_v<T, Tap>) {
                    b.key(ActionKind::Press, st.key);
                    b.wait(st.held);
                    b.key(ActionKind::Release, st.key);
                    // Leaves only the visitor, skipping the millisecond below: the next step's
                    // event may follow the release at once.
                    return;
                } else if constexpr (std::is_same_v<T, Press>) {
                    b.key(ActionKind::Press, st.key);
                } else if constexpr (std::is_same_v<T, ReleaseKeys>) {
                    simtool::Action a;
                    a.kind = ActionKind::ReleaseAll;
                    b.act(a);
                } else if constexpr (std::is_same_v<T, Wait>) {
                    b.wait(st.duration);
                    return;
                } else if constexpr (std::is_same_v<T, Insert>) {
                    simtool::Action a;
                    a.bay = st.bay;
                    // A cell there is taken out first.
                    if (occupied[static_cast<std::size_t>(st.bay)]) {
                        a.kind = ActionKind::Remove;
                        b.act(a);
                    }
                    a.kind = ActionKind::Insert;
                    a.cell = st.cell;
                    b.act(a);
                    occupied[static_cast<std::size_t>(st.bay)] = true;
                } else if constexpr (std::is_same_v<T, Remove>) {
                    // Removing from an empty bay adds no event, yet the millisecond below still
                    // passes.
                    if (occupied[static_cast<std::size_t>(st.bay)]) {
                        simtool::Action a;
                        a.kind = ActionKind::Remove;
                        a.bay = st.bay;
                        b.act(a);
                        occupied[static_cast<std::size_t>(st.bay)] = false;
                    }
                } else if constexpr (std::is_same_v<T, Hold>) {
                    b.act(pin_action(ActionKind::SetVoltage, st.input, st.volts));
                } else if constexpr (std::is_same_v<T, Unhold>) {
                    b.act(pin_action(ActionKind::ReleaseVoltage, st.input));
                } else if constexpr (std::is_same_v<T, Noise>) {
                    simtool::Action a = pin_action(ActionKind::Noise, st.input);
                    // An empty pin name stands for every input.
                    if (st.every_input) a.pin.clear();
                    a.noise = {0, st.noise.sigma_volts, st.noise.spike_every,
                               st.noise.dropout_every};
                    b.act(a);
                } else if constexpr (std::is_same_v<T, Pulse>) {
                    b.act(pin_action(ActionKind::SetVoltage, st.input, st.volts));
                    b.wait(st.width);
                    b.act(pin_action(ActionKind::ReleaseVoltage, st.input));
                } else if constexpr (std::is_same_v<T, Goto>) {
                    // Entry 1, row 4 gives 3 + 1 + 1 + 1 + 4 + 1 = 11 taps, or 22 events.
                    for (int i = 0; i < 3; ++i) tap_by_scans(sim::Key::Esc);
                    tap_by_scans(sim::Key::Enter);
                    for (int i = 0; i < st.main_entry; ++i) tap_by_scans(sim::Key::Down);
                    tap_by_scans(sim::Key::Enter);
                    for (int i = 0; i < st.row; ++i) tap_by_scans(sim::Key::Down);
                    tap_by_scans(sim::Key::Enter);
                    // A millisecond added here would force a Note to use up the last tap's scan
                    // wait.
                    return;
                }
                // Every step but a wait or a tap lets a millisecond pass.
                b.wait(1ms);
            },
            step);
    }
    simtool::Action end;
    end.kind = ActionKind::End;
    b.act(end);
    return s;
}

}  // namespace fuzz
