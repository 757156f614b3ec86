// One cell of a sweep on the virtual board, and the sweep's cells spread over
// processes. The firmware's state is static, so every cell runs from reset in a
// process of its own, forked from the sweep's, which never builds a board.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "recorder.h"
#include "runner.h"
#include "scenario.h"
#include "sweep.h"

namespace simtool {

namespace fs = std::filesystem;

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// What one log line of the cell's bay says about its charge or discharge.
struct Watch {
    // The space at the end keeps a longer number from matching: "Battery 1 " is not in "Battery 10
    // ...".
    std::string bay;  // "Battery 0 "
    std::optional<sim::Duration> started, ended;
    std::string reason;
    std::optional<double> resistance;
    bool take_off = false;

    void line(const LogLine& l) {
        const std::string& t = l.text;
        // Lines about the other bay are dropped here. Character 8 of "Battery 0 " is the bay's
        // digit, so bay 0 also accepts "Bat0_Resistance"; this holds for one-digit bays only.
        if (!contains(t, bay) && !contains(t, "Bat" + bay.substr(8, 1) + "_Resistance")) return;
        if (contains(t, "_Resistance")) {
            int mohm = 0;
            // 11 is the length of "_Resistance", so the scan starts right after it. A value that
            // doesn't parse leaves the earlier reading in place.
            if (std::sscanf(t.c_str() + t.find("_Resistance") + 11, "%d", &mohm) == 1)
                resistance = mohm;
            return;
        }
        if (contains(t, "is rechargeable") || contains(t, "start to discharge")) {
            started = l.start;
            return;
        }
        // The first end stands: later end lines can't change its reason or time. A take-off counts
        // only once the charge or discharge has ended.
        if (ended) {
            if (contains(t, "have been take off")) take_off = true;
            return;
        }
        const auto end = [&](const char* why) {
            reason = why;
            ended = l.start;
        };
        if (contains(t, "chargeing over by vol") || contains(t, "charge over by voltage") ||
            contains(t, "discharge over by vol")) {
            end("voltage");
        } else if (contains(t, "chargeing over by time")) {
            end("time");
        } else if (contains(t, "current abnormal")) {
            end("current lost");
        } else if (contains(t, "refuse charge")) {
            end("refused");
        } else if (contains(t, "charge full")) {
            end("voltage, after the mark");  // the fast charge's silent end
        }
    }
};

}  // namespace

