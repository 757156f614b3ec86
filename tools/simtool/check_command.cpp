// `check SCENARIO`: a scenario or sweep file checked and what it does said,
// without running it.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "commands.h"
#include "elf_image.h"
#include "runner.h"
#include "scenario.h"
#include "sweep.h"

namespace simtool {

namespace {

// A file that cannot be opened gives an empty string, not an error. check_main uses the text just
// to tell a sweep from a scenario and passes the loaders the path.
std::string read_file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The content decides which kind of file this is, not its name. Failures leave as exceptions,
// which tool_main turns into the exit status, so both returns here are 0.
int check_main(const std::string& path, const ToolContext& c) {
    if (looks_like_sweep(read_file_text(path))) {
        const SweepSpec s = load_sweep(path);
        std::printf("%s: a sweep of %d cells in %zu populations%s%s\n", path.c_str(),
                    s.total_cells(), s.populations.size(), s.description.empty() ? "" : ": ",
                    s.description.c_str());
        return 0;
    }
    const Scenario s = load_scenario(path);
    check_for_image(s, c.image);
    if (!c.elf.empty()) sim::ElfImage::load(c.elf);  // a readable ARM image
    // The result is dereferenced without a test, so a loaded scenario must contain an End event.
    // The first one in the list is reported, by its own number and not its position.
    const auto end = std::find_if(s.events.begin(), s.events.end(),
                                  [](const Event& e) { return e.action.kind == ActionKind::End; });
    std::printf("%s: %zu events, ends by event %zu%s%s\n", path.c_str(), s.events.size(),
                static_cast<std::size_t>(end->number), s.description.empty() ? "" : ": ",
                s.description.c_str());
    return 0;
}

}  // namespace

Command add_check_command(CLI::App& app, ToolContext& context) {
    // CLI11 writes the argument during parsing, after this function has returned, so the string is
    // shared with the callback to keep it alive until then.
    auto path = std::make_shared<std::string>();
    auto* check = app.add_subcommand(
        "check", "Check a scenario file and say what it does, without running it");
    check->add_option("scenario", *path, "Scenario file")->required();
    context.add_image_option(check);
    return {check, [path, &context] { return check_main(*path, context); }};
}

}  // namespace simtool
