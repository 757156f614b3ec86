/*
 * Turns the TOML text of a scenario into a checked Scenario; the first problem found ends the
 * parse with a ScenarioError that gives its place in the file. load_scenario reads the file and
 * hands the text to parse_scenario, which walks the top-level tables and gives boards, cells,
 * noise and events to their own parsers. Those wrap their table in a Fields, which refuses unknown
 * keys when it is built and then reads values with type and range checks. An absent field comes
 * back empty, so the default in the result struct stays. Once the events are parsed one by one,
 * the script is checked as a whole for time order and for an end.
 */
#include "scenario.h"

#include <toml++/toml.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "duration.h"

namespace simtool {

namespace {

// Counts the single-character insertions, deletions and replacements that turn a into b, keeping
// one row of the usual table. After pass i, row[j] is the distance between the first i characters
// of a and the first j of b. "afer" against "after" gives 1, one insertion; two swapped
// neighbours, as in "hodl" for "hold", count as 2.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Saves the previous row's value up and to the left, which the next assignments overwrite.
        // The inner loop hands it on through `up` for the same reason.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            // Here row[j] still belongs to the previous row, while row[j - 1] is already the new
            // one. The three terms are a deletion, an insertion, and a replacement that is free
            // when the characters match.
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// Worded to follow "found " in the error messages. A float is called "a number", so a field that
// wants an integer reports "expected an integer, found a number".
std::string type_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "an array";
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a number";
        case toml::node_type::boolean: return "a boolean";
        default: return "a date or time";
    }
}

