// Runs saved fuzzer inputs (files, or every file of the folders given), each in a
// process of its own so that the image starts from its reset state, and reports
// each one's outcome. Exits non-zero when any input breaks an invariant. With -v
// it also prints each decoded scenario, with -s what the serial line carried.
// With --image ELF the shipped image runs on the emulated core instead of the
// host compile; with --out DIR (one input) the run is written as cellkeeper-sim
// writes it: serial.log, pins.vcd, pwm.vcd, result.txt, and frames.log, every distinct
// text of the display in the order it was drawn.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "run.h"
#include "screen.h"
#include "vcd.h"

namespace {

// Virtual time to the microsecond, so 1.5 s gives "[1.500000 s]".
std::string stamp(sim::Duration t) {
    char text[32];
    std::snprintf(text, sizeof text, "[%.6f s]", sim::seconds(t));
    return text;
}

// The display's text after every change that altered it.
struct Frames {
    // Oldest first. Only neighbours are compared, so a text that comes back after a different one
    // is kept again.
    std::vector<std::pair<sim::Duration, std::string>> seen;
    // The listener holds this object and the board by reference, so both must outlive every
    // display change; run_file declares its Frames before the run for that reason.
    void watch(sim::Board& board) {
        board.lcd().add_change_listener([this, &board] {
            std::string text = sim::read_screen(board).text();
            // Joins the display's rows so that each frame takes a single line of frames.log.
            for (char& c : text)
                if (c == '\n') c = '|';
            if (seen.empty() || seen.back().second != text)
                seen.emplace_back(board.now(), std::move(text));
        });
    }
};

// Runs from the finished hook, while the board still holds its histories. Files already in dir
// under these names are overwritten.
void write_run(const std::filesystem::path& dir, sim::Board& board, const fuzz::Outcome& out,
               const Frames& frames) {
    std::filesystem::create_directories(dir);
    std::ofstream log(dir / "serial.log");
    std::string line;
    sim::Duration start{};
    for (const sim::SerialByte& b : board.usart1().bytes()) {
        // A line is stamped with the start of its first byte, not with the time its newline came.
        if (line.empty()) start = b.start;
        if (b.value != '\n') {
            line.push_back(static_cast<char>(b.value));
            continue;
        }
        // The firmware ends its lines with "\r\n"; the log keeps neither byte and adds its own
        // newline.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        log << stamp(start) << " " << line << "\n";
        line.clear();
    }
    std::ofstream framelog(dir / "frames.log");
    for (const auto& [t, text] : frames.seen) framelog << stamp(t) << " " << text << "\n";
    std::ofstream pins(dir / "pins.vcd");
    simtool::write_vcd(pins, board, simtool::VcdOptions{.top = "cellkeeper"});
    std::ofstream pwm(dir / "pwm.vcd");
    simtool::write_vcd(
        pwm, board,
        simtool::VcdOptions{.top = "cellkeeper", .pins = false, .serial_line = false, .pwm = true});
    char end[40];
    std::snprintf(end, sizeof end, " at %.6f s\n", sim::seconds(board.now()));
    // The temporary stream closes at the end of the statement, which writes the file out. A good
    // run reads like "ok: ended at 12.000000 s".
    std::ofstream(dir / "result.txt")
        << (out.ok() ? "ok: ended" : "failed: " + *out.failure) << end;
}

// Returns the child's exit status: 0 when every invariant held, 1 when one broke. Exceptions pass
// through to main, which counts them as failures.
int run_file(const std::filesystem::path& path, bool verbose, bool serial, const std::string& image,
             const std::filesystem::path& out_dir) {
    std::ifstream in(path, std::ios::binary);
    // Stream-buffer iterators take the raw bytes; formatted reading would skip those that look
    // like white space and so change the scenario.
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    const fuzz::Scenario scenario = fuzz::decode(bytes);
    if (verbose) std::printf("%s", fuzz::describe(scenario).c_str());
    Frames frames;
    fuzz::RunOptions options{.image = image};
    // Both hooks capture locals by reference, which works because fuzz::run calls them before it
    // returns. Listening from the started hook catches the first text drawn.
    if (!out_dir.empty()) {
        options.started = [&frames](sim::Board& board) { frames.watch(board); };
        options.finished = [&](sim::Board& board, const fuzz::Outcome& outcome) {
            write_run(out_dir, board, outcome, frames);
        };
    }
    const fuzz::Outcome out = fuzz::run(scenario, options);
    if (serial) std::printf("%s", out.serial.c_str());
    if (!out.ok()) {
        std::printf("FAIL %s: %s\n", path.c_str(), out.failure->c_str());
        return 1;
    }
    std::printf("ok   %s: %zu steps, %.1f s virtual, %zu serial bytes, trace %016llx\n",
                path.c_str(), scenario.steps.size(), sim::seconds(out.virtual_time),
                out.serial_bytes, static_cast<unsigned long long>(out.trace_hash));
    return 0;
}

}  // namespace

