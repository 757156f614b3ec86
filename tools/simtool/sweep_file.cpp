// The sweep file and the cells it draws: every value a cell gets comes from the
// seed, the cell's index and the parameter's name, through a counter-based
// generator, so a cell is the same whichever process draws it and in what order.
#include <toml++/toml.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "duration.h"
#include "scenario.h"
#include "sweep.h"

namespace simtool {

namespace {

// The cell keys a sweep may vary: exactly those of a scenario's cell table
// (parse_scenario checks each generated file as well).
const std::set<std::string> kCellKeys{"capacity_mAh",
                                      "state_of_charge",
                                      "internal_resistance_mohm",
                                      "contact_resistance_mohm",
                                      "charge_efficiency",
                                      "acceptance_knee",
                                      "empty_voltage",
                                      "full_voltage",
                                      "overcharge_voltage",
                                      "overcharge_scale",
                                      "polarization_mV",
                                      "relaxation_s",
                                      "self_discharge_pct_per_day",
                                      "heat_capacity_J_per_C",
                                      "thermal_resistance_C_per_W",
                                      "temperature_c"};

// One SplitMix64 step: add a constant, then mix by shifts and multiplications, so that
// neighbouring inputs give unrelated outputs. Unsigned overflow wraps and is part of the method.
std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Turns a parameter's name into a number. It is spelled out here because std::hash need not agree
// between builds; a change to either constant would change the values drawn. Reading bytes as
// unsigned char keeps those above 127 from being sign-extended.
std::uint64_t fnv(const std::string& text) {
    std::uint64_t h = 1469598103934665603ull;
    for (const unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

// Uniform in [0, 1) for this cell and parameter.
double draw(std::uint64_t seed, int index, const std::string& key) {
    // Seed and name are mixed first, so each parameter has a stream of its own; the index then
    // picks a place in it. No state is carried from one draw to the next.
    const std::uint64_t bits =
        splitmix(splitmix(seed ^ fnv(key)) + static_cast<std::uint64_t>(index));
    // The top 53 bits fill a double's mantissa exactly. The largest result is 1 - 2^-53, so 1
    // itself is never reached.
    return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

// Four significant digits: the value the scenario file and the CSV both show.
std::string shown(double value) {
    // For example 1834.56 becomes "1835" and 123456 becomes "1.235e+05"; the longest such text
    // fits well within 32 characters.
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", value);
    return text;
}

// Maps one uniform draw u onto the distribution. Uniform [100, 300] with u = 0.25 gives 150;
// log-uniform [100, 10000] with u = 0.5 gives 100 * 100^0.5 = 1000, so each decade is equally
// likely. It relies on distribution having checked the number of values.
double value_of(const Distribution& d, std::uint64_t seed, int index, const std::string& key) {
    const double u = draw(seed, index, key);
    switch (d.kind) {
        case Distribution::Kind::Fixed: return d.values[0];
        case Distribution::Kind::Uniform: return d.values[0] + u * (d.values[1] - d.values[0]);
        case Distribution::Kind::LogUniform:
            return d.values[0] * std::pow(d.values[1] / d.values[0], u);
        case Distribution::Kind::Choose:
            // With three values and u = 0.7 the product 2.1 truncates to index 2. The min keeps
            // the index inside the list however the product rounds.
            return d.values[std::min(
                d.values.size() - 1,
                static_cast<std::size_t>(u * static_cast<double>(d.values.size())))];
    }
    return d.values[0];
}

// Being noreturn, it lets callers use a pointer or an optional right after their check, and lets
// mode_of end without a return.
[[noreturn]] void fail(const std::string& file, const toml::source_region& where,
                       const std::string& field, const std::string& why) {
    throw ScenarioError(file + ":" + std::to_string(where.begin.line) + ":" +
                        std::to_string(where.begin.column) + ": " + field + ": " + why);
}

// Whole numbers are accepted as well, since toml++ converts them to double. An empty list passes
// here; distribution rejects it by its own size checks.
std::vector<double> numbers(const std::string& file, const toml::node& node,
                            const std::string& field) {
    std::vector<double> out;
    const auto* array = node.as_array();
    if (array == nullptr) fail(file, node.source(), field, "expected a list of numbers");
    for (const auto& item : *array) {
        if (auto v = item.value<double>()) {
            out.push_back(*v);
        } else {
            fail(file, item.source(), field, "expected a number");
        }
    }
    return out;
}

// Reads a bare number as Fixed, or a table with exactly one key as a drawn parameter: { uniform =
// [600, 3000] } becomes Uniform with the values 600 and 3000. The list is read before the key is
// judged, so a bad list is reported ahead of an unknown name.
Distribution distribution(const std::string& file, const toml::node& node,
                          const std::string& field) {
    if (auto v = node.value<double>()) return {Distribution::Kind::Fixed, {*v}};
    const auto* table = node.as_table();
    // Exactly one entry is required, which also makes table->begin() below valid to dereference.
    if (table == nullptr || table->size() != 1) {
        fail(file, node.source(), field,
             "expected a number, or one of { uniform = [low, high] }, { log_uniform = [low, "
             "high] }, { choose = [a, b, ...] }");
    }
    const auto first = table->begin();
    const std::string name(first->first.str());
    const toml::node& value = first->second;
    const std::string path = field + "." + name;
    Distribution d;
    d.values = numbers(file, value, path);
    if (name == "uniform" || name == "log_uniform") {
        d.kind = name == "uniform" ? Distribution::Kind::Uniform : Distribution::Kind::LogUniform;
        // Written as a negated <= so that a NaN, which TOML allows, fails too. Equal ends pass and
        // give a constant.
        if (d.values.size() != 2 || !(d.values[0] <= d.values[1]))
            fail(file, value.source(), path, "expected [low, high] with low <= high");
        // value_of divides by the low end and raises the ratio to a power, so zero or a negative
        // start has no meaning there.
        if (d.kind == Distribution::Kind::LogUniform && !(d.values[0] > 0))
            fail(file, value.source(), path, "a log-uniform range starts above 0");
    } else if (name == "choose") {
        d.kind = Distribution::Kind::Choose;
        if (d.values.empty()) fail(file, value.source(), path, "the list is empty");
    } else {
        fail(file, node.source(), field,
             "'" + name + "' is no distribution: use uniform, log_uniform or choose");
    }
    return d;
}

// A node that is no string gives an empty optional, which equals none of the names and so ends in
// the error.
SweepMode mode_of(const std::string& file, const toml::node& node) {
    const auto name = node.value<std::string>();
    if (name == "standard") return SweepMode::Standard;
    if (name == "fast") return SweepMode::Fast;
    if (name == "discharge") return SweepMode::Discharge;
    if (name == "resistance") return SweepMode::Resistance;
    fail(file, node.source(), "modes",
         "expected \"standard\", \"fast\", \"discharge\" or \"resistance\"");
}

// Refuses keys outside the given set, so a misspelt field stops the sweep instead of silently
// leaving a default in force. An empty path marks the root table, whose fields are named without a
// leading dot.
void only(const std::string& file, const toml::table& table, const std::string& path,
          const std::set<std::string>& keys) {
    for (const auto& [key, value] : table) {
        if (!keys.contains(std::string(key.str())))
            fail(file, value.source(),
                 path + std::string(path.empty() ? "" : ".") + std::string(key.str()),
                 "unknown field");
    }
}

// Where a charge of each mode ends at the latest, and a margin: the normal
// charge's 16 h limit; the fast charge's 6 h of charge at its current, in which
// the precharge counts at a quarter of its time, so a cell that never leaves the
// precharge (a shorted one) is charged for 24 h; a discharge at 181 mA of the
// largest cell a scenario takes (100 Ah) is far longer, so it is bounded by the
// population's largest capacity.
double limit_hours(SweepMode mode, double capacity_mAh) {
    switch (mode) {
        case SweepMode::Standard: return 17;
        case SweepMode::Fast: return 25;
        // 1800 mAh gives 1800 / 181 + 1 = 10.9, rounded up to 11 h. The cap of 999 keeps both this
        // and the timeout one hour later within the four digits that shown prints without an
        // exponent.
        case SweepMode::Discharge: return std::min(std::ceil(capacity_mAh / 181.0 + 1.0), 999.0);
        case SweepMode::Resistance: return 60.0 / 3600;
    }
    return 17;
}

// The resistance limit is written in seconds because four digits of an hour are too coarse: 60 /
// 3600 would be shown as 0.01667 h, which is 60.012 s.
std::string limit_of(SweepMode mode, double capacity_mAh) {
    if (mode == SweepMode::Resistance) return "60 s";
    return shown(limit_hours(mode, capacity_mAh)) + " h";
}

// The charge-function menu's rows, from the top.
constexpr const char* kRows[] = {"=>标准充电", "=>快速充电", "=>内阻检测", "=>电池放电"};

// Gives the index into kRows, which is also the number of DOWN presses needed to reach the row.
// The two must change together.
int row_of(SweepMode mode) {
    switch (mode) {
        case SweepMode::Standard:
        case SweepMode::Fast: return 0;  // bay 1's fast charge runs on the standard screen
        case SweepMode::Resistance: return 2;
        case SweepMode::Discharge: return 3;
    }
    return 0;
}

}  // namespace

// The names are the ones mode_of reads from the sweep file; the report also compares the CSV's
// mode column with these spellings.
const char* mode_name(SweepMode mode) {
    switch (mode) {
        case SweepMode::Standard: return "standard";
        case SweepMode::Fast: return "fast";
        case SweepMode::Discharge: return "discharge";
        case SweepMode::Resistance: return "resistance";
    }
    return "?";
}

int SweepSpec::total_cells() const {
    int n = 0;
    for (const auto& p : populations) n += p.cells;
    return n;
}

// Text that does not parse as TOML counts as no sweep; no error leaves this function.
bool looks_like_sweep(const std::string& text) {
    try {
        const toml::table root = toml::parse(text);
        return root.contains("population");
    } catch (const toml::parse_error&) {
        return false;
    }
}

// Checks the fields one by one, each absent one keeping its default from SweepSpec, then draws a
// trial cell from each population. The first problem found throws, so a spec that is returned has
// at least one population, one mode and one bay, as sweep_cell needs.
SweepSpec parse_sweep(const std::string& text, const std::string& file) {
    toml::table root;
    try {
        root = toml::parse(text, file);
    } catch (const toml::parse_error& error) {
        throw ScenarioError(file + ":" + std::to_string(error.source().begin.line) + ":" +
                            std::to_string(error.source().begin.column) +
                            ": not valid TOML: " + std::string(error.description()));
    }
    only(file, root, "", {"description", "seed", "modes", "bays", "after_end", "population"});
    SweepSpec spec;
    spec.file = file;
    spec.text = text;
    spec.description = root["description"].value_or(std::string{});
    if (const auto* seed = root.get("seed")) {
        // TOML integers are signed 64-bit, so a seed can be at most 2^63 - 1.
        const auto v = seed->value<std::int64_t>();
        if (!v || *v < 0) fail(file, seed->source(), "seed", "expected an integer 0 or above");
        spec.seed = static_cast<std::uint64_t>(*v);
    }
    if (const auto* modes = root.get("modes")) {
        const auto* array = modes->as_array();
        if (array == nullptr || array->empty())
            fail(file, modes->source(), "modes", "expected a list of modes");
        // The default must go first, or it would stay in the list beside the file's modes. Repeats
        // are kept and act as weights: ["fast", "fast", "standard"] makes two cells in three fast.
        spec.modes.clear();
        for (const auto& m : *array) spec.modes.push_back(mode_of(file, m));
    }
    if (const auto* bays = root.get("bays")) {
        const auto* array = bays->as_array();
        if (array == nullptr || array->empty())
            fail(file, bays->source(), "bays", "expected a list of bays, e.g. [0, 1]");
        spec.bays.clear();
        for (const auto& b : *array) {
            const auto v = b.value<std::int64_t>();
            if (!v || *v < 0 || *v > 1) fail(file, b.source(), "bays", "a bay is 0 or 1");
            spec.bays.push_back(static_cast<int>(*v));
        }
    }
    if (const auto* after = root.get("after_end")) {
        std::string why;
        const auto s = after->value<std::string>();
        const auto d = s ? parse_duration(*s, &why) : std::nullopt;
        if (!d) fail(file, after->source(), "after_end", "expected a time, e.g. \"30 min\"");
        spec.after_end = *d;
    }
    const auto* pops = root["population"].as_array();
    if (pops == nullptr || !pops->is_array_of_tables() || pops->empty()) {
        throw ScenarioError(file + ":1:1: a sweep needs at least one [[population]] of cells");
    }
    int number = 0;
    for (const auto& node : *pops) {
        const auto& table = *node.as_table();
        const std::string path = "population[" + std::to_string(++number) + "]";
        only(file, table, path, {"name", "cells", "cell", "ambient_c", "noise_sigma_mV"});
        Population p;
        p.name = table["name"].value_or(std::string("population ") + std::to_string(number));
        // A missing count gives an empty optional and fails like one out of range, so cells has no
        // default.
        const auto cells = table["cells"].value<std::int64_t>();
        if (!cells || *cells < 1 || *cells > 1'000'000)
            fail(file, table.source(), path + ".cells", "expected a count of cells, 1 to 1000000");
        p.cells = static_cast<int>(*cells);
        if (const auto* a = table.get("ambient_c"))
            p.ambient_c = distribution(file, *a, path + ".ambient_c");
        if (const auto* n = table.get("noise_sigma_mV"))
            p.noise_sigma_mV = distribution(file, *n, path + ".noise_sigma_mV");
        if (const auto* cell = table.get("cell")) {
            const auto* t = cell->as_table();
            if (t == nullptr) fail(file, cell->source(), path + ".cell", "expected a table");
            // The order of the keys has no influence on the values, since each draw depends on the
            // key's name and not on its position.
            for (const auto& [key, value] : *t) {
                const std::string name(key.str());
                if (!kCellKeys.contains(name))
                    fail(file, value.source(), path + ".cell." + name,
                         "not a key of a scenario's cell (docs/scenarios.md)");
                p.cell.emplace_back(name, distribution(file, value, path + ".cell." + name));
            }
        }
        spec.populations.push_back(std::move(p));
    }
    // Every population's cells must make valid scenarios: try the first of each.
    int first = 0;
    for (const auto& p : spec.populations) {
        // sweep_cell looks the index up across all populations, so this has to wait until the list
        // is complete. With populations of 100 and 50 cells it tries cells 0 and 100.
        const SweepCell cell = sweep_cell(spec, first);
        try {
            parse_scenario(cell.scenario, "cell " + std::to_string(first));
        } catch (const ScenarioError& e) {
            throw ScenarioError(file + ": population \"" + p.name +
                                "\" makes cells that are no valid scenario: " + e.what());
        }
        first += p.cells;
    }
    return spec;
}

SweepSpec load_sweep(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as they are on every platform, so the text kept in the spec is
    // the file's own.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScenarioError(path.string() + ": cannot read the sweep file");
    std::ostringstream text;
    text << in.rdbuf();
    return parse_sweep(text.str(), path.string());
}

// Builds a cell from the spec and the index alone. The report calls it again to recreate the
// scenario of a cell it knows only by number, so nothing else may influence the result.
SweepCell sweep_cell(const SweepSpec& spec, int index) {
    SweepCell cell;
    cell.index = index;
    int start = 0;
    // An index past the last cell falls to the last population. The list must not be empty.
    const Population* population = &spec.populations.back();
    for (const auto& p : spec.populations) {
        if (index < start + p.cells) {
            population = &p;
            break;
        }
        // With populations of 100 and 50 cells, index 120 is not below 100, so start becomes 100,
        // and 120 < 150 picks the second.
        start += p.cells;
    }
    cell.population = population->name;
    const auto modes = spec.modes.size();
    const auto i = static_cast<std::size_t>(index);
    // Modes change with every cell, bays once per round of modes: two modes and bays [0, 1] give
    // mode 0 bay 0, mode 1 bay 0, mode 0 bay 1, mode 1 bay 1, and so on. The count runs on across
    // populations.
    cell.mode = spec.modes[i % modes];
    cell.bay = spec.bays[(i / modes) % spec.bays.size()];
    if (cell.mode == SweepMode::Fast) cell.bay = 1;  // only bay 1 has a fast charge
    // Stands in when the population sets no capacity, and serves only the time limits below. The
    // report assumes the same 1800.
    double capacity = 1800;
    for (const auto& [key, d] : population->cell) {
        const std::string text = shown(value_of(d, spec.seed, index, key));
        cell.params.emplace_back(key, text);
        // Read back from the rounded text, so the limit is worked out from the very number the
        // scenario contains.
        if (key == "capacity_mAh") capacity = std::stod(text);
    }
    // Rounded through text for the same reason: the number kept in the cell is exactly the one
    // written into its scenario.
    cell.ambient_c =
        std::stod(shown(value_of(population->ambient_c, spec.seed, index, "ambient_c")));
    cell.noise_sigma_mV =
        std::stod(shown(value_of(population->noise_sigma_mV, spec.seed, index, "noise_sigma_mV")));

    std::ostringstream s;
    s << "# Cell " << index << " of the sweep " << spec.file << " (population \"" << cell.population
      << "\", seed " << spec.seed << "):\n#\n#   cellkeeper-sim run cell-" << index
      << ".toml --out out/cell-" << index << "\n#\n"
      << "# The cell is in bay " << cell.bay << " from reset; the keys open the "
      << mode_name(cell.mode) << " function; the run ends at the latest end of that function.\n";
    s << "description = \"sweep cell " << index << ": " << mode_name(cell.mode) << " in bay "
      << cell.bay << "\"\n\n[board]\nbay1_charge_method = \""
      << (cell.mode == SweepMode::Fast ? "fast" : "normal")
      << "\"\nambient_c = " << shown(cell.ambient_c) << "\n";
    if (cell.noise_sigma_mV > 0) {
        // The noise gets a seed of its own per cell. The shift leaves 52 bits, which fit a TOML
        // integer.
        s << "noise = { seed = " << (splitmix(spec.seed + static_cast<std::uint64_t>(index)) >> 12)
          << ", sigma_mV = " << shown(cell.noise_sigma_mV) << " }\n";
    }
    s << "\n[bay" << cell.bay << ".cell]\n";
    for (const auto& [key, value] : cell.params) s << key << " = " << value << "\n";
    // A run waits 24 h at most unless told otherwise; the latest end may lie beyond.
    const double hours = limit_hours(cell.mode, capacity);
    // A fast charge (25 h) gets a timeout of 26 h and a standard one (17 h) none. A discharge of
    // 5000 mAh is limited to 29 h and gets 30 h, so the end event below comes before the timeout.
    if (hours >= 24) s << "\n[run]\ntimeout = \"" << shown(hours + 1) << " h\"\n";
    s << "\n[output]\ntrace_period = \"1 s\"\n\n";
    s << "[[event]]\nat = \"1.5 s\"\nkey = \"ENTER\"\n\n";
    s << "[[event]]\nwhen_screen = \"=>状态监视\"\nkey = \"DOWN\"\n\n";
    s << "[[event]]\nwhen_screen = \"=>充电功能\"\nkey = \"ENTER\"\n\n";
    const int row = row_of(cell.mode);
    // One DOWN for each row above the wanted one: a discharge (row 3) presses it on rows 0, 1 and
    // 2, then ENTER on row 3. Each key names the row it expects on the screen, so these texts must
    // match the menu exactly.
    for (int r = 0; r < row; ++r)
        s << "[[event]]\nwhen_screen = \"" << kRows[r] << "\"\nkey = \"DOWN\"\n\n";
    s << "[[event]]\nwhen_screen = \"" << kRows[row] << "\"\nkey = \"ENTER\"\n\n";
    s << "[[event]]\nat = \"" << limit_of(cell.mode, capacity) << "\"\nend = true\n";
    cell.scenario = s.str();
    return cell;
}

}  // namespace simtool
