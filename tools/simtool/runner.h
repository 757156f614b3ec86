// Runs a scenario on the virtual board: builds the board from the scenario, the
// image from a true reset, then carries out the script of events in order, each
// at its time or when its log line or screen text appears. Observers (the output
// writers, the live view) hook into the serial bytes, the trace samples and the
// events. The run can be advanced in slices of virtual time, for a view paced to
// the wall clock, or straight to its end.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "image.h"
#include "rig.h"
#include "scenario.h"

namespace simtool {

struct LogLine {
    sim::Duration start;  // its first byte began on the line
    std::string text;     // without the line end
};

struct RunResult {
    bool ok = false;
    std::string reason;  // one line: how the run ended, or why it failed
    sim::Duration end{};
};

// What this image cannot do of what the scenario asks: throws ScenarioError
// naming the field. `check` and `run` refuse the same files.
void check_for_image(const Scenario& scenario, const ImageProfile& image);

class Runner {
public:
    // Throws ScenarioError when the scenario asks what this image cannot do.
    // elf: the shipped ARM image to run on the emulated core instead of the host
    // compile (empty: the host compile).
    Runner(const Scenario& scenario, const ImageProfile& image, const std::string& elf = {});
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    sim::Board& board() { return board_; }
    const Scenario& scenario() const { return scenario_; }
    const ImageProfile& image() const { return image_; }
    sim::Duration now() const { return board_.now(); }
    // The wall-clock time the run was set up, for the reports.
    std::chrono::system_clock::time_point began() const { return began_; }

    void on_serial(std::function<void(const sim::SerialByte&)> listener) {
        serial_listeners_.push_back(std::move(listener));
    }
    void on_line(std::function<void(const LogLine&)> listener) {
        line_listeners_.push_back(std::move(listener));
    }
    // Every trace period, and once more at the end.
    void on_sample(std::function<void(sim::Duration)> listener) {
        sample_listeners_.push_back(std::move(listener));
    }
    void on_event(std::function<void(const Event&, sim::Duration)> listener) {
        event_listeners_.push_back(std::move(listener));
    }

    // Runs until virtual time `until` or the end of the scenario; false once the
    // run is over.
    bool advance(sim::Duration until);
    void run_to_end() { advance(sim::Duration::max()); }
    bool finished() const { return result_.has_value(); }
    const RunResult& result() const { return *result_; }
    // Ends the run here (the operator quit the live view).
    void stop(const std::string& reason);
    // Looked at between slices of the run: once it holds, the run stops, failed
    // (a signal to the tool).
    void interrupt_when(std::function<bool()> interrupted) {
        interrupted_ = std::move(interrupted);
    }
    // Checked at every SysTick tick and serial byte of the run: once it fails,
    // the run stops, failed (the fuzzer's invariants).
    void check_throughout(std::function<bool()> healthy) { healthy_ = std::move(healthy); }

    // The latest lines completed: a run of days keeps the last kKeptLines or so
    // (serial.log holds them all); log_dropped() counts the lines gone before them.
    const std::vector<LogLine>& log() const { return log_; }
    std::uint64_t log_dropped() const { return log_dropped_; }
    std::uint64_t lines_seen() const { return log_dropped_ + log_.size(); }
    static constexpr std::size_t kKeptLines = 10'000;
    // For a tool that runs for days (serve, interactive): the board's own records
    // (its pin record, the timers' duty records, the keypad's scan times, the
    // LCD's byte log, the serial bytes) are dropped every so often, after their
    // listeners saw each entry. Nothing in the runner reads them.
    void bound_board_records() { bound_records_ = true; }
    // What the event being waited for waits for, for a status line ("" if none).
    std::string waiting_for() const;

    // Carries out one action now, outside the script (the live view's keys).
    void act(const Action& action);

private:
    void start();
    // The board runs for `timeout` or until `done` (if given) holds, with the
    // checks kept throughout; true when `done` held.
    bool run_board_until(const std::function<bool()>& done, sim::Duration timeout);
    void byte_sent(const sim::SerialByte& byte);
    void begin_event();
    bool condition_met();
    void apply(const Event& event);
    void sample();
    void finish(bool ok, const std::string& reason);

    Scenario scenario_;
    const ImageProfile& image_;
    std::chrono::system_clock::time_point began_ = std::chrono::system_clock::now();
    sim::Board board_;
    bool started_ = false;
    std::size_t next_event_ = 0;
    bool event_begun_ = false;
    sim::Duration event_due_{};          // time triggers
    sim::Duration wait_deadline_{};      // waits
    std::vector<std::string> pending_;   // log texts not yet seen since the wait began
    std::uint64_t screen_seen_ = ~0ull;  // LCD change count when last read
    bool screen_matches_ = false;
    int scans_due_ = 0;  // the keypad scan count a Scans trigger waits for
    std::array<double, kAnalogPins.size()> power_on_volts_{};  // by kAnalogPins
    sim::Duration last_event_time_{};
    sim::Duration keys_free_at_{};  // when the last tap's key comes up
    sim::Duration next_sample_{};
    rig::LineSplitter lines_;
    std::vector<LogLine> log_;
    std::uint64_t log_dropped_ = 0;
    bool bound_records_ = false;
    std::uint64_t samples_ = 0;
    std::optional<RunResult> result_;
    std::function<bool()> interrupted_;
    std::function<bool()> healthy_;
    bool broken_ = false;
    std::vector<std::function<void(const sim::SerialByte&)>> serial_listeners_;
    std::vector<std::function<void(const LogLine&)>> line_listeners_;
    std::vector<std::function<void(sim::Duration)>> sample_listeners_;
    std::vector<std::function<void(const Event&, sim::Duration)>> event_listeners_;
};

}  // namespace simtool
