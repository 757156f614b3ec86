// `sweep SWEEP.toml --out DIR` and `sweep-merge DIR... --out DIR` (docs/sweeps.md).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "commands.h"
#include "elf_image.h"
#include "sweep.h"

namespace simtool {

namespace {

struct SweepCommandOptions {
    std::string sweep;
    std::string out;
    std::string shard;
    // -1 stands for "not given"; the option itself takes 1 to 1000000.
    int first = -1;
    bool no_progress = false;
    SweepOptions run;
};

// Turns the parsed options into a SweepOptions and hands over to run_sweep. A malformed shard
// returns 2 before the sweep file is even read.
int sweep_main(SweepCommandOptions& o, const ToolContext& c) {
    if (!o.shard.empty()) {
        int i = 0, n = 0;
        char tail = 0;
        // The trailing %c catches leftovers: "2/4" converts two items and passes, "2/4x" converts
        // three and is refused, and so is "2", which converts one.
        if (std::sscanf(o.shard.c_str(), "%d/%d%c", &i, &n, &tail) != 2 || n < 1 || i < 1 ||
            i > n) {
            std::fprintf(stderr, "%s: --shard %s: give I/N with 1 <= I <= N, e.g. 2/4\n",
                         c.tool.c_str(), o.shard.c_str());
            return 2;
        }
        o.run.shard = i;
        o.run.shards = n;
    }
    if (o.first > 0) o.run.first = o.first;
    o.run.elf = c.elf;
    o.run.progress = !o.no_progress;
    const SweepSpec spec = load_sweep(o.sweep);
    if (!c.elf.empty()) sim::ElfImage::load(c.elf);  // a readable ARM image, before any cell
    return run_sweep(spec, c.image, o.run, o.out);
}

}  // namespace

Command add_sweep_command(CLI::App& app, ToolContext& context) {
    // The parser writes into these options after this function has returned, so the returned
    // callback shares their ownership and keeps them alive.
    auto o = std::make_shared<SweepCommandOptions>();
    auto* sweep = app.add_subcommand(
        "sweep", "Run a population of cells, each from reset, and summarise them (docs/sweeps.md)");
    sweep->add_option("sweep", o->sweep, "Sweep file (TOML)")->required()->check(CLI::ExistingFile);
    sweep->add_option("--out,-o", o->out, "Output directory (replaced as a whole at the end)")
        ->required();
    // The range check applies to a value that is given; without the option, jobs stays 0, which
    // means every core.
    sweep
        ->add_option("-j,--jobs", o->run.jobs,
                     "Cells run at once (default: every core of the machine)")
        ->check(CLI::Range(1, 4096));
    sweep->add_option("--shard", o->shard,
                      "I/N: run only the I-th of N deterministic slices (join them with "
                      "sweep-merge)");
    sweep->add_option("--first", o->first, "Only the cells numbered below this")
        ->check(CLI::Range(1, 1'000'000));
    sweep->add_flag("--no-progress", o->no_progress, "No progress bar on standard error");
    context.add_image_option(sweep);
    // The context is captured by reference and read when the command runs, so it must outlive the
    // returned Command.
    return {sweep, [o, &context] { return sweep_main(*o, context); }};
}

Command add_sweep_merge_command(CLI::App& app, ToolContext&) {
    auto dirs = std::make_shared<std::vector<std::string>>();
    auto out = std::make_shared<std::string>();
    auto* merge =
        app.add_subcommand("sweep-merge", "Join the folders of a sweep's shards into one summary");
    merge->add_option("dirs", *dirs, "The shards' output folders")
        ->required()
        ->check(CLI::ExistingDirectory);
    merge->add_option("--out,-o", *out, "Output directory")->required();
    // The folder names become paths inside the callback because the vector is still empty while
    // the command is being set up.
    return {merge, [dirs, out] {
                return merge_sweeps(std::vector<std::filesystem::path>(dirs->begin(), dirs->end()),
                                    *out);
            }};
}

}  // namespace simtool