// Exit status 2 means the command line was unusable and nothing ran; 1 means at least one input
// failed.
int main(int argc, char** argv) {
    bool verbose = false, serial = false;
    std::string image;
    std::filesystem::path out_dir;
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf(
                "usage: cellkeeper-fuzz-replay [-v] [-s] [--image ELF] [--out DIR] FILE|DIR...\n"
                "Runs each fuzz input (each file of a folder) in a process of its own and says\n"
                "whether it kept every invariant; exits 1 when one did not.\n"
                "  -v           print each decoded scenario\n"
                "  -s           print what the serial line carried\n"
                "  --image ELF  run this ARM image on the emulated Cortex-M3\n"
                "  --out DIR    write the run (one input): serial.log, frames.log, pins.vcd\n");
            return 0;
        }
        // An option that lacks its value, being the last argument, falls through to the path tests
        // and is normally reported as no such input.
        if (arg == "--image" && i + 1 < argc) {
            image = argv[++i];
        } else if (arg == "--out" && i + 1 < argc) {
            out_dir = argv[++i];
        } else if (arg == "-v") {
            verbose = true;
        } else if (arg == "-s") {
            serial = true;
        } else if (std::filesystem::is_directory(arg)) {
            // Not recursive: files in subfolders are left out.
            for (const auto& entry : std::filesystem::directory_iterator(arg))
                if (entry.is_regular_file()) files.push_back(entry.path());
        } else if (std::filesystem::is_regular_file(arg)) {
            files.emplace_back(arg);
        } else {
            std::fprintf(stderr, "cellkeeper-fuzz-replay: no such input: %s\n", arg.c_str());
            return 2;
        }
    }
    // Directory order is unspecified, so sorting keeps the report's order the same from run to
    // run. A file named twice stays twice and runs twice.
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "cellkeeper-fuzz-replay: no inputs\n");
        return 2;
    }
    // Counted after folders are expanded, so a folder holding a single file is accepted. With more
    // inputs, each run would overwrite the one before.
    if (!out_dir.empty() && files.size() != 1) {
        std::fprintf(stderr, "cellkeeper-fuzz-replay: --out takes one input\n");
        return 2;
    }
    int passed = 0, failed = 0;
    for (const auto& file : files) {
        // fork copies unwritten stdio output into the child, which would print it a second time at
        // its exit.
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            // exit, not _exit: a coverage build writes its profile at exit.
            try {
                // The child must end here; if it returned to the loop it would go on to fork runs
                // for the remaining files.
                std::exit(run_file(file, verbose, serial, image, out_dir));
            } catch (const std::exception& e) {
                std::printf("FAIL %s: %s\n", file.c_str(), e.what());
                std::exit(1);
            }
        }
        int status = 0;
        // Waiting before the next fork runs the inputs one at a time, so their reports do not mix.
        waitpid(child, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            ++passed;
        } else {
            // A child that exits by itself has printed its own FAIL line. One killed by a signal,
            // as by abort, could not, so the parent reports it.
            if (!WIFEXITED(status))
                std::printf("FAIL %s: the run died (signal %d)\n", file.c_str(), WTERMSIG(status));
            ++failed;
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