// Runs one cell's scenario to its result. The watch gathers start, end and reason from the log
// while the check samples the bay's peaks; the mode then decides whether the answer is read from
// the screen or from the watch.
CellResult run_sweep_cell(const SweepCell& cell, const SweepSpec& spec, const ImageProfile& image,
                          const std::string& elf) {
    const Scenario scenario =
        parse_scenario(cell.scenario, "cell-" + std::to_string(cell.index) + ".toml");
    Runner runner(scenario, image, elf);
    Watch watch;
    watch.bay = "Battery " + std::to_string(cell.bay) + " ";
    runner.on_line([&](const LogLine& l) { watch.line(l); });
    CellResult result;
    // The scenario must put a cell in this bay, since the entry is dereferenced unchecked.
    const sim::CellParams& params = *scenario.cells[static_cast<std::size_t>(cell.bay)];
    // Both resistances are in series with the cell, so the true value is their sum in milliohms:
    // 0.05 and 0.02 ohm give 70.
    result.resistance_true_mohm =
        1000 * (params.internal_resistance_ohm + params.contact_resistance_ohm);
    sim::Bay& bay = runner.board().bay(cell.bay);
    // Peaks at every tick of the board, not only at trace samples: the
    // resistance test's pulses last 100 ms.
    runner.check_throughout([&] {
        // The absolute value lets charge and discharge currents share one peak.
        result.peak_current_mA = std::max(result.peak_current_mA, std::abs(bay.current_mA()));
        // The bay may be empty at a tick; the peak temperature then stays as it was.
        if (const sim::Cell* c = bay.cell())
            result.peak_temperature_c = std::max(result.peak_temperature_c, c->temperature_c());
        return true;
    });
    // An end is noticed only between slices, so the run can pass it by up to ten simulated
    // seconds. The time to the end doesn't suffer, as it comes from the log line's own time.
    const sim::Duration slice = std::chrono::seconds(10);
    if (cell.mode == SweepMode::Resistance) {
        // The screen measures both bays on one pass in 18; ten seconds on the
        // screen show a settled result.
        runner.run_to_end();
        const std::string text = image.display->text(runner.board());
        // For bay 0 the label is "bat0:", and "bat0: 85" on the screen gives 85. A missing label
        // or a label with no number after it both count as not found.
        const std::string label = "bat" + std::to_string(cell.bay) + ":";
        const auto at = text.find(label);
        int mohm = 0;
        if (at != std::string::npos &&
            std::sscanf(text.c_str() + at + label.size(), "%d", &mohm) == 1) {
            result.resistance_measured_mohm = mohm;
            result.end_reason = "measured";
        } else {
            result.end_reason = "not found";
        }
        result.time_to_end_s = sim::seconds(runner.now());
    } else {
        // A discharge stops at the first slice boundary at or after its end. A charge runs on for
        // spec.after_end, which leaves time for a take-off line to appear and lets the charge
        // passed after the end be counted.
        while (runner.advance(runner.now() + slice)) {
            if (watch.ended &&
                runner.now() - *watch.ended >=
                    (cell.mode == SweepMode::Discharge ? sim::Duration{} : spec.after_end))
                break;
        }
        // Without an end line, the start line tells a cell that was recognised but never finished
        // ("no end") from one that was never started ("not found").
        result.end_reason = watch.ended ? watch.reason : (watch.started ? "no end" : "not found");
        // A failed run overrides whatever the log said, so its reason isn't hidden behind a normal
        // end.
        if (runner.finished() && !runner.result().ok)
            result.end_reason = "run failed: " + runner.result().reason;
        // With no start line the time counts from reset, and with no end line it counts up to the
        // moment the run stopped. A start at 12 s and an end at 3612 s give 3600.
        const sim::Duration from = watch.started.value_or(sim::Duration{});
        const sim::Duration to = watch.ended.value_or(runner.now());
        result.time_to_end_s = sim::seconds(to - from);
        result.resistance_measured_mohm = watch.resistance;
        // The firmware's take-off message is false only if the cell is still in the bay.
        result.false_take_off = watch.take_off && bay.occupied();
    }
    // Read after the loop, so this includes what flowed after the logged end.
    result.charge_in_mAh = bay.charge_passed_mAh();
    // Capped at full: a state of charge of 1.03 is stored as 1.
    if (const sim::Cell* c = bay.cell()) result.stored_soc = std::min(c->state_of_charge(), 1.0);
    return result;
}

// The columns depend on the spec alone, not on a cell, so each slice of a sweep gets the same
// header and merge_sweeps can compare them. The parameter columns are the union of the
// populations' keys, sorted so that the order of the populations doesn't matter.
std::vector<std::string> csv_columns(const SweepSpec& spec) {
    std::vector<std::string> columns{"cell", "population", "mode", "bay", "core"};
    std::vector<std::string> keys;
    for (const auto& p : spec.populations)
        for (const auto& [key, d] : p.cell)
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    columns.insert(columns.end(), keys.begin(), keys.end());
    for (const char* c :
         {"ambient_c", "noise_sigma_mV", "end_reason", "time_to_end_s", "charge_in_mAh",
          "charge_in_per_capacity", "stored_soc", "peak_current_mA", "peak_temperature_c",
          "resistance_measured_mohm", "resistance_true_mohm", "false_take_off", "scenario"})
        columns.emplace_back(c);
    return columns;
}

