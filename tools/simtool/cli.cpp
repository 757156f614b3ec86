#include "cli.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "arm_core.h"
#include "commands.h"
#include "debug.h"
#include "duration.h"
#include "gdb_server.h"
#include "image_path.h"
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

// What the tool does around the debugger's halts: shows them in the live view
// while they last, and re-anchors the pacing when the core runs again, so a run
// at 1x goes on at 1x after a halt instead of racing to make up the time.
class ToolHalts final : public sim::DebugHooks {
public:
    explicit ToolHalts(sim::DebugHooks& server) : server_(server) {}
    sim::ResumeAction halted(sim::DebugTarget& target, const sim::StopEvent& why) override {
        const bool finished = why.reason == sim::StopEvent::Reason::Finished;
        if (show && !finished) show("halted (gdb)");
        const sim::ResumeAction action = server_.halted(target, why);
        if (resumed && !finished) resumed();
        return action;
    }
    bool interrupt_requested() override { return server_.interrupt_requested(); }

    std::function<void(const std::string&)> show;
    std::function<void()> resumed;

private:
    sim::DebugHooks& server_;
};

// The debugger of a run on the emulated core, from --gdb; ends its session with the run.
struct Debugger {
    std::unique_ptr<ToolHalts> halts;
    std::function<void(const std::string&)> show;
    sim::ArmCore* core = nullptr;

    // give_up: while it holds, a wait for the debugger ends (a signal to the tool).
    void attach(Runner& runner, int port, bool wait, const std::function<bool()>& give_up) {
        core = runner.board().arm_core();
        sim::DebugHooks& server = core->serve_gdb(port, wait);
        if (auto* gdb = dynamic_cast<sim::GdbServer*>(&server)) gdb->give_up_when(give_up);
        halts = std::make_unique<ToolHalts>(server);
        halts->show = [this](const std::string& text) {
            if (show) show(text);
        };
        core->attach_debugger(*halts);
    }
    void on_resume(std::function<void()> resumed) {
        if (halts) halts->resumed = std::move(resumed);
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
        command
            ->add_option("--image", elf,
                         "Run this image: an ARM ELF (the shipped image, e.g. build/arm/" +
                             image.name + ".elf) on the emulated Cortex-M3, or a host image (lib" +
                             image.name + "_host.so) on the host core")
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
    add_gdb_options(serve.app);

    std::string check_path;
    auto* check = app.add_subcommand(
        "check", "Check a scenario file and say what it does, without running it");
    check->add_option("scenario", check_path, "Scenario file")->required();
    add_image_option(check);

    ToolContext sweep_context{tool, image, &elf, -1, false, add_image_option, {}};
    const Command sweep = add_sweep_command(app, sweep_context);
    const Command sweep_merge = add_sweep_merge_command(app, sweep_context);

    // CLI11 reports a word that names no subcommand as a missing subcommand.
    if (argc > 1 && argv[1][0] != '-') {
        const std::string word = argv[1];
        const auto subs = app.get_subcommands([](const CLI::App*) { return true; });
        if (std::none_of(subs.begin(), subs.end(),
                         [&](const CLI::App* a) { return a->get_name() == word; })) {
            std::fprintf(stderr,
                         "%s: no subcommand named '%s': use run, interactive, serve, check, sweep "
                         "or sweep-merge (see %s --help)\n",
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

    try {
        choose_image(image.name, elf);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: --image %s\n", tool.c_str(), e.what());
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
        if (*sweep.app) return sweep.main();
        if (*sweep_merge.app) return sweep_merge.main();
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
        if (*serve.app) {
            Debugger debugger;
            if (gdb_port >= 0) {
                serve.attach_debugger = [&](Runner& runner) {
                    debugger.attach(runner, gdb_port, gdb_wait, serve_stopping);
                };
                serve.end_debugging = [&](int status) { debugger.end(status); };
            }
            return serve_main(serve, image, tool, elf);
        }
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
            // Caught before the debugger listens: a signal to a run waiting for gdb ends it.
            catch_signals();
            Debugger debugger;
            const auto signalled = [] { return g_signal != 0; };
            if (gdb_port >= 0) debugger.attach(runner, gdb_port, gdb_wait, signalled);
            RecorderOptions options;
            options.plot = !no_plot;
            options.screens = !no_screens;
            Recorder recorder(runner, out_dir, options);
            // Pacing waits at every trace sample and serial byte, and decides
            // nothing: the run is the run at max, only slower.
            runner.interrupt_when(signalled);
            Pacer pacer(*speed);
            if (*speed > 0) {
                pacer.anchor(runner.now());
                debugger.on_resume([&] { pacer.anchor(runner.now()); });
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
        if (gdb_port >= 0)
            debugger.attach(runner, gdb_port, gdb_wait, [] { return g_signal != 0; });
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
