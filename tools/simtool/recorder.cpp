/*
 * Turns a running simulation into a directory of result files. The Recorder's constructor opens
 * its streams in a staging directory and hooks callbacks into the runner, which then feed the
 * serial, event and trace files and mark display changes. finish() must follow the run: it flushes
 * the trace, closes the streams, writes the files that need the whole run and commits the
 * directory by renaming it. If the Recorder is destroyed before that commit, the staging directory
 * is removed. The helpers at the end build the gnuplot script and run external programs in a child
 * process.
 */
#include "recorder.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "board_view.h"
#include "duration.h"
#include "report.h"
#include "vcd.h"

namespace simtool {

namespace fs = std::filesystem;

namespace {

// A frame is complete once the display has been quiet this long: the image
// draws a whole screen within one pass of its 45 ms task, in well under this.
constexpr sim::Duration kScreenSettle = std::chrono::milliseconds(2);

std::ofstream open_out(const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    if (!out) throw std::runtime_error(path.string() + ": cannot create the file");
    return out;
}

void write_file(const fs::path& path, const std::string& content) {
    auto out = open_out(path);
    out << content;
    if (!out) throw std::runtime_error(path.string() + ": write failed");
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& content) {
    auto out = open_out(path);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error(path.string() + ": write failed");
}

}  // namespace

// The loop variable is unsigned so that bytes from 0x80 up don't turn negative and print as a long
// sign-extended number. A bell byte, 7, comes out as the four characters \x07.
std::string printable(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

namespace {

// Zero-padded to eleven characters with milliseconds, so that sorting by name is sorting by time:
// 12.345 s gives 0000012.345.png.
std::string screen_name(sim::Duration t) {
    char name[40];
    std::snprintf(name, sizeof name, "%011.3f.png", sim::seconds(t));
    return name;
}

}  // namespace

// ---- StagedDirectory --------------------------------------------------------

StagedDirectory::StagedDirectory(fs::path target) : target_(std::move(target)) {
    if (target_.empty()) throw OutputError("no output directory given");
    const std::string where = target_.string() + ": ";
    std::error_code ec;
    if (fs::exists(target_, ec)) {
        if (!fs::is_directory(target_, ec))
            throw OutputError(where + "exists and is not a directory");
        // An empty directory may be taken over; a filled one only if it has the marker file, which
        // guards a mistyped path against losing unrelated files in commit().
        if (!fs::is_empty(target_, ec) && !fs::exists(target_ / kMarker, ec)) {
            throw OutputError(
                where + "a non-empty directory that holds no earlier run; refusing to replace it");
        }
    }
    // Made absolute first, because a bare name such as run1 has an empty parent. It also makes
    // staging_ absolute, which run_program relies on for its log path after changing directory.
    const fs::path parent = fs::absolute(target_).parent_path();
    fs::create_directories(parent, ec);
    if (ec)
        throw OutputError(where + "cannot create the directory " + parent.string() + ": " +
                          ec.message());
    // The run is written beside the target and renamed into place at the end.
    std::string name = ".";
    name += fs::absolute(target_).filename().string();
    name += ".partial-XXXXXX";
    std::string pattern = (parent / name).string();
    // mkdtemp replaces the six X's in pattern itself, so pattern holds the real name afterwards.
    // errno is copied at once, before the calls that build the message can change it.
    if (mkdtemp(pattern.data()) == nullptr) {
        const int error = errno;
        // A file system that takes no new entries (/proc, /sys) says ENOENT.
        const std::string why = error == ENOENT
                                    ? "it takes no new directories"
                                    : std::error_code(error, std::generic_category()).message();
        throw OutputError(where + "cannot create the output directory in " + parent.string() +
                          ": " + why);
    }
    staging_ = pattern;
}

StagedDirectory::~StagedDirectory() {
    if (committed_) return;
    std::error_code ec;
    fs::remove_all(staging_, ec);
}

// Swaps the directories by renames, which is possible because staging and target share a parent.
// An earlier run is first moved to a name ending in .old, moved back if the second rename fails,
// and deleted only once the new run is in place. On a throw committed_ stays false, so the
// destructor still clears the staging directory.
void StagedDirectory::commit() {
    std::error_code ec;
    fs::path old;
    if (fs::exists(target_, ec)) {
        old = staging_.string() + ".old";
        fs::rename(target_, old, ec);
        if (ec)
            throw std::runtime_error(target_.string() +
                                     ": cannot move the earlier run aside: " + ec.message());
    }
    fs::rename(staging_, target_, ec);
    if (ec) {
        if (!old.empty()) fs::rename(old, target_);
        throw std::runtime_error(target_.string() +
                                 ": cannot rename the finished run into place: " + ec.message());
    }
    committed_ = true;
    // The new run already stands, so a failure to delete the old one is ignored.
    if (!old.empty()) fs::remove_all(old, ec);
}

// ---- Recorder ----------------------------------------------------------------

Recorder::Recorder(Runner& runner, const fs::path& out, RecorderOptions options)
    : runner_(runner), options_(options), dir_(out), history_(runner) {
    const fs::path& d = dir_.staging();
    serial_bin_ = open_out(d / "serial.bin");
    serial_log_ = open_out(d / "serial.log");
    trace_ = open_out(d / "trace.csv");
    events_ = open_out(d / "events.log");
    if (options_.screens && runner_.image().has_display()) fs::create_directory(d / "screens");

    trace_ << trace_header(runner_.image());

    // These callbacks capture this, so the Recorder has to stay alive, and at the same address,
    // for as long as the runner or the display may call them.
    runner_.on_serial(
        [this](const sim::SerialByte& b) { serial_bin_.put(static_cast<char>(b.value)); });
    runner_.on_line([this](const LogLine& line) {
        serial_log_ << "[" << stamp(line.start) << "] " << printable(line.text) << "\n";
    });
    runner_.on_event([this](const Event& event, sim::Duration t) {
        events_ << "[" << stamp(t) << "] " << event.describe();
        if (event.action.kind == ActionKind::Note) events_ << ": " << event.action.note;
        events_ << "\n";
    });
    runner_.on_sample([this](sim::Duration t) { sample(t); });
    if (options_.screens && runner_.image().has_display()) {
        // Drawing only notes the time and sets a flag; the picture is taken later, in sample().
        // Each further change moves the time on and so restarts the settling period.
        runner_.image().display->on_change(runner_.board(), [this] {
            screen_changed_at_ = runner_.board().now();
            screen_pending_ = true;
        });
    }
}

namespace {

// to_chars ignores the locale, so the decimal mark is always a point and can't be confused with
// the comma between the columns.
void append_fixed(std::string& out, double value, int decimals) {
    char text[40];
    const auto result =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    out.append(text, result.ptr);
}

void append_int(std::string& out, long value) {
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

}  // namespace

std::string trace_header(const ImageProfile& image) {
    std::string header = "time_s,bay,cell,cell_V,cell_mA,cell_mAh,charge_compare,discharge_compare";
    for (const auto& column : image.state_columns) header += "," + column;
    return header + "\n";
}

// Appends to row without clearing it, so the caller can collect many samples. Bay 0 always comes
// before bay 1, an alternation plot_script depends on when it thins the data. The values from
// bay_state have to match state_columns in number and order, or they land under the wrong
// headings.
void append_trace_rows(std::string& row, Runner& runner, sim::Duration t) {
    sim::Board& board = runner.board();
    // Tens of thousands of rows an hour: formatted by hand into one buffer.
    for (int bay = 0; bay < 2; ++bay) {
        const BayReading r = read_bay(board, bay);
        append_fixed(row, sim::seconds(t), 6);
        row += ',';
        append_int(row, bay);
        row += r.occupied ? ",1," : ",0,";
        append_fixed(row, r.volts, 4);
        row += ',';
        append_fixed(row, r.milliamps, 1);
        row += ',';
        append_fixed(row, r.charge_mAh, 2);
        row += ',';
        append_int(row, static_cast<long>(r.charge_compare));
        row += ',';
        append_int(row, static_cast<long>(r.discharge_compare));
        if (runner.image().bay_state) {
            for (const long value : runner.image().bay_state(runner.board(), bay)) {
                row += ',';
                append_int(row, value);
            }
        }
        row += '\n';
    }
}

void Recorder::sample(sim::Duration t) {
    std::string& row = trace_buffer_;
    append_trace_rows(row, runner_, t);
    // The buffer goes to the file once it exceeds 65536 bytes; what remains after the last sample
    // is written by finish().
    if (row.size() > 1 << 16) {
        trace_ << row;
        row.clear();
    }
    // With changes at 1.000 s and 1.001 s, a sample at 1.002 s is too early and one at 1.003 s
    // takes the picture, named after the last change, 1.001 s.
    if (screen_pending_ && t - screen_changed_at_ >= kScreenSettle)
        capture_screen(screen_changed_at_);
}

void Recorder::capture_screen(sim::Duration t) {
    screen_pending_ = false;
    auto png = runner_.image().display->png(runner_.board(), runner_.scenario().screen_scale);
    // A redraw that ends in the same image as the last one saved adds no file.
    if (png == last_png_) return;
    write_file(dir_.staging() / "screens" / screen_name(t), png);
    last_png_ = std::move(png);
    ++screens_written_;
}

void Recorder::finish() {
    const fs::path& d = dir_.staging();
    sim::Board& board = runner_.board();
    const RunResult& result = runner_.result();
    // A line still open at the end is logged as it stands.
    trace_ << trace_buffer_;
    // Closing flushes the buffers, so the state is tested only afterwards; a write error from
    // earlier in the run is still set in the stream and shows up here too.
    serial_bin_.close();
    serial_log_.close();
    trace_.close();
    events_.close();
    if (!serial_bin_ || !serial_log_ || !trace_ || !events_)
        throw std::runtime_error(d.string() + ": write failed");

    if (runner_.image().has_display()) {
        const auto& display = *runner_.image().display;
        // A change less than the settling time before the end has had no later sample to capture
        // it, so it is taken now.
        if (options_.screens && screen_pending_) capture_screen(screen_changed_at_);
        write_file(d / "screen-final.png", display.png(board, runner_.scenario().screen_scale));
        write_file(d / "screen-final.txt", display.text(board));
    }
    // Two files from the same board: pins.vcd with the pins and the serial line, then pwm.vcd with
    // only the PWM option set.
    for (const bool pwm : {false, true}) {
        const fs::path path = d / (pwm ? "pwm.vcd" : "pins.vcd");
        auto vcd = open_out(path);
        VcdOptions options;
        options.top = runner_.image().name;
        options.pins = options.serial_line = !pwm;
        options.pwm = pwm;
        write_vcd(vcd, board, options);
        if (!vcd) throw std::runtime_error(path.string() + ": write failed");
    }
    if (options_.plot) {
        try {
            write_plot();
        } catch (const std::runtime_error& e) {
            // The failure is kept as text and not passed on, so the remaining files are still
            // written and the run is committed.
            plot_error_ = e.what();
        }
    }
    write_file(d / "result.txt",
               std::string(result.ok ? "ok: " : "failed: ") + result.reason + "\n");
    write_report(d, runner_, history_);
    // Must stay last: the rename makes the directory visible, and the paths under d no longer
    // exist after it.
    dir_.commit();
}

std::string plot_script(sim::Duration length, sim::Duration period, const std::string& title) {
    const double s = sim::seconds(length);
    // At most some 3000 points a curve: a pixel or two apart across the plot.
    const long samples = static_cast<long>(length / period) + 1;
    const long step = std::max(1L, samples / 3000);
    // Two rows make one sample, so the stride is doubled to stay on the same bay: a step of 12
    // reads every 24th row, from row 0 for bay 0 and row 1 for bay 1.
    const std::string bay0 = "every " + std::to_string(2 * step) + "::0";
    const std::string bay1 = "every " + std::to_string(2 * step) + "::1";
    // The limits are exclusive and the scale below must use the same ones: 5400 s is drawn as 90
    // min, while exactly 120 s stays in seconds.
    const char* unit = s > 2 * 3600 ? "h" : s > 120 ? "min" : "s";
    const double scale = s > 2 * 3600 ? 3600 : s > 120 ? 60 : 1;
    std::ostringstream gp;
    gp << "# Draws charge.png from trace.csv: gnuplot charge.gp\n"
       << "set terminal pngcairo size 1200,800 font 'sans,10'\n"
       << "set output 'charge.png'\n"
       << "set datafile separator ','\n"
       << "set multiplot layout 2,1 title '" << title << "'\n"
       << "set grid\n"
       << "set key top left\n"
       << "set lmargin 10\n"
       << "set ylabel 'cell voltage (V)'\n"
       << "set format x ''\n"
       << "plot 'trace.csv' skip 1 " << bay0 << " using ($1/" << scale
       << "):($2==0 ? $4 : NaN) with lines lw 2 title 'bay 0', \\\n"
       << "     'trace.csv' skip 1 " << bay1 << " using ($1/" << scale
       << "):($2==1 ? $4 : NaN) with lines lw 2 title 'bay 1'\n"
       << "set format x '%g'\n"
       << "set xlabel 'virtual time (" << unit << ")'\n"
       << "set ylabel 'cell current (mA)'\n"
       << "plot 'trace.csv' skip 1 " << bay0 << " using ($1/" << scale
       << "):($2==0 ? $5 : NaN) with lines lw 2 title 'bay 0', \\\n"
       << "     'trace.csv' skip 1 " << bay1 << " using ($1/" << scale
       << "):($2==1 ? $5 : NaN) with lines lw 2 title 'bay 1'\n"
       << "unset multiplot\n";
    return gp.str();
}

void Recorder::write_plot() {
    const fs::path& d = dir_.staging();
    write_file(d / "charge.gp",
               plot_script(runner_.now(), runner_.scenario().trace_period,
                           runner_.image().name + ": " +
                               fs::path(runner_.scenario().file).filename().string()));
    // Runs inside the staging directory because the script names trace.csv and charge.png without
    // a path.
    const int status = run_program({"gnuplot", "charge.gp"}, d, d / "gnuplot.log");
    if (status < 0)
        throw std::runtime_error(
            "cannot run gnuplot for charge.png (install gnuplot-nox, or pass --no-plot)");
    if (status != 0) {
        std::ifstream log(d / "gnuplot.log");
        std::string line, last;
        // Keeps the last non-empty line of the log for the message.
        while (std::getline(log, line))
            if (!line.empty()) last = line;
        throw std::runtime_error("gnuplot failed on charge.gp: " + last);
    }
    // Its warnings (an empty range on a run without cells) say nothing about the run.
    std::error_code ec;
    fs::remove(d / "gnuplot.log", ec);
}

// Tries the PATH entries in order and returns the first match. For /usr/bin:/bin the first pass
// cuts at the colon and drops nine characters, leaving /bin; with no colon left, the search ends
// empty.
fs::path find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
    while (true) {
        const std::size_t colon = rest.find(':');
        const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) return {};
        rest.remove_prefix(colon + 1);
    }
}

// argv needs at least the program name. Exit status 127 is reserved for a child that could not
// change directory or start the program, and is returned as -1; a program ended by a signal counts
// as 1.
int run_program(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& log) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(127);
        // Opened after chdir, so a relative log path would be taken from cwd.
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        std::vector<char*> args;
        // The pointers refer to the strings in argv, which outlive the call; execvp needs the null
        // entry at the end.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if execvp failed. _exit skips the exit handlers and stream buffers copied
        // from the parent, which would otherwise be run or flushed twice.
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) < 0) return -1;
    if (!WIFEXITED(status)) return 1;
    return WEXITSTATUS(status) == 127 ? -1 : WEXITSTATUS(status);
}

}  // namespace simtool
