// Runs the charge functions on model cells on the virtual board, stepped as the
// charge-function screens step them (once per 45 ms pass, bay 0 first), prints
// the figures of the run and writes its current and voltage trace as CSV.
//
//   cellkeeper-charge normal FILE.csv      both bays charge an empty 1800 mAh cell
//   cellkeeper-charge timed FILE.csv       bay 0 charges a worn cell that never
//                                          reaches the end voltage
//   cellkeeper-charge fast FILE.csv        bay 1's fast charge of an empty cell
//   cellkeeper-charge discharge FILE.csv   both bays discharge a full cell
//
// Trace rows: every pass for the first minute, then every 30 s, and at every
// log line; the true current and terminal voltage of the model, and what the
// firmware read (status[]).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ADC.h"
#include "board.h"
#include "charge.h"
#include "rig.h"

namespace {

using namespace std::chrono_literals;
using sim::Duration;

// Steps the firmware's bay state machines by hand against model cells and turns each run into a
// CSV trace and printed figures. A runner builds a Run, inserts cells once start-up is over, and
// passes a condition on the serial log that ends the run. Along the way the Run keeps the timed
// log lines and a sample for each regulating pass; durations come from the lines or samples,
// settling and ripple from the samples. The firmware's globals (status, para, loopWatch1 and
// loopWatch2) are shared with the machines and read directly. The program either writes the trace
// or compares it with an existing file.
enum class Screen { Charge, Discharge };

// One pass as the model has it, not as the firmware read it: t in seconds since the run's start,
// and a signed current, which is why the reports take its absolute value.
struct Sample {
    double t;
    double mA, mV;
};

// Figures of one bay's regulated run.
struct BayRun {
    std::vector<Sample> samples;  // every pass while regulating
    std::optional<double> start, end;
    std::string end_line;
};

// The serial listener keeps a pointer to this object, so a Run has to stay where it was built for
// as long as its board runs.
class Run {
public:
    Run(Screen screen, std::optional<INT16U> bay1_method) : screen_(screen) {
        board_.run_for(1s);                         // start-up
        if (bay1_method) para[157] = *bay1_method;  // as an image built with the option has it
        // Zero of every time in the trace and the log, so the second of start-up is not counted.
        start_ = board_.now();
        board_.usart1().set_listener([this](const sim::SerialByte& b) {
            // The splitter gives a line only once it is complete; its time is that of its end, not
            // of its first byte.
            if (const rig::Line* line = splitter_.feed(b)) {
                lines_.push_back({sim::seconds(line->end - start_), line->text});
                // Stays set until the next row is written, so a line forces a row even between two
                // 30 s marks.
                log_row_ = true;
            }
        });
    }

    sim::Board& board() { return board_; }

    // Passes until done() or the limit; traces into csv.
    bool run(const std::function<bool()>& done, Duration limit, std::ostream& csv) {
        csv << "t_s";
        for (int bay = 0; bay < 2; ++bay) {
            csv << ",bay" << bay << "_charge_duty,bay" << bay << "_discharge_duty,bay" << bay
                << "_mA,bay" << bay << "_mV,bay" << bay << "_read_mA,bay" << bay << "_read_mV";
        }
        csv << "\n";
        // Due at once; during the first minute this only keeps the 30 s grid moving, as each pass
        // is written then anyway.
        Duration next_row = start_;
        while (!done()) {
            // Checked between passes and counted from the end of start-up, so a run can overshoot
            // the limit by a pass. Returning false makes the runner exit with 1, though it still
            // prints its figures.
            if (board_.now() - start_ > limit) return false;
            // The board runs first, then both machines step, bay 0 before bay 1; the time and the
            // samples below are taken after the steps, so board time spent inside them counts too.
            board_.run_for(45ms);
            if (screen_ == Screen::Charge) {
                Bat0_State_Machine();
                Bat1_State_Machine();
            } else {
                Bat0_Discharge_Machine();
                Bat1_Discharge_Machine();
            }
            if (board_.fault()) {
                std::fprintf(stderr, "cellkeeper-charge: %s\n", board_.fault()->c_str());
                return false;
            }
            const double t = sim::seconds(board_.now() - start_);
            for (int bay = 0; bay < 2; ++bay) {
                // Sampled on each regulating pass, whether or not a row is written, so thinning
                // the trace does not change the reported figures.
                if (regulating(bay))
                    runs_[bay].samples.push_back(
                        {t, board_.bay(bay).current_mA(), board_.bay(bay).terminal_volts() * 1000});
            }
            if (board_.now() - start_ < 60s || board_.now() >= next_row || log_row_) {
                row(csv, t);
                // Advances from the old mark, not from now, so the rows do not drift: one written
                // at 90.03 s still leaves the next due at 120 s.
                if (board_.now() >= next_row) next_row += 30s;
                log_row_ = false;
            }
        }
        return true;
    }

