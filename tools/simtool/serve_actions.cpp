// What changes the board: the keys, the cells, the held inputs, the speed,
// pausing and stepping. Each is checked on the server's thread and carried out
// on the board's.
#include <algorithm>

#include "board_view.h"
#include "commands.h"
#include "duration.h"
#include "serve_server.h"

namespace simtool {

namespace {

// The cast to unsigned char matters: std::toupper is undefined for the negative values a plain
// char can take. Returning a changed copy leaves the caller's spelling intact for its messages.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Any letter case will do: "left" is looked up as "LEFT". An unknown name throws from the handler
// itself, so the board's thread never sees it, and the message quotes the name as it was sent.
sim::Key key_of(const std::string& name) {
    if (const auto key = sim::key_from_name(upper(name))) return *key;
    throw Refusal{400, "key=" + name + ": use LEFT, UP, RIGHT, DOWN, ENTER or ESC"};
}

// Returns the upper-case spelling, not the one sent. The list of held inputs is searched by this
// string, so "pa2" and "PA2" have to come out as the same pin.
std::string pin_of(const std::string& name) {
    std::string pin = upper(name);
    if (std::find(kAnalogPins.begin(), kAnalogPins.end(), pin) == kAnalogPins.end())
        throw Refusal{400, "pin=" + name + ": use PA2, PA3, PA4, PA5, PB0, PB1, TEMP or VREFINT"};
    return pin;
}

}  // namespace

// Called inside the lambdas the handlers return, not in the handlers, because the run may end
// between the checking of a request and its turn on the board's thread. Speed, pause and resume do
// without it.
void Server::require_running() {
    if (session_.runner().finished())
        throw Refusal{409, "the run is over: " + session_.runner().result().reason};
}

// Each handler has two halves. The outer lambda reads the parameters and refuses bad ones with
// 400; the lambda it returns does the work later, so it captures checked values by copy and never
// the request. What depends on the board's state at that moment is tested in the second half and
// refused with 409.
void Server::add_action_routes() {
    post("/api/key", [this](const httplib::Request& req) {
        Params p(req, {"key", "action", "ms"});
        const sim::Key key = key_of(p.text("key"));
        const std::string action = p.text("action", "tap");
        if (action != "tap" && action != "press" && action != "release")
            throw Refusal{400, "action=" + action + ": use tap, press or release"};
        // Tested on the request itself, since the number read below falls back to 250 and would no
        // longer show whether a length was given.
        if (action != "tap" && p.has("ms")) throw Refusal{400, "ms: only a tap has a length"};
        const double ms = p.number("ms", 10, 10'000, 250);
        return [this, key, action, ms] {
            require_running();
            Action a;
            a.key = key;
            a.kind = action == "tap"     ? ActionKind::Tap
                     : action == "press" ? ActionKind::Press
                                         : ActionKind::Release;
            // A Duration built from an integer counts ticks of kReferenceHz, so 250 ms becomes a
            // quarter of kReferenceHz ticks, any fraction cut off. Press and release carry the
            // default length too, though only a tap has a use for it.
            a.length = sim::Duration(static_cast<std::int64_t>(ms * 1e-3 * sim::kReferenceHz));
            session_.runner().act(a);
        };
    });
    post("/api/cell", [this](const httplib::Request& req) {
        Params p(req,
                 {"bay", "action", "capacity_mAh", "state_of_charge", "internal_resistance_mohm"});
        const int bay = p.bay();
        const std::string action = p.text("action", "insert");
        if (action != "insert" && action != "remove")
            throw Refusal{400, "action=" + action + ": use insert or remove"};
        // Starts from the bay's cell in the scenario, or the default cell if it has none, so a
        // request need name only what differs. The changes stay in this copy: the next insert
        // starts from the scenario's values again.
        sim::CellParams cell = cells_[static_cast<std::size_t>(bay)];
        if (action == "remove" && (p.has("capacity_mAh") || p.has("state_of_charge") ||
                                   p.has("internal_resistance_mohm")))
            throw Refusal{400, "a cell taken out has no parameters"};
        cell.capacity_mAh = p.number("capacity_mAh", 1, 100'000, cell.capacity_mAh);
        cell.state_of_charge = p.number("state_of_charge", 0, 2, cell.state_of_charge);
        // The API speaks milliohms, CellParams ohms. The fallback is therefore multiplied by 1000
        // before the division: a stored 0.05 ohm goes in as 50 and comes back as 0.05.
        cell.internal_resistance_ohm =
            p.number("internal_resistance_mohm", 0, 100'000, cell.internal_resistance_ohm * 1000) /
            1000;
        return [this, bay, action, cell] {
            require_running();
            // Read here and not in the handler: a timed event or an earlier request may have
            // filled or emptied the bay since the request was checked.
            const bool occupied = bay_occupied(session_.runner().board(), bay);
            Action a;
            a.bay = bay;
            a.cell = cell;
            if (action == "insert") {
                if (occupied)
                    throw Refusal{409, "bay " + std::to_string(bay) + " already holds a cell"};
                a.kind = ActionKind::Insert;
            } else {
                if (!occupied) throw Refusal{409, "bay " + std::to_string(bay) + " holds no cell"};
                a.kind = ActionKind::Remove;
            }
            session_.runner().act(a);
        };
    });
    post("/api/input", [this](const httplib::Request& req) {
        Params p(req, {"pin", "volts", "action"});
        const std::string pin = pin_of(p.text("pin"));
        const std::string action = p.text("action", "hold");
        if (action != "hold" && action != "release")
            throw Refusal{400, "action=" + action + ": use hold or release"};
        if (action == "release" && p.has("volts"))
            throw Refusal{400, "volts: a released input takes no voltage"};
        // A hold gives no fallback voltage, unlike the other numbers read in these routes. The 0
        // of a release is only a filler that its branch never reads.
        const double volts = action == "hold" ? p.number("volts", 0, 3.3) : 0;
        return [this, pin, action, volts] {
            require_running();
            auto& held = session_.held_inputs();
            // The old entry goes first in both cases, which keeps at most one per pin: holding PA2
            // at 1.0 and then at 2.0 leaves only the 2.0, and a release leaves none.
            std::erase_if(held, [&](const auto& h) { return h.first == pin; });
            if (action == "hold") {
                set_input_voltage(session_.runner().board(), pin, volts);
                held.emplace_back(pin, volts);
            } else {
                release_input(session_.runner().board(), pin);
            }
        };
    });
    post("/api/speed", [this](const httplib::Request& req) {
        Params p(req, {"speed"});
        const std::string text = p.text("speed");
        const auto speed = parse_speed(text);
        if (!speed) throw Refusal{400, "speed=" + text + ": use 1x, 10x, 100x, ... or max"};
        return [this, speed] { session_.set_speed(*speed); };
    });
    post("/api/pause", [this](const httplib::Request& req) {
        Params p(req, {});
        return [this] { session_.set_paused(true); };
    });
    post("/api/resume", [this](const httplib::Request& req) {
        Params p(req, {});
        return [this] { session_.set_paused(false); };
    });
    post("/api/step", [this](const httplib::Request& req) {
        Params p(req, {"for"});
        const std::string text = p.text("for");
        std::string why;
        // The parser's own reason lands in why and goes into the refusal. The limit below is a
        // strict comparison, so a step of exactly one hour is still accepted.
        const auto span = parse_duration(text, &why);
        if (!span) throw Refusal{400, "for=" + text + ": " + why};
        // A step holds the board's thread, and every request with it.
        if (*span > std::chrono::hours(1)) throw Refusal{400, "for=" + text + ": an hour at most"};
        return [this, span] {
            require_running();
            session_.step(*span);
        };
    });
}

}  // namespace simtool