namespace {

std::string fixed(double value, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace

// Fills a map by column name, then writes it in the order of csv_columns. The order of the
// assignments is therefore free, and a parameter that this cell's population doesn't set becomes
// an empty field.
std::string csv_row(const SweepSpec& spec, const SweepCell& cell, const CellResult& r,
                    const std::string& core) {
    const auto columns = csv_columns(spec);
    std::map<std::string, std::string> v;
    v["cell"] = std::to_string(cell.index);
    v["population"] = cell.population;
    v["mode"] = mode_name(cell.mode);
    v["bay"] = std::to_string(cell.bay);
    v["core"] = core;
    // The divisor when the cell's parameters name no capacity_mAh: 900 mAh passed then gives
    // 0.500.
    double capacity = 1800;
    for (const auto& [key, value] : cell.params) {
        v[key] = value;
        if (key == "capacity_mAh") capacity = std::stod(value);
    }
    char text[32];
    // Four significant digits without trailing zeros: 25.0 becomes "25".
    std::snprintf(text, sizeof text, "%.4g", cell.ambient_c);
    v["ambient_c"] = text;
    std::snprintf(text, sizeof text, "%.4g", cell.noise_sigma_mV);
    v["noise_sigma_mV"] = text;
    v["end_reason"] = r.end_reason;
    v["time_to_end_s"] = fixed(r.time_to_end_s, 1);
    v["charge_in_mAh"] = fixed(r.charge_in_mAh, 1);
    v["charge_in_per_capacity"] = fixed(r.charge_in_mAh / capacity, 3);
    v["stored_soc"] = fixed(r.stored_soc, 3);
    v["peak_current_mA"] = fixed(r.peak_current_mA, 0);
    v["peak_temperature_c"] = fixed(r.peak_temperature_c, 1);
    // Empty means nothing was measured, which a 0 would not tell apart from a reading.
    v["resistance_measured_mohm"] =
        r.resistance_measured_mohm ? fixed(*r.resistance_measured_mohm, 0) : "";
    v["resistance_true_mohm"] = fixed(r.resistance_true_mohm, 1);
    v["false_take_off"] = r.false_take_off ? "1" : "0";
    v["scenario"] = "cells/cell-" + std::to_string(cell.index) + ".toml";
    std::string row;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i) row += ',';
        const std::string& field = v[columns[i]];
        // A field with a comma or a quote is wrapped in quotes and its own quotes are doubled, so
        // a, "b" becomes "a, ""b""". Failure reasons are free text and may need this.
        if (field.find_first_of(",\"") != std::string::npos) {
            row += '"';
            for (char c : field) row += c == '"' ? std::string("\"\"") : std::string(1, c);
            row += '"';
        } else {
            row += field;
        }
    }
    return row;
}

namespace {

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw OutputError("cannot write " + path.string());
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw OutputError("cannot read " + path.string());
    std::ostringstream s;
    // An empty file gives an empty string: inserting no characters only marks s as failed, and
    // that isn't checked.
    s << in.rdbuf();
    return s.str();
}

// Ends in a newline so that rows can be appended directly; merge_sweeps adds one to the line it
// reads before comparing.
std::string header(const SweepSpec& spec) {
    std::string h;
    for (const auto& c : csv_columns(spec)) h += (h.empty() ? "" : ",") + c;
    return h + "\n";
}

// "12 s", "3 min 20 s", "1 h 05 min"
std::string clock_text(double s) {
    // Rounding comes before the choice of unit, so 59.6 s reads "1 min 00 s" and not "60 s".
    const long total = std::lround(s);
    char text[32];
    if (total < 60) {
        std::snprintf(text, sizeof text, "%ld s", total);
    } else if (total < 3600) {
        std::snprintf(text, sizeof text, "%ld min %02ld s", total / 60, total % 60);
    } else {
        // Leftover seconds are dropped: 3900 s is 1 h and 300 s, shown as "1 h 05 min".
        std::snprintf(text, sizeof text, "%ld h %02ld min", total / 3600, total % 3600 / 60);
    }
    return text;
}

// Writes the cells' scenarios, the CSV and the summary into a staging folder
// beside DIR, then puts it in DIR's place.
void publish(const SweepSpec& spec, const std::string& csv, const std::vector<int>& cells,
             const fs::path& out, const std::string& shard_note) {
    // The same parent folder keeps the final rename within one directory.
    fs::path staging = out;
    staging += ".partial";
    // A run that was cut short may have left its staging folder; its files must not mix with the
    // new ones.
    fs::remove_all(staging);
    fs::create_directories(staging / "cells");
    // The scenarios are built again from the spec and the index, which is all that merge_sweeps
    // has. sweep_cell must give the same text for the same index, or the stored scenario is not
    // the one that ran.
    for (const int index : cells)
        write_text(staging / "cells" / ("cell-" + std::to_string(index) + ".toml"),
                   sweep_cell(spec, index).scenario);
    // Stored unchanged, because merge_sweeps compares this text to tell whether slices belong
    // together.
    write_text(staging / "sweep.toml", spec.text);
    write_text(staging / "sweep-file.txt", spec.file + "\n");  // the name the pages show
    write_text(staging / "cells.csv", csv);
    if (!shard_note.empty()) write_text(staging / "shard.txt", shard_note);
    write_summary(spec, csv, staging);
    // The old results go only after the writes above have returned without throwing. They must go
    // before the rename, which can't replace a folder that has files in it.
    fs::remove_all(out);
    fs::rename(staging, out);
}

}  // namespace