    struct Line {
        double t;
        std::string text;
    };
    const std::vector<Line>& lines() const { return lines_; }
    // Gives the first line with exactly this text, leading space and "\r\n" included; later
    // repeats are ignored.
    std::optional<double> time_of(const std::string& text) const {
        for (const auto& l : lines_)
            if (l.text == text) return l.t;
        return std::nullopt;
    }
    bool logged(const std::string& text) const { return time_of(text).has_value(); }
    const BayRun& bay_run(int bay) const { return runs_[bay]; }
    double seconds_run() const { return sim::seconds(board_.now() - start_); }

private:
    // Regulating, and not on the pass whose step checked the senses: that pass
    // ends with the check's loads just gone and the duty not yet back.
    bool regulating(int bay) const {
        if ((bay == 0 ? loopWatch1 : loopWatch2).steps == 0) return false;
        // Bay 1's status entries lie 20 above bay 0's (7 and 27, 9 and 29), but the para pair 38
        // and 156 does not follow that rule.
        if (screen_ == Screen::Charge)
            return status[bay == 0 ? 7 : 27] == 3 && para[bay == 0 ? 38 : 156] != 0;
        return status[bay == 0 ? 9 : 29] == 2;
    }
    void row(std::ostream& csv, double t) {
        char text[64];
        std::snprintf(text, sizeof text, "%.3f", t);
        csv << text;
        for (int bay = 0; bay < 2; ++bay) {
            const sim::Bay& b = board_.bay(bay);
            const sim::netlist::BayWiring& wiring =
                sim::netlist::kBays[static_cast<std::size_t>(bay)];
            // The first two numbers are the compare values of the timer channels the wiring table
            // names. The read current is cast to signed so that a discharge prints below zero: a
            // stored 65355 comes out as -181.
            std::snprintf(
                text, sizeof text, ",%u,%u,%.2f,%.1f,%d,%u",
                board_.pwm_timer(wiring.charge.timer).compare(wiring.charge.channel),
                board_.pwm_timer(wiring.discharge.timer).compare(wiring.discharge.channel),
                b.current_mA(), b.terminal_volts() * 1000,
                static_cast<INT16S>(status[bay == 0 ? 1 : 21]), status[bay == 0 ? 0 : 20]);
            csv << text;
        }
        csv << "\n";
    }