// The fields of one TOML table, checked against what the table may hold. Every
// error names the file, the line and column, and the dotted path of the field.
class Fields {
public:
    // Refuses any key outside `allowed` before a value is read. The readers below can therefore
    // treat a missing key as left out on purpose, since a misspelt one never gets that far. The
    // list is used here and not kept, so a parser that reads a new field must also add it to its
    // list, or files using it are refused.
    Fields(const std::string& file, const toml::table& table, std::string path,
           std::initializer_list<std::string_view> allowed)
        : file_(file), table_(table), path_(std::move(path)) {
        for (auto&& [key, node] : table) {
            const std::string_view name = key.str();
            if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) continue;
            std::string message = "unknown field";
            std::string_view best;
            // With the strict comparison below, a suggestion needs a distance of 2 or less, and on
            // a tie the name listed first wins. If nothing is that close, the message lists all
            // the allowed names instead.
            std::size_t best_distance = 3;
            for (const auto candidate : allowed) {
                const std::size_t d = edit_distance(name, candidate);
                if (d < best_distance) best = candidate, best_distance = d;
            }
            if (!best.empty()) {
                message += "; did you mean '" + std::string(best) + "'?";
            } else {
                message += "; known here:";
                for (const auto candidate : allowed) message.append(" ").append(candidate);
            }
            // Points at the key itself, not at its value, because the name is what is wrong.
            fail_at(key.source(), field(name), message);
        }
    }

    const std::string& path() const { return path_; }
    // The top-level table has an empty path, so its fields are named "board" and not ".board".
    // Deeper ones join up, as in "event[2].cell.capacity_mAh".
    std::string field(std::string_view key) const {
        return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    }
    const toml::node* get(std::string_view key) const { return table_.get(key); }
    bool has(std::string_view key) const { return get(key) != nullptr; }

    // All errors raised through Fields end here, which gives them one form: file:line:column:
    // path: message. It is marked noreturn, and the readers rely on that: they use a pointer
    // straight after the null check that calls fail.
    [[noreturn]] void fail_at(const toml::source_region& where, const std::string& field_path,
                              const std::string& message) const {
        std::ostringstream text;
        text << file_ << ":" << where.begin.line << ":" << where.begin.column << ": ";
        if (!field_path.empty()) text << field_path << ": ";
        text << message;
        throw ScenarioError(text.str());
    }
    // Points at the field's value if the field is present, otherwise at the table. The fallback
    // matters when a rule fails because of a default that the file doesn't mention.
    [[noreturn]] void fail(std::string_view key, const std::string& message) const {
        const toml::node* node = get(key);
        fail_at(node != nullptr ? node->source() : table_.source(), field(key), message);
    }
    [[noreturn]] void fail_table(const std::string& message) const {
        fail_at(table_.source(), path_, message);
    }

    // Accepts a TOML integer as well as a float, so volts = 1 and volts = 1.0 both work. The
    // limits are inclusive and in the unit of the file; callers convert afterwards, so the message
    // shows the numbers as the user wrote them.
    std::optional<double> number(std::string_view key, double low, double high,
                                 std::string_view unit = "") const {
        const toml::node* node = get(key);
        if (node == nullptr) return std::nullopt;
        double value = 0;
        if (const auto* i = node->as_integer()) {
            value = static_cast<double>(i->get());
        } else if (const auto* f = node->as_floating_point()) {
            value = f->get();
        } else {
            fail(key, "expected a number, found " + type_name(*node));
        }
        // Written as a negated "in range" test so that nan, which TOML allows, is refused too:
        // every comparison with it is false. Testing value < low || value > high would let it
        // through.
        if (!(value >= low && value <= high)) {
            std::ostringstream text;
            text << value << " is out of range: allowed " << low << " to " << high;
            if (!unit.empty()) text << " " << unit;
            fail(key, text.str());
        }
        return value;
    }

    // Stricter than number(): a float is refused even when it is whole, such as 2.0. The inclusive
    // limits are also what makes the callers' casts to int lossless.
    std::optional<std::int64_t> integer(std::string_view key, std::int64_t low,
                                        std::int64_t high) const {
        const toml::node* node = get(key);
        if (node == nullptr) return std::nullopt;
        const auto* i = node->as_integer();
        if (i == nullptr) fail(key, "expected an integer, found " + type_name(*node));
        if (i->get() < low || i->get() > high) {
            fail(key, std::to_string(i->get()) + " is out of range: allowed " +
                          std::to_string(low) + " to " + std::to_string(high));
        }
        return i->get();
    }

    std::optional<std::string> string(std::string_view key) const {
        const toml::node* node = get(key);
        if (node == nullptr) return std::nullopt;
        const auto* s = node->as_string();
        if (s == nullptr) fail(key, "expected a string, found " + type_name(*node));
        return s->get();
    }

    std::optional<bool> boolean(std::string_view key) const {
        const toml::node* node = get(key);
        if (node == nullptr) return std::nullopt;
        const auto* b = node->as_boolean();
        if (b == nullptr) fail(key, "expected true or false, found " + type_name(*node));
        return b->get();
    }

    // Refuses a bare number, since it would leave the unit open. The reason parse_duration gives
    // for a bad string is passed on in the message.
    std::optional<sim::Duration> time(std::string_view key) const {
        const toml::node* node = get(key);
        if (node == nullptr) return std::nullopt;
        const auto* s = node->as_string();
        if (s == nullptr) {
            fail(key,
                 "a time is a string with its unit, e.g. \"500 ms\", \"90 s\", \"8 h\"; found " +
                     type_name(*node));
        }
        std::string why;
        const auto d = parse_duration(s->get(), &why);
        if (!d) fail(key, "\"" + s->get() + "\" is not a valid time: " + why);
        return d;
    }

    // A string, or an array of strings.
    std::optional<std::vector<std::string>> texts(std::string_view key) const {
        // Both forms come back as a list, so when_log = "x" and when_log = ["x"] give the same
        // result. A returned list holds at least one text and no empty ones.
        const toml::node* node = get(key);
        if (node == nullptr) return std::nullopt;
        std::vector<std::string> out;
        if (const auto* s = node->as_string()) {
            out.push_back(s->get());
        } else if (const auto* a = node->as_array()) {
            for (const auto& item : *a) {
                // An item of the wrong type is reported at its own position in the array, though
                // under the path of the whole field.
                const auto* s2 = item.as_string();
                if (s2 == nullptr)
                    fail_at(item.source(), field(key),
                            "expected strings, found " + type_name(item));
                out.push_back(s2->get());
            }
            if (out.empty()) fail(key, "the list of texts is empty");
        } else {
            fail(key, "expected a text or a list of texts, found " + type_name(*node));
        }
        for (const auto& t : out)
            if (t.empty()) fail(key, "an empty text would match at once");
        return out;
    }

    // Returns null when the key is absent, but throws when the key holds something other than a
    // table. The pointer refers into the parsed tree and must not outlive it.
    const toml::table* table(std::string_view key) const {
        const toml::node* node = get(key);
        if (node == nullptr) return nullptr;
        const auto* t = node->as_table();
        if (t == nullptr) fail(key, "expected a table, found " + type_name(*node));
        return t;
    }

