#include "cli.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <iostream>
#include <memory>

#include "debug.h"
#include "duration.h"
#include "live_view.h"
#include "pacer.h"
#include "pty.h"
#include "recorder.h"
#include "runner.h"
#include "scenario.h"
#include "serve.h"
#include "sweep.h"

namespace simtool {

std::optional<double> parse_speed(std::string_view text) {
    if (text == "max") return 0.0;
    std::string digits(text);
    if (!digits.empty() && (digits.back() == 'x' || digits.back() == 'X')) digits.pop_back();
    try {
        std::size_t used = 0;
        const double speed = std::stod(digits, &used);
        if (used != digits.size() || !(speed > 0) || speed > 1e7) return std::nullopt;
        return speed;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

std::string read_file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

volatile std::sig_atomic_t g_signal = 0;

extern "C" void on_signal(int signal) { g_signal = signal; }

// Ctrl-C, SIGTERM or a closed terminal end a run without leaving half of it.
void catch_signals() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

}  // namespace

// A scenario for a live session without one: the board as it comes, no cells,
// no script, no end but the operator's.
Scenario open_ended() {
    Scenario s;
    s.file = "(no scenario)";
    Event end;
    end.number = 1;
    end.trigger = {TriggerKind::At, kLongestRun, {}, {}};
    end.action.kind = ActionKind::End;
    s.events.push_back(end);
    s.timeout = kLongestRun;
    return s;
}

namespace {

// Shows the debugger's halts in the live view while they last.
class ShownHalts final : public sim::DebugHooks {
public:
    ShownHalts(sim::DebugHooks& server, const std::function<void(const std::string&)>& show)
        : server_(server), show_(show) {}
    sim::ResumeAction halted(sim::DebugTarget& target, const sim::StopEvent& why) override {
        if (show_ && why.reason != sim::StopEvent::Reason::Finished) show_("halted (gdb)");
        return server_.halted(target, why);
    }
    bool interrupt_requested() override { return server_.interrupt_requested(); }

private:
    sim::DebugHooks& server_;
    const std::function<void(const std::string&)>& show_;
};

// The debugger of a run on the emulated core, from --gdb; ends its session with the run.
struct Debugger {
    std::unique_ptr<sim::DebugHooks> shown;
    std::function<void(const std::string&)> show;
    sim::ArmCore* core = nullptr;

    void attach(Runner& runner, int port, bool wait, bool live) {
        core = runner.board().arm_core();
        sim::DebugHooks& server = core->serve_gdb(port, wait);
        if (!live) return;
        shown = std::make_unique<ShownHalts>(server, show);
        core->attach_debugger(*shown);
    }
    void end(int exit_code) {
        if (core != nullptr) core->end_debugging(exit_code);
        core = nullptr;
    }
    // A run left by an error or a signal has no verdict: not a success.
    ~Debugger() { end(1); }
};

}  // namespace

int tool_main(int argc, char** argv, const ImageProfile& image) {
    const std::string tool = image.name + "-sim";
    CLI::App app{"Runs the " + image.name + " firmware image on the virtual board.", tool};
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Print the help of every subcommand");

    std::string scenario_path;
    std::string out_dir;
    std::string speed_text = "max";
    bool serial_pty = false;
    bool no_plot = false;
    bool no_screens = false;
    std::string elf;
    const auto add_image_option = [&elf, &image](CLI::App* command) {
        command->add_option("--image", elf,
                            "Run this ARM ELF (the shipped image, e.g. build/arm/" + image.name + ".elf) on the emulated Cortex-M3 "
                            "instead of the host compile")
            ->check(CLI::ExistingFile);
    };
    int gdb_port = -1;
    bool gdb_wait = false;
    const auto add_gdb_options = [&gdb_port, &gdb_wait](CLI::App* command) {
        command
            ->add_option(
                "--gdb", gdb_port,
                "With --image: serve gdb (gdb-multiarch) on 127.0.0.1:PORT, 0 for a free port "
                "(see docs/debugging.md)")
            ->check(CLI::Range(0, 65535));
        command->add_flag("--gdb-wait", gdb_wait,
                          "With --gdb: halt before the first instruction until gdb attaches");
    };

    auto* run = app.add_subcommand(
        "run", "Run a scenario from a true reset to its end and write its outputs");
    run->add_option("scenario", scenario_path, "Scenario file (TOML, see docs/scenarios.md)")
        ->required();
    run->add_option("--out,-o", out_dir, "Output directory (replaced as a whole when the run ends)")
        ->required();
    run->add_option("--speed", speed_text,
                    "Virtual seconds per wall second: 1x, 10x, 100x, ... or max")
        ->capture_default_str();
    run->add_flag("--serial-pty", serial_pty,
                  "Also send USART1's output to a pseudo-terminal (its path is printed)");
    run->add_flag("--no-plot", no_plot, "Do not draw charge.png (needs no gnuplot)");
    run->add_flag("--no-screens", no_screens, "Do not write a PNG per display change");
    add_image_option(run);
    add_gdb_options(run);

    std::string live_scenario;
    std::string live_speed = "1x";
    bool live_pty = false;
    auto* live =
        app.add_subcommand("interactive", "The charger in this terminal, true to virtual time");
    live->add_option("scenario", live_scenario,
                     "Scenario for the board, the cells and timed events (optional)");
    live->add_option("--speed", live_speed,
                     "Virtual seconds per wall second: 1x, 10x, 100x, ... or max")
        ->capture_default_str();
    live->add_flag("--serial-pty", live_pty,
                   "Also send USART1's output to a pseudo-terminal (its path is printed)");
    add_image_option(live);
    add_gdb_options(live);

    ServeCommand serve;
    add_serve_command(app, serve);
    add_image_option(serve.app);

    std::string check_path;
    auto* check = app.add_subcommand(
        "check", "Check a scenario file and say what it does, without running it");
    check->add_option("scenario", check_path, "Scenario file")->required();
    add_image_option(check);

    std::string sweep_path, sweep_out, shard_text;
    SweepOptions sweep_options;
    int sweep_first = -1;
    bool no_progress = false;
    auto* sweep = app.add_subcommand(
        "sweep", "Run a population of cells, each from reset, and summarise them (docs/sweeps.md)");
    sweep->add_option("sweep", sweep_path, "Sweep file (TOML)")->required()->check(CLI::ExistingFile);
    sweep->add_option("--out,-o", sweep_out, "Output directory (replaced as a whole at the end)")
        ->required();
    sweep->add_option("-j,--jobs", sweep_options.jobs,
                      "Cells run at once (default: every core of the machine)")
        ->check(CLI::Range(1, 4096));
    sweep->add_option("--shard", shard_text,
                      "I/N: run only the I-th of N deterministic slices (join them with sweep-merge)");
    sweep->add_option("--first", sweep_first, "Only the cells numbered below this")
        ->check(CLI::Range(1, 1'000'000));
    sweep->add_flag("--no-progress", no_progress, "No progress bar on standard error");
    add_image_option(sweep);

    std::vector<std::string> merge_dirs;
    std::string merge_out;
    auto* merge = app.add_subcommand(
        "sweep-merge", "Join the folders of a sweep's shards into one summary");
    merge->add_option("dirs", merge_dirs, "The shards' output folders")->required()->check(CLI::ExistingDirectory);
    merge->add_option("--out,-o", merge_out, "Output directory")->required();

    // CLI11 reports a word that names no subcommand as a missing subcommand.
    if (argc > 1 && argv[1][0] != '-') {
        const std::string word = argv[1];
        const auto subs = app.get_subcommands([](const CLI::App*) { return true; });
        if (std::none_of(subs.begin(), subs.end(),
                         [&](const CLI::App* a) { return a->get_name() == word; })) {
            std::fprintf(
                stderr,
                "%s: no subcommand named '%s': use run, interactive, serve, check, sweep or sweep-merge (see %s --help)\n",
                tool.c_str(), word.c_str(), tool.c_str());
            return 2;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "%s: %s (see %s --help)\n", tool.c_str(), e.what(), tool.c_str());
        return 2;
    }

    if (gdb_wait && gdb_port < 0) {
        std::fprintf(stderr, "%s: --gdb-wait needs --gdb PORT\n", tool.c_str());
        return 2;
    }
    if (gdb_port >= 0 && elf.empty()) {
        std::fprintf(
            stderr,
            "%s: --gdb serves the emulated core: give the ARM image with --image "
            "(the host compile is debugged with gdb on this tool, see docs/debugging.md)\n",
            tool.c_str());
        return 2;
    }

    try {
        if (*sweep) {
            if (!shard_text.empty()) {
                int i = 0, n = 0;
                char tail = 0;
                if (std::sscanf(shard_text.c_str(), "%d/%d%c", &i, &n, &tail) != 2 || n < 1 ||
                    i < 1 || i > n) {
                    std::fprintf(stderr, "%s: --shard %s: give I/N with 1 <= I <= N, e.g. 2/4\n",
                                 tool.c_str(), shard_text.c_str());
                    return 2;
                }
                sweep_options.shard = i;
                sweep_options.shards = n;
            }
            if (sweep_first > 0) sweep_options.first = sweep_first;
            sweep_options.elf = elf;
            sweep_options.progress = !no_progress;
            if (!elf.empty()) sim::ElfImage::load(elf);  // a readable ARM image, before any cell
            return run_sweep(load_sweep(sweep_path), image, sweep_options, sweep_out);
        }
        if (*merge) {
            std::vector<std::filesystem::path> dirs(merge_dirs.begin(), merge_dirs.end());
            return merge_sweeps(dirs, merge_out);
        }
        if (*check && looks_like_sweep(read_file_text(check_path))) {
            const SweepSpec s = load_sweep(check_path);
            std::printf("%s: a sweep of %d cells in %zu populations%s%s\n", check_path.c_str(),
                        s.total_cells(), s.populations.size(), s.description.empty() ? "" : ": ",
                        s.description.c_str());
            return 0;
        }
        if (*check) {
            const Scenario s = load_scenario(check_path);
            check_for_image(s, image);
            if (!elf.empty()) sim::ElfImage::load(elf);  // a readable ARM image
            std::printf(
                "%s: %zu events, ends by event %zu%s%s\n", check_path.c_str(), s.events.size(),
                static_cast<std::size_t>(
                    std::find_if(s.events.begin(), s.events.end(),
                                 [](const Event& e) { return e.action.kind == ActionKind::End; })
                        ->number),
                s.description.empty() ? "" : ": ", s.description.c_str());
            return 0;
        }
        if (*serve.app) return serve_main(serve, image, tool, elf);
        if (*run) {
            const auto speed = parse_speed(speed_text);
            if (!speed) {
                std::fprintf(stderr, "%s: --speed %s: use 1x, 10x, 100x or max\n", tool.c_str(),
                             speed_text.c_str());
                return 2;
            }
            const Scenario scenario = load_scenario(scenario_path);
            Runner runner(scenario, image, elf);
            if (!no_plot && find_program("gnuplot").empty()) {
                std::fprintf(stderr,
                             "%s: gnuplot is not installed (charge.png needs it): install "
                             "gnuplot-nox, or pass --no-plot\n",
                             tool.c_str());
                return 2;
            }
            Debugger debugger;
            if (gdb_port >= 0) debugger.attach(runner, gdb_port, gdb_wait, false);
            RecorderOptions options;
            options.plot = !no_plot;
            options.screens = !no_screens;
            catch_signals();
            Recorder recorder(runner, out_dir, options);
            // Pacing waits at every trace sample and serial byte, and decides
            // nothing: the run is the run at max, only slower.
            const auto signalled = [] { return g_signal != 0; };
            runner.interrupt_when(signalled);
            Pacer pacer(*speed);
            if (*speed > 0) {
                pacer.anchor(runner.now());
                runner.on_sample([&](sim::Duration t) { pacer.wait_until(t, signalled); });
                runner.on_serial(
                    [&](const sim::SerialByte& b) { pacer.wait_until(b.start, signalled); });
            }
            std::unique_ptr<SerialPty> pty;
            if (serial_pty) {
                pty = std::make_unique<SerialPty>();
                std::printf("serial: %s\n", pty->path().c_str());
                std::fflush(stdout);
                runner.on_serial([p = pty.get()](const sim::SerialByte& b) { p->write(b.value); });
            }
            runner.run_to_end();
            if (g_signal != 0) {
                // The recorder's staging directory goes with it; DIR is as it was.
                std::fprintf(stderr, "%s: %s, %s; nothing written to %s\n", tool.c_str(),
                             strsignal(g_signal), runner.result().reason.c_str(), out_dir.c_str());
                return 128 + g_signal;
            }
            recorder.finish();
            const RunResult& result = runner.result();
            debugger.end(!result.ok || recorder.plot_error() ? 1 : 0);
            if (!result.ok) {
                std::fprintf(stderr, "%s: %s (outputs in %s)\n", tool.c_str(),
                             result.reason.c_str(), out_dir.c_str());
            }
            if (recorder.plot_error()) {
                std::fprintf(stderr, "%s: %s; charge.png not drawn, every other output is in %s\n",
                             tool.c_str(), recorder.plot_error()->c_str(), out_dir.c_str());
            }
            if (!result.ok || recorder.plot_error()) return 1;
            std::printf("%s: %s; outputs in %s\n", tool.c_str(), result.reason.c_str(),
                        out_dir.c_str());
            return 0;
        }
        // interactive
        const auto speed = parse_speed(live_speed);
        if (!speed) {
            std::fprintf(stderr, "%s: --speed %s: use 1x, 10x, 100x or max\n", tool.c_str(),
                         live_speed.c_str());
            return 2;
        }
        if (!isatty(STDIN_FILENO)) {
            std::fprintf(stderr, "%s: interactive needs a terminal on standard input\n",
                         tool.c_str());
            return 2;
        }
        const Scenario scenario =
            live_scenario.empty() ? open_ended() : load_scenario(live_scenario);
        Runner runner(scenario, image, elf);
        Debugger debugger;
        if (gdb_port >= 0) debugger.attach(runner, gdb_port, gdb_wait, true);
        std::unique_ptr<SerialPty> pty;
        if (live_pty) {
            pty = std::make_unique<SerialPty>();
            std::printf("serial: %s\n", pty->path().c_str());
            std::fflush(stdout);
            runner.on_serial([p = pty.get()](const sim::SerialByte& b) { p->write(b.value); });
        }
        LiveOptions options;
        options.speed = *speed;
        options.pty = pty.get();
        options.show_state = &debugger.show;
        const int status = run_live(runner, options);
        debugger.end(status);
        std::printf("%s: %s\n", tool.c_str(), runner.result().reason.c_str());
        return status;
    } catch (const OutputError& e) {
        std::fprintf(stderr, "%s: %s\n", tool.c_str(), e.what());
        return 2;
    } catch (const ScenarioError& e) {
        std::fprintf(stderr, "%s: %s\n", tool.c_str(), e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", tool.c_str(), e.what());
        return 1;
    }
}

}  // namespace simtool