    sim::Board board_;
    Screen screen_;
    Duration start_{0};
    rig::LineSplitter splitter_;
    std::vector<Line> lines_;
    bool log_row_ = false;
    BayRun runs_[2];
};

// The first sample from which the current stays within `band` of the target
// until the regulated run ends, or none.
std::optional<std::size_t> settled_within(const BayRun& run, double target, double band) {
    // Walks back from the last sample and stops at the first one outside the band, so an early
    // pass through the target does not count as settled. With no samples, or the last one outside,
    // the result is empty.
    std::optional<std::size_t> settled;
    for (std::size_t i = run.samples.size(); i-- > 0;) {
        // For a target of 180 mA, 5 % allows 171 to 189 mA and 2 % allows 176.4 to 183.6 mA; the
        // inner abs lets discharge currents use a positive target.
        if (std::abs(std::abs(run.samples[i].mA) - target) > band * target) break;
        settled = i;
    }
    return settled;
}

// Settling: from the start of regulation until the current stays within 5 % of
// the target. Ripple: the spread once it stays within 2 %.
void report_regulation(const char* what, const BayRun& run, double target) {
    if (run.samples.empty()) {
        std::printf("  %s: never regulated\n", what);
        return;
    }
    const double t0 = run.samples.front().t;
    // The 2 % band lies inside the 5 % one, so steady cannot come before settled, and settled
    // exists whenever steady does.
    const auto settled = settled_within(run, target, 0.05),
               steady = settled_within(run, target, 0.02);
    if (!settled || !steady) {
        std::printf("  %s: never settled within 5 %% of %.0f mA\n", what, target);
        return;
    }
    double lo = 1e9, hi = -1e9, sum = 0, sum2 = 0;
    // At least 1, since steady is the index of an existing sample, so the divisions by n below are
    // sound.
    const std::size_t n = run.samples.size() - *steady;
    for (std::size_t i = *steady; i < run.samples.size(); ++i) {
        const double a = std::abs(run.samples[i].mA);
        lo = std::min(lo, a);
        hi = std::max(hi, a);
        sum += a;
        sum2 += a * a;
    }
    const double mean = sum / n;
    // The rms is the spread about the mean, from the mean square less the squared mean: 179 and
    // 181 mA give 32401 - 32400 = 1, so 1 mA. Rounding can push a tiny difference below zero,
    // hence the max before the root.
    std::printf(
        "  %s: within 5 %% of %.0f mA after %.1f s, within 2 %% after %.1f s;\n"
        "    from then on (%zu passes) mean %.2f mA, %.2f mA peak to peak (%.2f to %.2f), %.2f mA "
        "rms\n",
        what, target, run.samples[*settled].t - t0, run.samples[*steady].t - t0, n, mean, hi - lo,
        lo, hi, std::sqrt(std::max(0.0, sum2 / n - mean * mean)));
}

void print_lines(const Run& run) {
    for (const auto& l : run.lines()) {
        std::string text = l.text;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        std::printf("  [%10.3f s] \"%s\"\n", l.t, text.c_str());
    }
}

sim::Cell empty_cell() { return sim::Cell{}; }  // 1800 mAh, 60 mOhm, empty

int normal(std::ostream& csv, bool worn) {
    Run run(Screen::Charge, std::nullopt);
    if (worn) {
        run.board().bay(0).insert(sim::Cell{{.state_of_charge = 0.0, .overcharge_voltage = 1.60}});
    } else {
        for (int bay = 0; bay < 2; ++bay) run.board().bay(bay).insert(empty_cell());
    }
    // The full line comes after a charge ended by voltage or by time, so one condition serves both
    // kinds of run.
    const auto full = [&](int bay) {
        return run.logged(bay == 0 ? " Battery 0 charge full ,wait take off ...\r\n"
                                   : " Battery 1 charge full ,wait take off ...\r\n");
    };
    // With a worn cell bay 1 stays empty and would never report full, so only bay 0 is awaited.
    // The 20 h leave room for the 16-hour time limit.
    const bool ok = run.run([&] { return full(0) && (worn || full(1)); }, 20h, csv);
    std::printf("%s charge, %s:\n", worn ? "Timed" : "Normal",
                worn ? "bay 0, a worn 1800 mAh cell that never reaches 1850 mV"
                     : "an empty 1800 mAh cell in each bay");
    print_lines(run);
    for (int bay = 0; bay < (worn ? 1 : 2); ++bay) {
        const char* rechargeable =
            bay == 0 ? " Battery 0 is rechargeable ...\r\n" : " Battery 1 is rechargeable ...\r\n";
        // Bay 1's two end lines have no leading space while bay 0's do; the match is exact, so the
        // difference must be kept.
        const std::string by_vol = bay == 0 ? " Battery 0 chargeing over by vol ...\r\n"
                                            : "Battery 1 chargeing over by vol ...\r\n";
        const std::string by_time = bay == 0 ? " Battery 0 chargeing over by time ...\r\n"
                                             : "Battery 1 chargeing over by time ...\r\n";
        const auto from = run.time_of(rechargeable);
        const auto vol = run.time_of(by_vol), time = run.time_of(by_time);
        std::printf(" bay %d:\n", bay);
        // 180 mA is a tenth of the cell's 1800 mAh.
        report_regulation("charge current", run.bay_run(bay), 180);
        // Without both an acceptance and an end line, as after a run cut short, the duration is
        // left out.
        if (from && (vol || time)) {
            const double end = vol ? *vol : *time;
            std::printf(
                "  charge duration %.0f s (%.2f h), ended by %s; %.0f mAh put in, cell at %.0f %% "
                "charge\n",
                end - *from, (end - *from) / 3600, vol ? "voltage" : "time",
                run.board().bay(bay).charge_passed_mAh(),
                100 * run.board().bay(bay).cell()->state_of_charge());
        }
    }
    return ok ? 0 : 1;
}

int fast(std::ostream& csv) {
    // The 1 goes to para[157], which selects bay 1's fast charge; bay 0 is stepped as well but
    // holds no cell.
    Run run(Screen::Charge, INT16U{1});
    run.board().bay(1).insert(empty_cell());
    const bool ok = run.run(
        [&] { return run.logged(" Battery 1 charge full ,wait take off ...\r\n"); }, 10h, csv);
    std::printf("Fast charge, bay 1, an empty 1800 mAh cell:\n");
    print_lines(run);
    const auto pre = run.time_of("Battery 1 precharge over ...\r\n");
    const auto mark = run.time_of("Battery 1 not monitor charge over ...\r\n");
    const auto from = run.time_of(" Battery 1 is rechargeable ...\r\n");
    if (pre && from) std::printf("  precharge %.0f s", *pre - *from);
    // The mark is due 1,200,001 ticks after the precharge; at 36,001 cycles a tick and 72 MHz that
    // is about 600.017 s, plus the wait for the next pass.
    if (pre && mark) std::printf(", 10-minute mark %.3f s after it", *mark - *pre);
    std::printf("; %.0f mAh put in, cell at %.0f %% charge\n",
                run.board().bay(1).charge_passed_mAh(),
                100 * run.board().bay(1).cell()->state_of_charge());
    return ok ? 0 : 1;
}

int discharge(std::ostream& csv) {
    Run run(Screen::Discharge, std::nullopt);
    for (int bay = 0; bay < 2; ++bay)
        run.board().bay(bay).insert(sim::Cell{{.state_of_charge = 1.0}});
    const bool ok = run.run(
        [&] {
            return run.logged(" Battery 0 discharge over ,wait take off ...\r\n") &&
                   run.logged(" Battery 1 discharge over ,wait take off ...\r\n");
        },
        20h, csv);
    std::printf("Discharge, a full 1800 mAh cell in each bay, to 1100 mV:\n");
    print_lines(run);
    for (int bay = 0; bay < 2; ++bay) {
        std::printf(" bay %d:\n", bay);
        report_regulation("discharge current", run.bay_run(bay), 181);
        // The duration here spans the first to the last regulating sample, not log lines as for a
        // charge, so time before regulation began is left out.
        const auto& samples = run.bay_run(bay).samples;
        if (!samples.empty()) {
            std::printf(
                "  discharge duration %.0f s (%.2f h), %.0f mAh taken out, %.1f mV at the last "
                "step before the end\n",
                samples.back().t - samples.front().t, (samples.back().t - samples.front().t) / 3600,
                -run.board().bay(bay).charge_passed_mAh(), samples.back().mV);
        }
    }
    return ok ? 0 : 1;
}

constexpr const char* kUsage =
    "usage: cellkeeper-charge normal|timed|fast|discharge FILE.csv\n"
    "       cellkeeper-charge --check normal|timed|fast|discharge FILE.csv\n"
    "  normal     both bays charge an empty 1800 mAh cell\n"
    "  timed      bay 0 charges a worn cell that never reaches the end voltage\n"
    "  fast       bay 1's fast charge of an empty cell\n"
    "  discharge  both bays discharge a full cell\n"
    "Prints the figures of the run and writes its trace to FILE.csv; with --check,\n"
    "fails unless FILE.csv is exactly that trace.\n";

// Read in binary so that the comparison is byte for byte. A file that cannot be opened gives an
// empty string, which cannot match a trace, as that has at least its header.
std::string file_bytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Exit codes: 0 for success, 1 for a run that failed or a trace that differs, 2 for wrong usage or
// a file that cannot be written.
int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const bool check = argc == 4 && std::strcmp(argv[1], "--check") == 0;
    // With "--check" and only one more argument, argc is 3 and "--check" is taken as the run's
    // name, which is then refused before a file is touched.
    if (argc != 3 && !check) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    using Runner = int (*)(std::ostream&);
    const std::string what = argv[check ? 2 : 1];
    const char* const path = argv[check ? 3 : 2];
    // The lambdas fix the worn flag; they must stay without captures, or they would no longer
    // convert to a plain function pointer.
    const Runner runner = what == "normal"  ? [](std::ostream& csv) { return normal(csv, false); }
                          : what == "timed" ? [](std::ostream& csv) { return normal(csv, true); }
                          : what == "fast"  ? Runner{fast}
                          : what == "discharge" ? Runner{discharge}
                                                : nullptr;
    // The run is named before the file is opened: a mistyped name must not
    // empty a trace that is already there.
    if (runner == nullptr) {
        std::fprintf(stderr,
                     "cellkeeper-charge: no such run: %s (use normal, timed, fast or discharge)\n",
                     what.c_str());
        return 2;
    }
    if (check) {
        std::ostringstream csv;
        // The trace goes to memory, so the file on disk is only read. A failed run returns first,
        // as its partial trace is not worth comparing.
        if (const int failed = runner(csv); failed != 0) return failed;
        if (csv.str() != file_bytes(path)) {
            std::fprintf(stderr,
                         "cellkeeper-charge: %s is not the trace of the %s run; write it again "
                         "with cellkeeper-charge %s %s\n",
                         path, what.c_str(), what.c_str(), path);
            return 1;
        }
        return 0;
    }
    std::ofstream csv(path);
    if (!csv) {
        std::fprintf(stderr, "cellkeeper-charge: cannot write %s\n", path);
        return 2;
    }
    // Rows go straight to the file, so a run that fails leaves its partial trace there for
    // inspection, with exit code 1.
    return runner(csv);
}