// Forks one child per cell, at most `jobs` at a time. Each child leaves its row in a file of its
// own, so no pipe or shared memory is needed; the parent reaps the children, joins the rows and
// publishes. Returns 1 if a child failed, though the results are still published.
int run_sweep(const SweepSpec& spec, const ImageProfile& image, const SweepOptions& options,
              const fs::path& out) {
    std::vector<int> cells;
    const int total = spec.total_cells();
    // `first` cuts the sweep before it is sliced, so the slices of a shortened sweep still fit
    // together. Shards count from 1: shard 2 of 3 takes cells 1, 4, 7 and so on, which spreads
    // neighbouring cells over the slices.
    for (int i = 0; i < total && (!options.first || i < *options.first); ++i)
        if (i % options.shards == options.shard - 1) cells.push_back(i);
    // hardware_concurrency may return 0 when the count isn't known; at least one process is needed
    // for the loop to advance.
    const int jobs = options.jobs > 0
                         ? options.jobs
                         : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    const std::string core = options.elf.empty() ? "host" : "arm";
    fs::path rows = out;
    rows += ".rows";
    // Rows left by an earlier run could otherwise be read as this run's.
    fs::remove_all(rows);
    fs::create_directories(rows);

    const auto begun = std::chrono::steady_clock::now();
    std::map<pid_t, int> running;  // pid -> cell
    std::size_t next = 0, done = 0;
    int failed = 0;
    const bool tty = options.progress && isatty(STDERR_FILENO);
    std::size_t shown_tenth = 0;
    const auto progress = [&] {
        if (!options.progress) return;
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        // Assumes that the remaining cells finish at the average rate so far: 20 cells in 40 s
        // with 80 to go gives 160 s. Parallel running is already in the elapsed time.
        const double left =
            done ? elapsed / static_cast<double>(done) * static_cast<double>(cells.size() - done)
                 : 0;
        const std::size_t width = 30;
        // An empty slice shows a full bar and avoids dividing by zero.
        const std::size_t filled = cells.empty() ? width : width * done / cells.size();
        if (tty) {
            // The carriage return redraws the same line, and the spaces at the end cover what a
            // longer text left behind.
            std::fprintf(stderr, "\r[%s%s] %zu/%zu cells, %s, %s left   ",
                         std::string(filled, '#').c_str(), std::string(width - filled, ' ').c_str(),
                         done, cells.size(), clock_text(elapsed).c_str(),
                         done ? ("about " + clock_text(left)).c_str() : "time");
        } else if (done * 10 / std::max<std::size_t>(1, cells.size()) > shown_tenth ||
                   done == cells.size()) {
            // Without a terminal, a line appears only when a new tenth is reached: 7 of 20 cells
            // is tenth 3, printed if the last one shown was 2.
            shown_tenth = done * 10 / std::max<std::size_t>(1, cells.size());
            std::fprintf(stderr, "%zu/%zu cells, %s, about %s left\n", done, cells.size(),
                         clock_text(elapsed).c_str(), clock_text(left).c_str());
        }
        std::fflush(stderr);
    };
    // fork copies unwritten stdio buffers, so they are emptied first; a child could otherwise
    // print the parent's pending text again.
    std::fflush(stdout);
    std::fflush(stderr);
    while (done < cells.size()) {
        // Tops the pool up to `jobs` children; the wait below then frees one place per turn.
        while (running.size() < static_cast<std::size_t>(jobs) && next < cells.size()) {
            const int index = cells[next++];
            const pid_t pid = fork();
            if (pid < 0) throw OutputError("cannot start a process for a cell");
            if (pid == 0) {
                int status = 0;
                try {
                    const SweepCell cell = sweep_cell(spec, index);
                    const CellResult r = run_sweep_cell(cell, spec, image, options.elf);
                    write_text(rows / (std::to_string(index) + ".csv"),
                               csv_row(spec, cell, r, core) + "\n");
                } catch (const std::exception& e) {
                    // The newline in front moves the message off the progress line.
                    std::fprintf(stderr, "\ncell %d: %s\n", index, e.what());
                    status = 1;
                }
                std::fflush(stderr);
                // The child must end here, or it would go on with the parent's loop and fork cells
                // itself. _exit skips exit handlers and stdio flushing, hence the flush just
                // before it.
                _exit(status);
            }
            running[pid] = index;
        }
        int status = 0;
        const pid_t pid = wait(&status);
        if (pid < 0) break;
        const auto it = running.find(pid);
        if (it == running.end()) continue;
        // True for a nonzero exit and for death by a signal. The parent writes the row in the
        // child's place, since the join below needs a row file for each cell.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failed;
            SweepCell cell = sweep_cell(spec, it->second);
            CellResult r;
            r.end_reason = WIFSIGNALED(status) ? "tool crashed" : "tool failed";
            write_text(rows / (std::to_string(it->second) + ".csv"),
                       csv_row(spec, cell, r, core) + "\n");
        }
        running.erase(it);
        ++done;
        progress();
    }
    if (tty) std::fprintf(stderr, "\n");

    std::string csv = header(spec);
    // Joined in index order and not in the order of finishing, so the number of processes doesn't
    // change the order of the rows.
    for (const int index : cells) csv += read_text(rows / (std::to_string(index) + ".csv"));
    fs::remove_all(rows);
    // A slice is noted as "2/3"; a whole sweep gets no note, and publish then writes no shard.txt.
    const std::string note = options.shards > 1 ? std::to_string(options.shard) + "/" +
                                                      std::to_string(options.shards) + "\n"
                                                : std::string{};
    publish(spec, csv, cells, out, note);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    std::printf("%zu cells in %.1f s on %d processes (%.2f cells/s); summary in %s\n", cells.size(),
                wall, jobs, wall > 0 ? static_cast<double>(cells.size()) / wall : 0.0,
                (out / "sweep.html").c_str());
    if (failed) std::fprintf(stderr, "%d cells could not be run (see their rows)\n", failed);
    return failed ? 1 : 0;
}

