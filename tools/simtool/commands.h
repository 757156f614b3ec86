// The subcommands of the simulator tools, each in a module of its own
// (run_command.cpp, interactive_command.cpp, check_command.cpp,
// sweep_command.cpp; serve in serve.cpp). cli.cpp builds the command line from
// them and runs the one asked for.
#pragma once

#include <functional>
#include <string>

#include "image.h"

namespace CLI {
class App;
}

namespace simtool {

// What every subcommand shares: the tool's name and image, and the options of
// the emulated core (--image, --gdb, --gdb-wait).
struct ToolContext {
    std::string tool;  // "cellkeeper-sim"
    const ImageProfile& image;
    const std::string* elf = nullptr;  // --image: the ARM image; empty for the host compile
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

Command add_sweep_command(CLI::App& app, ToolContext& context);
Command add_sweep_merge_command(CLI::App& app, ToolContext& context);

}  // namespace simtool
