// The demo as the simulator tool runs it: scenarios/demo.toml from reset to both
// cells full and ESC, with every output the tool writes (serial log, trace,
// screenshots, VCD; the plot, an outside program's time, is left out).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "scenario.h"
#include "simtool/cellkeeper_image.h"
#include "simtool/recorder.h"
#include "simtool/runner.h"

namespace {

const bench::Register demo{
    "demo", [] {
        namespace fs = std::filesystem;
        const auto image = simtool::cellkeeper_profile();
        const auto scenario = simtool::load_scenario(CELLKEEPER_SOURCE_DIR "/scenarios/demo.toml");
        simtool::Runner runner(scenario, image);
        const fs::path out =
            fs::temp_directory_path() / ("cellkeeper-bench-demo-" + std::to_string(getpid()));
        {
            simtool::RecorderOptions options;
            options.plot = false;
            simtool::Recorder recorder(runner, out, options);
            runner.run_to_end();
            recorder.finish();
        }
        std::filesystem::remove_all(out);
        if (!runner.result().ok) {
            std::fprintf(stderr, "demo: %s\n", runner.result().reason.c_str());
            std::exit(1);
        }
        return runner.now();
    }};

}  // namespace
