// The subcommands of the simulator tools, each in a module of its own
// (run_command.cpp, interactive_command.cpp, serve_command.cpp,
// check_command.cpp, sweep_command.cpp). cli.cpp parses the options they share
// and runs the one asked for.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "image.h"
#include "scenario.h"

namespace CLI {
class App;
}

namespace simtool {

class Runner;
class SerialPty;

// What every subcommand shares: the tool's name and image, and the options of
// the emulated core (--image, --gdb, --gdb-wait), which each subcommand that
// takes them adds to its own line.
struct ToolContext {
    std::string tool;  // "cellkeeper-sim"
    const ImageProfile& image;
    std::string elf;  // --image: the ARM image; empty for the host compile
    int gdb_port = -1;
    bool gdb_wait = false;
    std::function<void(CLI::App*)> add_image_option;
    std::function<void(CLI::App*)> add_gdb_options;
};

// A subcommand: its CLI11 app, and what runs it once the line is parsed (the
// exit status: 0 success, 1 the run failed, 2 bad usage).
struct Command {
    CLI::App* app = nullptr;
    std::function<int()> main;
};

// Each adds its subcommand to the tool's line; the order of the calls is the
// order of --help.
Command add_run_command(CLI::App& app, ToolContext& context);
Command add_interactive_command(CLI::App& app, ToolContext& context);
Command add_serve_command(CLI::App& app, ToolContext& context);
Command add_check_command(CLI::App& app, ToolContext& context);
Command add_sweep_command(CLI::App& app, ToolContext& context);
Command add_sweep_merge_command(CLI::App& app, ToolContext& context);

// "1x", "10x", "100", "max" (0: as fast as possible); nullopt when not a speed.
std::optional<double> parse_speed(std::string_view text);

// --speed's value (0: as fast as possible), or nullopt after saying on stderr
// that it is not a speed.
std::optional<double> speed_option(const ToolContext& context, const std::string& text);

// The scenario of a live session without one: the board as it comes, no
// cells, no script, no end but the operator's.
Scenario open_ended();

// --serial-pty: a pseudo-terminal that carries the run's USART1 output, its
// path printed on stdout.
std::unique_ptr<SerialPty> serial_pty_for(Runner& runner);

}  // namespace simtool