private:
    // The file name and the table are held by reference, so both must outlive the Fields. The path
    // is owned, because callers build it from temporaries such as path + ".cell".
    const std::string& file_;
    const toml::table& table_;
    std::string path_;
};

sim::CellParams parse_cell(const std::string& file, const toml::table& table,
                           const std::string& path) {
    const Fields f(file, table, path,
                   {"capacity_mAh", "state_of_charge", "internal_resistance_mohm",
                    "contact_resistance_mohm", "charge_efficiency", "acceptance_knee",
                    "empty_voltage", "full_voltage", "overcharge_voltage", "overcharge_scale",
                    "polarization_mV", "relaxation_s", "self_discharge_pct_per_day",
                    "heat_capacity_J_per_C", "thermal_resistance_C_per_W", "temperature_c"});
    sim::CellParams cell;
    if (auto v = f.number("capacity_mAh", 1, 100'000, "mAh")) cell.capacity_mAh = *v;
    if (auto v = f.number("state_of_charge", 0, 2)) cell.state_of_charge = *v;
    if (auto v = f.number("internal_resistance_mohm", 0, 100'000, "mOhm"))
        cell.internal_resistance_ohm = *v / 1000;
    if (auto v = f.number("contact_resistance_mohm", 0, 100'000, "mOhm"))
        cell.contact_resistance_ohm = *v / 1000;
    if (auto v = f.number("charge_efficiency", 0, 1)) cell.charge_efficiency = *v;
    if (auto v = f.number("acceptance_knee", 0, 1)) cell.acceptance_knee = *v;
    if (auto v = f.number("empty_voltage", 0, 3.3, "V")) cell.empty_voltage = *v;
    if (auto v = f.number("full_voltage", 0, 3.3, "V")) cell.full_voltage = *v;
    if (auto v = f.number("overcharge_voltage", 0, 3.3, "V")) cell.overcharge_voltage = *v;
    if (auto v = f.number("overcharge_scale", 0.001, 10)) cell.overcharge_scale = *v;
    if (auto v = f.number("polarization_mV", 0, 1000, "mV")) cell.polarization_volts = *v / 1000;
    if (auto v = f.number("relaxation_s", 0.1, 100'000, "s")) cell.relaxation_s = *v;
    if (auto v = f.number("self_discharge_pct_per_day", 0, 100, "%"))
        cell.self_discharge_per_day = *v / 100;
    if (auto v = f.number("heat_capacity_J_per_C", 0.01, 100'000, "J/C"))
        cell.heat_capacity_j_per_c = *v;
    if (auto v = f.number("thermal_resistance_C_per_W", 0.01, 100'000, "C/W"))
        cell.thermal_resistance_c_per_w = *v;
    if (auto v = f.number("temperature_c", -40, 120, "C")) cell.temperature_c = *v;
    // These two checks run after all fields are read, so they compare final values, defaults
    // included. A table that sets just empty_voltage can fail here against the default
    // overcharge_voltage, and the error then points at the table. Equal voltages pass.
    if (cell.overcharge_voltage < cell.empty_voltage) {
        f.fail("overcharge_voltage",
               "lies below empty_voltage: the cell's voltage would fall as it charges");
    }
    if (cell.full_voltage < cell.empty_voltage) {
        f.fail("full_voltage",
               "lies below empty_voltage: the cell's voltage would fall as it charges");
    }
    return cell;
}

// Shared by the board's noise and an event's noise. It doesn't check whether a seed is allowed:
// the caller's Fields has already refused one where it isn't, and here it simply reads as absent.
NoiseSetup noise_of(const Fields& n) {
    NoiseSetup setup;
    // The lower limit of 0 keeps the cast to unsigned from changing the value. TOML integers are
    // signed 64-bit, so the upper limit excludes nothing.
    if (auto v = n.integer("seed", 0, std::numeric_limits<std::int64_t>::max())) {
        setup.seed = static_cast<std::uint64_t>(*v);
    }
    if (auto v = n.number("sigma_mV", 0, 500, "mV")) setup.sigma_volts = *v / 1000;
    if (auto v = n.integer("spike_every", 0, 1'000'000)) setup.spike_every = static_cast<int>(*v);
    if (auto v = n.integer("dropout_every", 0, 1'000'000))
        setup.dropout_every = static_cast<int>(*v);
    return setup;
}

// The board's noise has its seed; noise switched on later by an event keeps it.
NoiseSetup parse_noise(const std::string& file, const toml::table& table, const std::string& path,
                       bool with_seed) {
    // The list of allowed names makes the whole difference: a seed inside an event's noise table
    // is reported as an unknown field. The temporary Fields lives until noise_of has returned.
    if (with_seed)
        return noise_of(
            Fields(file, table, path, {"seed", "sigma_mV", "spike_every", "dropout_every"}));
    return noise_of(Fields(file, table, path, {"sigma_mV", "spike_every", "dropout_every"}));
}

BoardSetup parse_board(const std::string& file, const toml::table& table) {
    const Fields f(file, table, "board",
                   {"crystal", "crystal_startup", "bay1_charge_method", "noise",
                    "tick_counter_wraps_in", "ambient_c"});
    BoardSetup board;
    if (auto v = f.number("ambient_c", -40, 85, "C")) board.ambient_c = *v;
    if (auto crystal = f.string("crystal")) {
        if (*crystal == "starts") {
            board.crystal_starts = true;
        } else if (*crystal == "fails") {
            board.crystal_starts = false;
        } else {
            f.fail("crystal", "\"" + *crystal + "\": use \"starts\" or \"fails\"");
        }
    }
    if (auto startup = f.time("crystal_startup")) {
        // Zero is refused as well as anything above 1 s; exactly 1 s passes.
        if (*startup <= sim::Duration::zero() || *startup > std::chrono::seconds(1))
            f.fail("crystal_startup", "out of range: allowed up to 1 s");
        board.crystal_startup = *startup;
    }
    if (const toml::node* method = f.get("bay1_charge_method")) {
        // The line is noted while the node is at hand, because the TOML tree is gone once
        // parse_scenario returns. Later errors about this setting can then still name the place.
        board.bay1_charge_method_line = static_cast<int>(method->source().begin.line);
        if (const auto* s = method->as_string()) {
            if (s->get() == "normal") {
                board.bay1_charge_method = 0;
            } else if (s->get() == "fast") {
                board.bay1_charge_method = 1;
            } else {
                f.fail("bay1_charge_method",
                       "\"" + s->get() +
                           "\": use \"normal\", \"fast\" or the raw para[157] value 0 to 65535");
            }
        } else {
            // Anything that isn't a string goes through integer(), which refuses floats, booleans
            // and the rest with a message. The result can be dereferenced because the key is known
            // to be present.
            board.bay1_charge_method = static_cast<int>(*f.integer("bay1_charge_method", 0, 65535));
        }
    }
    if (const toml::table* noise = f.table("noise"))
        board.noise = parse_noise(file, *noise, "board.noise", true);
    if (const toml::node* wraps = f.get("tick_counter_wraps_in")) {
        board.tick_counter_line = static_cast<int>(wraps->source().begin.line);
        board.tick_counter_wraps_in = f.time("tick_counter_wraps_in");
    }
    return board;
}

// Returns empty just when the field is absent; a name that isn't a key throws. parse_event relies
// on this to try one key field after another. Case doesn't matter, and "dn" becomes "DN" and then
// "DOWN". The error quotes the name as written.
std::optional<sim::Key> key_field(const Fields& f, std::string_view field) {
    auto name = f.string(field);
    if (!name) return std::nullopt;
    std::string upper = *name;
    // Takes unsigned char because toupper is undefined for negative values, which a plain char can
    // hold for bytes outside ASCII.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    if (upper == "DN") upper = "DOWN";
    if (auto key = sim::key_from_name(upper)) return key;
    f.fail(field, "\"" + *name + "\" is not a key: use ESC, ENTER, RIGHT, LEFT, DOWN or UP");
}

// The caller must know the field is present, since the optional is dereferenced unchecked. Returns
// the upper-case name, so "pa4" yields "PA4", the spelling found in kAnalogPins.
std::string pin_field(const Fields& f, std::string_view field) {
    const std::string pin = *f.string(field);
    std::string upper = pin;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    if (std::find(kAnalogPins.begin(), kAnalogPins.end(), upper) == kAnalogPins.end()) {
        f.fail(field, "\"" + pin +
                          "\" is not an analogue input: use PA2, PA3 (temperature sensors), PA4, "
                          "PA5 (current sense), PB0, PB1 (voltage sense), TEMP or VREFINT");
    }
    return upper;
}

// The field must be present, as for pin_field. The range check makes the result usable as an index
// for the two bays.
int bay_field(const Fields& f, std::string_view field) {
    return static_cast<int>(*f.integer(field, 0, 1));
}

// Checks first that the table has exactly one trigger and exactly one action, then reads them. The
// two if-chains below depend on those counts: they stop at the first match and would silently
// ignore a second one. `number` counts from 1 and appears in the path of every error.
Event parse_event(const std::string& file, const toml::table& table, int number) {
    const std::string path = "event[" + std::to_string(number) + "]";
    const Fields f(file, table, path,
                   {"at",    "after",     "when_log", "when_screen", "after_scans", "within",
                    "key",   "press",     "hold",     "release",     "for",         "insert",
                    "cell",  "remove",    "pin",      "temperature", "volts",       "release_pin",
                    "noise", "noise_pin", "note",     "reset",       "power_cycle", "end"});
    Event event;
    event.number = number;
    event.line = static_cast<int>(table.source().begin.line);

    // When: exactly one trigger.
    int triggers = 0;
    // Counts keys by presence alone; their types are checked when the values are read below.
    for (const auto key : {"at", "after", "when_log", "when_screen", "after_scans"})
        triggers += f.has(key) ? 1 : 0;
    if (triggers != 1) {
        f.fail_table(
            triggers == 0
                ? "an event needs a trigger: at, after, when_log, when_screen or after_scans"
                : "give only one of at, after, when_log, when_screen and after_scans");
    }
    // Each reader returns empty for an absent key, so the chain falls through to the one trigger
    // present. If none of the first four matched, it must be when_screen, which is why the last
    // branch dereferences without a test.
    if (auto t = f.time("at")) {
        event.trigger = {TriggerKind::At, *t, {}, {}};
    } else if (auto a = f.time("after")) {
        event.trigger = {TriggerKind::After, *a, {}, {}};
    } else if (auto log = f.texts("when_log")) {
        event.trigger = {TriggerKind::Log, {}, *log, {}};
    } else if (auto n = f.integer("after_scans", 1, 100'000)) {
        event.trigger = {TriggerKind::Scans, {}, {}, {}, static_cast<int>(*n)};
    } else {
        event.trigger = {TriggerKind::Screen, {}, *f.texts("when_screen"), {}};
    }
    if (f.has("within")) {
        if (event.trigger.kind != TriggerKind::Log && event.trigger.kind != TriggerKind::Screen &&
            event.trigger.kind != TriggerKind::Scans) {
            f.fail("within", "only a wait (when_log, when_screen, after_scans) has a time limit");
        }
        event.trigger.within = f.time("within");
    }

    // What: exactly one action.
    const std::array<std::string_view, 14> actions{
        "key",         "press",       "hold",  "release", "insert", "remove",      "pin",
        "temperature", "release_pin", "noise", "note",    "reset",  "power_cycle", "end"};
    int count = 0;
    // A new action has to be added to this array, to the allowed names above and to the chain
    // below. If it is missing here, an event with that action alone is refused as having none.
    for (const auto key : actions) count += f.has(key) ? 1 : 0;
    if (count != 1) {
        f.fail_table(
            count == 0
                ? "an event needs an action: key, press, hold, release, insert, remove, pin, "
                  "temperature, release_pin, noise, note, reset, power_cycle or end"
                : "give one action per event (split it into two events)");
    }
    // Refuses a modifier that stands without an action it applies to. "for" beside "press" finds
    // neither owner, so the error reads "belongs to an event with key or hold". An absent modifier
    // passes at once.
    auto only_with = [&](std::string_view field, std::initializer_list<std::string_view> owners) {
        if (!f.has(field)) return;
        for (const auto owner : owners)
            if (f.has(owner)) return;
        std::string list;
        for (const auto owner : owners) list += (list.empty() ? "" : " or ") + std::string(owner);
        f.fail(field, "belongs to an event with " + list);
    };
    only_with("for", {"key", "hold"});
    only_with("cell", {"insert"});
    only_with("volts", {"pin", "temperature"});
    only_with("noise_pin", {"noise"});

    Action& action = event.action;
    if (auto key = key_field(f, "key")) {
        action.kind = ActionKind::Tap;
        action.key = *key;
        // Two consecutive scans report a press. 250 ms spans them even while the
        // charge machines' tests stretch a pass to 90 ms, and stays far short of
        // the first repeat, 19 scans after the press began.
        action.length = f.time("for").value_or(std::chrono::milliseconds(250));
        // At the 45 ms scan period, a press that just misses one scan meets the next two within 90
        // ms, so 100 ms still covers the two scans a report needs.
        if (action.length < std::chrono::milliseconds(100)) {
            f.fail(
                "for",
                "shorter than 100 ms: the keypad scan (every 45 ms, reporting on the second scan) "
                "would miss it");
        }
    } else if (auto press = key_field(f, "press")) {
        action.kind = ActionKind::Press;
        action.key = *press;
    } else if (auto hold = key_field(f, "hold")) {
        action.kind = ActionKind::Hold;
        action.key = *hold;
        // Unlike a tap, a hold has no default length. The check gives a useful message and also
        // makes the dereference on the line after next valid.
        if (!f.has("for")) f.fail("hold", "a hold needs its length: for = \"2 s\"");
        action.length = *f.time("for");
    } else if (f.has("release") && f.string("release") == "all") {
        action.kind = ActionKind::ReleaseAll;
    } else if (auto release = key_field(f, "release")) {
        action.kind = ActionKind::Release;
        action.key = *release;
    } else if (f.has("insert")) {
        action.kind = ActionKind::Insert;
        action.bay = bay_field(f, "insert");
        // The cell table is optional; without it action.cell keeps its initial value.
        if (const toml::table* cell = f.table("cell"))
            action.cell = parse_cell(file, *cell, path + ".cell");
    } else if (f.has("remove")) {
        action.kind = ActionKind::Remove;
        action.bay = bay_field(f, "remove");
    } else if (f.has("release_pin")) {
        action.kind = ActionKind::ReleaseVoltage;
        action.pin = pin_field(f, "release_pin");
    } else if (const toml::table* noise = f.table("noise")) {
        action.kind = ActionKind::Noise;
        action.noise = parse_noise(file, *noise, path + ".noise", false);
        if (f.has("noise_pin")) action.pin = pin_field(f, "noise_pin");
    } else if (f.has("pin") || f.has("temperature")) {
        // Both forms end as the same action on a named pin. "temperature" takes a bay number, and
        // the netlist supplies the name of the line that bay's sensor is on, so scenarios needn't
        // know the wiring.
        action.kind = ActionKind::SetVoltage;
        if (f.has("pin")) {
            action.pin = pin_field(f, "pin");
        } else {
            const int bay = bay_field(f, "temperature");
            action.pin = sim::netlist::analog_line(
                             sim::netlist::kBays[static_cast<std::size_t>(bay)].temperature)
                             .name;
        }
        // only_with checked the other direction, that volts has an owner; this one checks that the
        // owner has its volts. The error points at the event's table, as there is no field to
        // point at.
        if (!f.has("volts")) f.fail_table("setting a pin needs its voltage: volts = 1.25");
        action.volts = *f.number("volts", 0, 3.3, "V");
    } else if (auto note = f.string("note")) {
        action.kind = ActionKind::Note;
        action.note = *note;
    } else if (f.has("reset")) {
        action.kind = ActionKind::Reset;
        // The key is present here, so this catches reset = false, which would otherwise count as a
        // reset merely by being written.
        if (f.boolean("reset") != true)
            f.fail("reset", "write reset = true to reset the chip here");
    } else if (f.has("power_cycle")) {
        action.kind = ActionKind::PowerCycle;
        action.length = *f.time("power_cycle");
        if (action.length <= sim::Duration{0})
            f.fail("power_cycle", "the supply must be off for some time: \"2 s\"");
    } else {
        // With exactly one action counted and the others tried, only "end" is left.
        action.kind = ActionKind::End;
        if (f.boolean("end") != true) f.fail("end", "write end = true to end the run here");
    }
    return event;
}

}  // namespace

std::string Event::describe() const {
    return "event " + std::to_string(number) + " (line " + std::to_string(line) + ")";
}

// Also usable on text that isn't from a file: `file` just names the source in messages. The checks
// run from the single field to the whole script, so a bad value in an event is reported before a
// fault in the order of events.
Scenario parse_scenario(std::string_view text, const std::string& file) {
    toml::table root;
    try {
        root = toml::parse(text, file);
    } catch (const toml::parse_error& error) {
        // Syntax errors are rewritten as ScenarioError with the same file:line:column start, so
        // callers see one kind of error for both bad TOML and bad content.
        std::ostringstream message;
        message << file << ":" << error.source().begin.line << ":" << error.source().begin.column
                << ": not valid TOML: " << error.description();
        throw ScenarioError(message.str());
    }
    Scenario scenario;
    scenario.file = file;
    const Fields top(file, root, "",
                     {"description", "board", "bay0", "bay1", "run", "output", "event"});
    scenario.description = top.string("description").value_or("");
    if (const toml::table* board = top.table("board")) scenario.board = parse_board(file, *board);
    // A bay table without a cell is accepted and leaves scenario.cells untouched for that bay.
    for (int bay = 0; bay < 2; ++bay) {
        const std::string name = "bay" + std::to_string(bay);
        if (const toml::table* t = top.table(name)) {
            const Fields b(file, *t, name, {"cell"});
            if (const toml::table* cell = b.table("cell"))
                scenario.cells[bay] = parse_cell(file, *cell, name + ".cell");
        }
    }
    if (const toml::table* run = top.table("run")) {
        const Fields r(file, *run, "run", {"timeout"});
        if (auto t = r.time("timeout")) {
            if (t->count() == 0) r.fail("timeout", "a timeout of 0 would fail every wait");
            scenario.timeout = *t;
        }
    }
    if (const toml::table* output = top.table("output")) {
        const Fields o(file, *output, "output", {"trace_period", "screen_scale"});
        if (auto t = o.time("trace_period")) {
            if (*t < std::chrono::milliseconds(1) || *t > std::chrono::seconds(60)) {
                o.fail("trace_period", "out of range: allowed 1 ms to 60 s");
            }
            scenario.trace_period = *t;
        }
        if (auto s = o.integer("screen_scale", 1, 16)) scenario.screen_scale = static_cast<int>(*s);
    }
    if (const toml::node* events = top.get("event")) {
        // Catches a single [event] table, which TOML reads as a table and not an array. It also
        // guarantees that as_table() below is never null.
        const auto* array = events->as_array();
        if (array == nullptr || !array->is_array_of_tables()) {
            top.fail("event", "write each event as an [[event]] table");
        }
        int number = 0;
        // Incremented before use, so the first event is event[1].
        for (const auto& node : *array)
            scenario.events.push_back(parse_event(file, *node.as_table(), ++number));
    }

    // The script as a whole: absolute times in order, and an end.
    std::optional<sim::Duration> last_at;
    bool ends = false;
    for (const auto& event : scenario.events) {
        // Just the absolute times are compared, as the moment of a wait or an "after" isn't known
        // until the run. With at = "10 s", then after = "5 s", then at = "8 s", the last is
        // refused because 8 s lies before 10 s. Equal times pass and run in the order written.
        if (event.trigger.kind == TriggerKind::At) {
            if (last_at && event.trigger.time < *last_at) {
                std::ostringstream message;
                message << file << ":" << event.line << ":1: event[" << event.number
                        << "].at: comes before the time of an earlier event; events run in the "
                           "order written";
                throw ScenarioError(message.str());
            }
            last_at = event.trigger.time;
        }
        // Tested before `ends` is set for the current event, so the ending event itself passes and
        // the one after it is refused.
        if (ends) {
            throw ScenarioError(
                file + ":" + std::to_string(event.line) + ":1: event[" +
                std::to_string(event.number) +
                "]: comes after the event that ends the run, so it would never happen");
        }
        if (event.action.kind == ActionKind::End) ends = true;
    }
    // A file without any events ends up here too. There is no event to blame, so the error points
    // at the start of the file.
    if (!ends) {
        throw ScenarioError(file +
                            ":1:1: the scenario never ends: add an event with end = true, e.g. "
                            "[[event]] at = \"60 s\" end = true");
    }
    return scenario;
}

// Adds file access to parse_scenario. An empty file isn't a read error: it parses as an empty
// table and is then refused for having no end.
Scenario load_scenario(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScenarioError(path.string() + ": cannot read the scenario file");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw ScenarioError(path.string() + ": cannot read the scenario file");
    return parse_scenario(text.str(), path.string());
}

}  // namespace simtool
