#include "cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <vector>

#include "commands.h"
#include "duration.h"
#include "recorder.h"
#include "runner.h"
#include "scenario.h"
#include "serve.h"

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

volatile std::sig_atomic_t g_signal = 0;

extern "C" void on_signal(int signal) { g_signal = signal; }

}  // namespace

void catch_signals() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

int caught_signal() { return g_signal; }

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

int tool_main(int argc, char** argv, const ImageProfile& image) {
    ToolContext context{image.name + "-sim", image, {}, -1, false, {}, {}};
    const std::string& tool = context.tool;
    CLI::App app{"Runs the " + image.name + " firmware image on the virtual board.", tool};
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Print the help of every subcommand");

    context.add_image_option = [&context, &image](CLI::App* command) {
        command
            ->add_option("--image", context.elf,
                         "Run this ARM ELF (the shipped image, e.g. build/arm/" + image.name +
                             ".elf) on the emulated Cortex-M3 instead of the host compile")
            ->check(CLI::ExistingFile);
    };
    context.add_gdb_options = [&context](CLI::App* command) {
        command
            ->add_option(
                "--gdb", context.gdb_port,
                "With --image: serve gdb (gdb-multiarch) on 127.0.0.1:PORT, 0 for a free port "
                "(see docs/debugging.md)")
            ->check(CLI::Range(0, 65535));
        command->add_flag("--gdb-wait", context.gdb_wait,
                          "With --gdb: halt before the first instruction until gdb attaches");
    };

    std::vector<Command> commands;
    commands.push_back(add_run_command(app, context));
    commands.push_back(add_interactive_command(app, context));
    ServeCommand serve;
    add_serve_command(app, serve);
    context.add_image_option(serve.app);
    commands.push_back({serve.app, [&] { return serve_main(serve, image, tool, context.elf); }});
    commands.push_back(add_check_command(app, context));
    commands.push_back(add_sweep_command(app, context));
    commands.push_back(add_sweep_merge_command(app, context));

    // CLI11 reports a word that names no subcommand as a missing subcommand.
    if (argc > 1 && argv[1][0] != '-') {
        const std::string word = argv[1];
        if (std::none_of(commands.begin(), commands.end(),
                         [&](const Command& c) { return c.app->get_name() == word; })) {
            std::string names;
            for (const auto& c : commands)
                names += (names.empty()            ? ""
                          : &c == &commands.back() ? " or "
                                                   : ", ") +
                         c.app->get_name();
            std::fprintf(stderr, "%s: no subcommand named '%s': use %s (see %s --help)\n",
                         tool.c_str(), word.c_str(), names.c_str(), tool.c_str());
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

    if (context.gdb_wait && context.gdb_port < 0) {
        std::fprintf(stderr, "%s: --gdb-wait needs --gdb PORT\n", tool.c_str());
        return 2;
    }
    if (context.gdb_port >= 0 && context.elf.empty()) {
        std::fprintf(
            stderr,
            "%s: --gdb serves the emulated core: give the ARM image with --image "
            "(the host compile is debugged with gdb on this tool, see docs/debugging.md)\n",
            tool.c_str());
        return 2;
    }

    try {
        for (const auto& command : commands)
            if (*command.app) return command.main();
        return 2;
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
