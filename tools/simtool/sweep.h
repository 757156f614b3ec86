// A sweep: a population of cells, each drawn from the sweep file's distributions
// by its index and the seed alone, run in a charge function (mode) in a bay from
// reset, as a scenario of its own (docs/sweeps.md). The same sweep gives the same
// cells, rows and summary whatever the parallelism or the slicing into shards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "image.h"
#include "virtual_time.h"

namespace simtool {

enum class SweepMode { Standard, Fast, Discharge, Resistance };
const char* mode_name(SweepMode mode);

// A parameter of the population: fixed, or drawn per cell.
struct Distribution {
    enum class Kind { Fixed, Uniform, LogUniform, Choose } kind = Kind::Fixed;
    std::vector<double> values;  // Fixed: one; Uniform, LogUniform: low, high; Choose: the list
};

struct Population {
    std::string name;
    int cells = 0;
    // Keys of a scenario's cell table, in the order of the file.
    std::vector<std::pair<std::string, Distribution>> cell;
    Distribution ambient_c{Distribution::Kind::Fixed, {25}};
    Distribution noise_sigma_mV{Distribution::Kind::Fixed, {0}};
};

struct SweepSpec {
    std::string file;
    std::string text;  // the file as read: shards carry it, merges compare it
    std::string description;
    std::uint64_t seed = 1;
    std::vector<SweepMode> modes{SweepMode::Standard};
    std::vector<int> bays{0, 1};
    // How long a charge is watched once it has ended (the full state's probing).
    sim::Duration after_end = std::chrono::minutes(30);
    std::vector<Population> populations;
    int total_cells() const;
};

// Throws ScenarioError naming the file, line and field.
SweepSpec parse_sweep(const std::string& text, const std::string& file);
SweepSpec load_sweep(const std::filesystem::path& path);
// True for a file that describes a sweep rather than a scenario.
bool looks_like_sweep(const std::string& text);

// One cell of the sweep, as drawn.
struct SweepCell {
    int index = 0;
    std::string population;
    SweepMode mode = SweepMode::Standard;
    int bay = 0;
    // Parameter values as written into the scenario (and the CSV), by key.
    std::vector<std::pair<std::string, std::string>> params;
    double ambient_c = 25;
    double noise_sigma_mV = 0;
    std::string scenario;  // the scenario file's text
};
SweepCell sweep_cell(const SweepSpec& spec, int index);

// What one cell's run showed.
struct CellResult {
    std::string end_reason;
    double time_to_end_s = 0;  // from the start of the charge or discharge
    double charge_in_mAh = 0;  // into the cell (negative: taken out)
    double stored_soc = 0;     // the cell's state of charge at the end
    double peak_current_mA = 0;
    double peak_temperature_c = 0;
    std::optional<double> resistance_measured_mohm;
    double resistance_true_mohm = 0;
    bool false_take_off = false;
};
CellResult run_sweep_cell(const SweepCell& cell, const SweepSpec& spec, const ImageProfile& image,
                          const std::string& elf);

// The CSV: a header naming every parameter of the sweep, one row per cell.
std::vector<std::string> csv_columns(const SweepSpec& spec);
std::string csv_row(const SweepSpec& spec, const SweepCell& cell, const CellResult& result,
                    const std::string& core);

struct SweepOptions {
    int jobs = 0;  // 0: every core of the machine
    int shard = 1, shards = 1;
    std::optional<int> first;  // only the cells below this index
    std::string elf;
    bool progress = true;
};

// Runs the sweep's cells (those of the shard) and writes DIR; returns the exit status.
int run_sweep(const SweepSpec& spec, const ImageProfile& image, const SweepOptions& options,
              const std::filesystem::path& out);
// Joins shard folders into one; returns the exit status.
int merge_sweeps(const std::vector<std::filesystem::path>& shards,
                 const std::filesystem::path& out);

// The summary page and the worst cells' scenarios, from the sweep and its CSV
// text alone (so a merge of shards writes the same bytes as one run).
void write_summary(const SweepSpec& spec, const std::string& csv, const std::filesystem::path& out);

}  // namespace simtool
