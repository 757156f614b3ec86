// The tool's command line: the options every subcommand shares (--image, --gdb,
// --gdb-wait) and the table of subcommands, each in its own *_command.cpp; the
// one named runs, its errors turned into the exit status.
#include "cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "image_path.h"
#include "recorder.h"
#include "scenario.h"

namespace simtool {

namespace {

// "a, b or c"
std::string names_of(const std::vector<Command>& commands) {
    std::string names;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        // With six names, the one at index 5 is preceded by " or " and those at 1 to 4 by a comma;
        // a single name stands alone.
        if (i > 0) names += i + 1 == commands.size() ? " or " : ", ";
        names += commands[i].app->get_name();
    }
    return names;
}

}  // namespace

// Works in a fixed order: register the subcommands, parse, settle the image, check that the gdb
// options fit together, then run. A usage error returns 2 before a subcommand's main is called.
int tool_main(int argc, char** argv, const ImageProfile& image) {
    // Parsing writes the option values into this object and the subcommands refer to it, so it
    // must outlive them. The port starts at -1 because 0 is a valid choice, meaning a free port.
    ToolContext context{image.name + "-sim", image, {}, -1, false, {}, {}};
    const std::string& tool = context.tool;
    CLI::App app{"Runs the " + image.name + " firmware image on the virtual board.", tool};
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Print the help of every subcommand");

    // Both hooks must be set before the table below is built: add_check_command calls
    // add_image_option straight away, and an empty std::function would throw.
    context.add_image_option = [&context, &image](CLI::App* command) {
        command
            ->add_option("--image", context.elf,
                         "Run this image: an ARM ELF (the shipped image, e.g. build/arm/" +
                             image.name + ".elf) on the emulated Cortex-M3, or a host image (lib" +
                             image.name + "_host.so) on the host core")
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

    const std::vector<Command> commands{
        add_run_command(app, context),   add_interactive_command(app, context),
        add_serve_command(app, context), add_check_command(app, context),
        add_sweep_command(app, context), add_sweep_merge_command(app, context),
    };

    // CLI11 reports a word that names no subcommand as a missing subcommand.
    if (argc > 1 && argv[1][0] != '-') {
        // Looks at the first argument alone. A line that starts with an option goes straight to
        // the parser.
        const std::string word = argv[1];
        if (std::none_of(commands.begin(), commands.end(),
                         [&](const Command& c) { return c.app->get_name() == word; })) {
            std::fprintf(stderr, "%s: no subcommand named '%s': use %s (see %s --help)\n",
                         tool.c_str(), word.c_str(), names_of(commands).c_str(), tool.c_str());
            return 2;
        }
    }
    // CLI11 reports a help request as an exception derived from ParseError, so the two help
    // handlers must come first; otherwise --help would end as a usage error with status 2.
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
        choose_image(image.name, context.elf);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: --image %s\n", tool.c_str(), e.what());
        return 2;
    }
    // A negative port means --gdb was not given, since the option accepts just 0 to 65535.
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

    // This cannot come back as the end of the table: require_subcommand(1) makes the parse fail
    // unless exactly one subcommand was named, and the table holds all those registered.
    const auto chosen = std::find_if(commands.begin(), commands.end(),
                                     [](const Command& c) { return c.app->parsed(); });
    // Handlers are tried from the top, so the two specific types stay ahead of std::exception: a
    // bad output or scenario gives 2, any other failure gives 1.
    try {
        return chosen->main();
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
