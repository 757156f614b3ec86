// The shipped image (build/arm/cellkeeper.elf) on the emulated Cortex-M3: idle at
// the start screen, a long charge, and the demo with every output. The core's
// profile (blocks run, engine entries, exceptions, waits skipped) goes to stderr.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "arm_core.h"
#include "scenario.h"
#include "simtool/cellkeeper_image.h"
#include "simtool/recorder.h"
#include "simtool/runner.h"

namespace {

using namespace std::chrono_literals;

// Registers three scenarios that run the ELF image on the ARM core. Each returns the virtual time
// it covered, which bench/main.cpp divides by CPU time. Idle drives a board directly, while the
// other two go through run_scenario. Their names are a host scenario's name after "arm-", which is
// how main.cpp finds the pair for a quotient.
const std::string kShippedImage = CELLKEEPER_SOURCE_DIR "/build/arm/cellkeeper.elf";

void profile(const char* name, const sim::Board& board) {
    // The core pointer is used unchecked, so the board must have been built with an ARM image.
    const auto s = board.arm_core()->statistics();
    // The share is skipped cycles over the run's virtual seconds times kReferenceHz: half of those
    // cycles skipped prints 50.0%.
    std::fprintf(stderr,
                 "profile=%s blocks=%llu engine_entries=%llu exceptions=%llu handlers_in_loop=%llu "
                 "waits_skipped=%llu cycles_skipped=%.1f%%\n",
                 name, static_cast<unsigned long long>(s.blocks),
                 static_cast<unsigned long long>(s.starts),
                 static_cast<unsigned long long>(s.exceptions),
                 static_cast<unsigned long long>(s.handlers_in_loop),
                 static_cast<unsigned long long>(s.skips),
                 100.0 * static_cast<double>(s.skipped_cycles) /
                     (sim::seconds(board.now()) * static_cast<double>(sim::kReferenceHz)));
}

// A scenario through the tool's runner; with_outputs: every writer but the plot.
sim::Duration run_scenario(const char* name, const std::string& file, bool with_outputs) {
    namespace fs = std::filesystem;
    const auto image = simtool::cellkeeper_profile();
    const auto scenario = simtool::load_scenario(file);
    simtool::Runner runner(scenario, image, kShippedImage);
    // Each run is a process of its own, so the pid keeps the output directories of repeated runs
    // apart.
    const fs::path out = fs::temp_directory_path() /
                         ("cellkeeper-bench-" + std::string(name) + "-" + std::to_string(getpid()));
    if (with_outputs) {
        simtool::RecorderOptions options;
        options.plot = false;
        simtool::Recorder recorder(runner, out, options);
        runner.run_to_end();
        recorder.finish();
        // Removed before the result is checked, so a run that ends with a bad result leaves no
        // directory behind.
        fs::remove_all(out);
    } else {
        runner.run_to_end();
    }
    // Exit status 1 makes run_once in the parent drop the sample and report the scenario as
    // failed.
    if (!runner.result().ok) {
        std::fprintf(stderr, "%s: %s\n", name, runner.result().reason.c_str());
        std::exit(1);
    }
    profile(name, runner.board());
    return runner.now();
}

const bench::Register arm_idle{"arm-idle", [] {
                                   sim::Board board(sim::BoardOptions{.image = kShippedImage});
                                   const sim::Duration length = 600s;
                                   board.run_for(length);
                                   // The length returned is fixed, so without this check a run cut
                                   // short by a fault would still count as 600 s.
                                   if (board.fault()) {
                                       std::fprintf(stderr, "arm-idle: %s\n",
                                                    board.fault()->c_str());
                                       std::exit(1);
                                   }
                                   profile("arm-idle", board);
                                   return length;
                               }};

const bench::Register arm_charge{
    "arm-charge", [] {
        return run_scenario("arm-charge", CELLKEEPER_SOURCE_DIR "/bench/arm-charge.toml", false);
    }};

// Outputs are on because the host demo records too, also without the plot.
const bench::Register arm_demo{
    "arm-demo",
    [] { return run_scenario("arm-demo", CELLKEEPER_SOURCE_DIR "/scenarios/demo.toml", true); }};

}  // namespace
