// The output directory of a run: the serial bytes and log, the trace, the pins
// as a VCD, the screens as PNGs and text, and the plot. Everything is written into
// a temporary sibling of the directory and renamed into place at the end, so the
// directory never holds half a run.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "history.h"
#include "runner.h"

namespace simtool {

// The output directory cannot be used: nothing has run, nothing was written.
struct OutputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A directory that appears only when committed: until then its content lives in
// a temporary sibling, which is removed if the writer gives up.
class StagedDirectory {
public:
    // Throws OutputError when the place cannot be used (a non-empty directory
    // that is not a run's output is never replaced).
    explicit StagedDirectory(std::filesystem::path target);
    StagedDirectory(const StagedDirectory&) = delete;
    StagedDirectory& operator=(const StagedDirectory&) = delete;
    ~StagedDirectory();

    const std::filesystem::path& staging() const { return staging_; }
    const std::filesystem::path& target() const { return target_; }
    void commit();

    // The file every run's output holds; a directory with it may be replaced.
    static constexpr const char* kMarker = "serial.bin";

private:
    std::filesystem::path target_;
    std::filesystem::path staging_;
    bool committed_ = false;
};

struct RecorderOptions {
    bool plot = true;     // charge.png through gnuplot
    bool screens = true;  // a PNG per display change
};

class Recorder {
public:
    Recorder(Runner& runner, const std::filesystem::path& out, RecorderOptions options = {});
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // After the run: the files that need the whole run, then the rename. A plot
    // that fails leaves every other output in place (plot_error() says why).
    void finish();
    const std::optional<std::string>& plot_error() const { return plot_error_; }
    const std::filesystem::path& target() const { return dir_.target(); }

private:
    void sample(sim::Duration t);
    void capture_screen(sim::Duration t);
    void write_plot();

    Runner& runner_;
    RecorderOptions options_;
    StagedDirectory dir_;
    std::ofstream serial_bin_;
    std::ofstream serial_log_;
    std::ofstream trace_;
    std::string trace_buffer_;
    std::ofstream events_;
    sim::Duration screen_changed_at_{};
    bool screen_pending_ = false;
    std::vector<std::uint8_t> last_png_;
    int screens_written_ = 0;
    RunHistory history_;  // for report.html
    std::optional<std::string> plot_error_;
};

// A log line as serial.log holds it: control and non-ASCII bytes as \xNN.
std::string printable(const std::string& text);

// trace.csv's first line, and its two rows (one per bay) of a sample at t.
std::string trace_header(const ImageProfile& image);
void append_trace_rows(std::string& out, Runner& runner, sim::Duration t);

// The gnuplot script that draws charge.png from trace.csv.
std::string plot_script(sim::Duration length, sim::Duration period, const std::string& title);

// The path of a program on PATH, or empty.
std::filesystem::path find_program(const std::string& name);

// Runs a program with its arguments in a directory; its exit status, or -1 when
// it could not be started. Output goes to `log`.
int run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                const std::filesystem::path& log);

}  // namespace simtool
