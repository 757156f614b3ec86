/*
 * Turns any string of bytes into a bounded list of steps, and prints such a list as text. After a
 * seed byte and an options byte, decode takes one op byte per step: the low four bits choose the
 * step, the high four give its key, input, bay or wait unit, and argument bytes follow where
 * needed. No input is rejected, since indexes are reduced to their range and missing bytes read as
 * 0. Saved inputs are only bytes, so a change to the read order, a table or a modulus gives them
 * another meaning.
 */
#include "scenario.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace fuzz {

namespace {

using namespace std::chrono_literals;

class Reader {
public:
    // Keeps a view, not a copy: the bytes must outlive the reader.
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool done() const { return at_ >= bytes_.size(); }
    // Past the end it gives 0, so a cut-off step still completes: a lone 0x43 becomes a wait of 1
    // x 5 s.
    std::uint8_t next() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// Indexed by the op's high four bits modulo 8, so 0x43 and 0xC3 both count in units of 5 s.
constexpr std::array<sim::Duration, 8> kWaitUnits{1ms, 5ms, 45ms, 500ms, 5s, 30s, 2min, 10min};

sim::Key key_of(int n) { return sim::kAllKeys[static_cast<std::size_t>(n % 6)]; }
sim::AnalogInput input_of(int n) { return static_cast<sim::AnalogInput>(n % sim::kAnalogInputs); }
// Spreads a byte over the converter's range: 0 is 0 V, 255 the full reference.
double volts_of(std::uint8_t n) { return n * sim::AnalogFrontEnd::kReferenceVolts / 255.0; }

// Four bytes make a cell: anything from a healthy NiMH cell to a worn one that
// never reaches the end voltage, a shorted one, or one whose voltage stands far
// outside a NiMH cell's (a wrong chemistry, a stack of two).
sim::CellParams cell_of(Reader& in) {
    // Declarators are initialised left to right, which fixes the order in which the four bytes are
    // read.
    const std::uint8_t capacity = in.next(), charge = in.next(), resistance = in.next(),
                       kind = in.next();
    sim::CellParams cell;
    cell.capacity_mAh = 300.0 + 20.0 * capacity;
    // 128 is a full cell; higher bytes start it overcharged, up to 1.99.
    cell.state_of_charge = charge / 128.0;
    cell.internal_resistance_ohm = 0.001 * std::exp2(resistance / 23.0);  // 1 mOhm to 2.2 Ohm
    constexpr std::array<double, 4> kContact{0.0, 0.02, 0.2, 1.0};
    // kind packs three choices: bits 0-1 the type of cell, bits 2-3 the contact, bits 4-7 the
    // temperature. 0x5E is a shorted cell with a 1 Ohm contact at 10 C.
    cell.contact_resistance_ohm = kContact[(kind >> 2) & 3];
    cell.temperature_c = -20.0 + 6.0 * (kind >> 4);
    switch (kind & 3) {
        case 1:  // worn: its voltage never climbs past the end voltage
            cell.overcharge_voltage = 1.60;
            break;
        case 2:  // shorted
            cell.empty_voltage = 0.0;
            cell.overcharge_voltage = 0.02;
            // Replaces the value from the resistance byte; the contact resistance still adds to
            // it.
            cell.internal_resistance_ohm = 0.002;
            break;
        case 3:  // far outside a NiMH cell's voltages
            // Shares its bits with the temperature, so the two vary together: 0.5 V at 0 up to 2.6
            // V at 7.
            cell.empty_voltage = 0.5 + 0.3 * ((kind >> 4) & 7);
            cell.overcharge_voltage = 2.6;
            break;
        default: break;
    }
    return cell;
}

}  // namespace

Scenario decode(std::span<const std::uint8_t> bytes) {
    Reader in(bytes);
    Scenario s;
    s.noise_seed = in.next();
    const std::uint8_t options = in.next();
    // Each flag needs both of its bits, so a random byte sets it one time in four. 0x01 sets
    // nothing, 0x33 the first two flags.
    s.crystal_fails = (options & 0x11) == 0x11;
    s.near_tick_wrap = (options & 0x22) == 0x22;
    s.bay1_fast_charge = (options & 0x44) == 0x44;
    // Sums the waits only; taps and pulses do not count towards kMaxScenarioTime.
    sim::Duration total{0};
    while (!in.done() && s.steps.size() < kMaxSteps) {
        const std::uint8_t op = in.next();
        const int hi = op >> 4;
        switch (op & 0x0F) {
            case 0: s.steps.emplace_back(Tap{key_of(hi), 15ms * (in.next() + 1)}); break;
            case 1: s.steps.emplace_back(Press{key_of(hi)}); break;
            case 2: s.steps.emplace_back(ReleaseKeys{}); break;
            case 3: {
                // The added 1 rules out an empty wait: 0x33 with 20 is 21 x 500 ms, or 10.5 s.
                sim::Duration d = kWaitUnits[static_cast<std::size_t>(hi % 8)] * (in.next() + 1);
                // The wait that crosses the limit is cut to what remains. Later ones come to zero
                // and are dropped, while other steps are still taken.
                if (total + d > kMaxScenarioTime) d = kMaxScenarioTime - total;
                total += d;
                if (d > sim::Duration{0}) s.steps.emplace_back(Wait{d});
                break;
            }
            case 4: {
                const int bay = hi & 1;
                s.steps.emplace_back(Insert{bay, cell_of(in)});
                break;
            }
            case 5: s.steps.emplace_back(Remove{hi & 1}); break;
            case 6: s.steps.emplace_back(Hold{input_of(hi), volts_of(in.next())}); break;
            case 7: s.steps.emplace_back(Unhold{input_of(hi)}); break;
            case 8: {
                sim::AnalogNoise noise;
                noise.sigma_volts = 0.2 * in.next() / 255.0;
                noise.spike_every = in.next();
                noise.dropout_every = in.next();
                // A high half of 8 or more puts the noise on every input; the input stored beside
                // it then goes unused in describe.
                s.steps.emplace_back(Noise{hi >= 8, input_of(hi), noise});
                break;
            }
            case 9: {
                const double volts = volts_of(in.next());
                s.steps.emplace_back(Pulse{input_of(hi), volts, 1ms * (in.next() + 1)});
                break;
            }
            case 10: {
                const int entry = in.next() % 6;
                s.steps.emplace_back(Goto{entry, in.next() % 5});
                break;
            }
            // Values 11 to 15 add no step and take no arguments, so the next byte is read as a new
            // op.
            default: break;
        }
    }
    return s;
}

namespace {

const char* input_name(sim::AnalogInput input) {
    // Must follow the order of sim::AnalogInput, whose value is the index.
    constexpr std::array<const char*, sim::kAnalogInputs> kNames{
        "temp0", "temp1", "current0", "current1", "voltage0", "voltage1", "chiptemp", "vrefint"};
    return kNames[static_cast<std::size_t>(input)];
}

// Text beyond 199 characters is cut, but the newline is added afterwards and so survives.
std::string line(const char* format, auto... args) {
    char text[200];
    std::snprintf(text, sizeof text, format, args...);
    return std::string(text) + "\n";
}

// std::visit needs an overload for each alternative of Step, so a new kind of step does not
// compile until it is described here.
struct Describer {
    std::string operator()(const Tap& t) const {
        return line("tap %s %.3f s", sim::key_name(t.key).data(), sim::seconds(t.held));
    }
    std::string operator()(const Press& p) const {
        return line("press %s", sim::key_name(p.key).data());
    }
    std::string operator()(const ReleaseKeys&) const { return "release keys\n"; }
    std::string operator()(const Wait& w) const {
        return line("wait %.3f s", sim::seconds(w.duration));
    }
    std::string operator()(const Insert& i) const {
        const auto& c = i.cell;
        return line(
            "insert bay %d: %.0f mAh soc %.2f r %.4f+%.2f ohm empty %.2f V over %.2f V %.0f C",
            i.bay, c.capacity_mAh, c.state_of_charge, c.internal_resistance_ohm,
            c.contact_resistance_ohm, c.empty_voltage, c.overcharge_voltage, c.temperature_c);
    }
    std::string operator()(const Remove& r) const { return line("remove bay %d", r.bay); }
    std::string operator()(const Hold& h) const {
        return line("hold %s %.3f V", input_name(h.input), h.volts);
    }
    std::string operator()(const Unhold& u) const { return line("unhold %s", input_name(u.input)); }
    std::string operator()(const Noise& n) const {
        return line("noise %s sigma %.3f V spike/%d dropout/%d",
                    n.every_input ? "all" : input_name(n.input), n.noise.sigma_volts,
                    n.noise.spike_every, n.noise.dropout_every);
    }
    std::string operator()(const Pulse& p) const {
        return line("pulse %s %.3f V for %.3f s", input_name(p.input), p.volts,
                    sim::seconds(p.width));
    }
    std::string operator()(const Goto& g) const {
        return line("goto entry %d row %d", g.main_entry, g.row);
    }
};

}  // namespace

std::string describe(const Scenario& scenario) {
    std::string text = scenario.crystal_fails ? "crystal fails\n" : "";
    if (scenario.near_tick_wrap) text += "tick counter starts a minute before its wrap\n";
    if (scenario.bay1_fast_charge) text += "bay 1 charges by the fast charge\n";
    text += line("noise seed %llu", static_cast<unsigned long long>(scenario.noise_seed));
    for (const Step& step : scenario.steps) text += std::visit(Describer{}, step);
    return text;
}

}  // namespace fuzz