// Joins the rows of slices without running any cell. The first folder sets the spec and the
// header, and the others must match both; the summary is then made anew from the joined rows.
int merge_sweeps(const std::vector<fs::path>& shards, const fs::path& out) {
    std::optional<SweepSpec> spec;
    std::map<int, std::string> rows;
    std::string head;
    for (const auto& dir : shards) {
        const std::string text = read_text(dir / "sweep.toml");
        if (!spec) {
            std::string name = read_text(dir / "sweep-file.txt");
            while (!name.empty() && name.back() == '\n') name.pop_back();
            spec = parse_sweep(text, name);
            head = header(*spec);
        } else if (text != spec->text) {
            throw ScenarioError(
                (dir / "sweep.toml").string() +
                ": another sweep than the first folder's; merge the slices of one sweep");
        }
        std::istringstream csv(read_text(dir / "cells.csv"));
        std::string line;
        std::getline(csv, line);
        if (line + "\n" != head)
            throw ScenarioError((dir / "cells.csv").string() + ": not this sweep's columns");
        while (std::getline(csv, line)) {
            if (line.empty()) continue;
            // The cell's index is the first column, so "17,..." gives 17.
            const int index = std::stoi(line.substr(0, line.find(',')));
            // emplace refuses an index that is already there, which catches a folder given twice
            // and slices that overlap.
            if (!rows.emplace(index, line + "\n").second)
                throw ScenarioError((dir / "cells.csv").string() + ": cell " +
                                    std::to_string(index) + " is in more than one slice");
        }
    }
    if (!spec) throw ScenarioError("sweep-merge: no folders given");
    std::string csv = head;
    std::vector<int> cells;
    // The map iterates in ascending index, which restores the order of an unsliced run.
    for (const auto& [index, row] : rows) {
        csv += row;
        cells.push_back(index);
    }
    publish(*spec, csv, cells, out, "");
    const int total = spec->total_cells();
    std::printf("%zu of the sweep's %d cells; summary in %s\n", cells.size(), total,
                (out / "sweep.html").c_str());
    // Fewer cells than the total is not an error in itself, as the slices may come from a sweep
    // shortened with `first`: cells 0 to 9 pass, since 9 + 1 is 10. Cells 0, 2 and 4 have gaps,
    // since 4 + 1 is not 3. The merged folder is already published by then.
    if (static_cast<int>(cells.size()) != total && cells.size() != 0 &&
        cells.back() + 1 != static_cast<int>(cells.size())) {
        std::fprintf(stderr, "sweep-merge: cells are missing: is every slice there?\n");
        return 1;
    }
    return 0;
}

}  // namespace simtool
