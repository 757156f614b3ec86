// Runs saved fuzzer inputs (files, or every file of the folders given), each in a
// process of its own so that the image starts from its reset state, and reports
// each one's outcome. Exits non-zero when any input breaks an invariant. With -v
// it also prints each decoded scenario, with -s what the serial line carried.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "run.h"

namespace {

int run_file(const std::filesystem::path& path, bool verbose, bool serial) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    const fuzz::Scenario scenario = fuzz::decode(bytes);
    if (verbose) std::printf("%s", fuzz::describe(scenario).c_str());
    const fuzz::Outcome out = fuzz::run(scenario);
    if (serial) std::printf("%s", out.serial.c_str());
    if (!out.ok()) {
        std::printf("FAIL %s: %s\n", path.c_str(), out.failure->c_str());
        return 1;
    }
    std::printf("ok   %s: %zu steps, %.1f s virtual, %zu serial bytes, trace %016llx\n",
                path.c_str(), scenario.steps.size(), sim::seconds(out.virtual_time),
                out.serial_bytes, static_cast<unsigned long long>(out.trace_hash));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool verbose = false, serial = false;
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf(
                "usage: cellkeeper-fuzz-replay [-v] [-s] FILE|DIR...\n"
                "Runs each fuzz input (each file of a folder) in a process of its own and says\n"
                "whether it kept every invariant; exits 1 when one did not.\n"
                "  -v  print each decoded scenario\n"
                "  -s  print what the serial line carried\n");
            return 0;
        }
        if (arg == "-v") {
            verbose = true;
        } else if (arg == "-s") {
            serial = true;
        } else if (std::filesystem::is_directory(arg)) {
            for (const auto& entry : std::filesystem::directory_iterator(arg))
                if (entry.is_regular_file()) files.push_back(entry.path());
        } else if (std::filesystem::is_regular_file(arg)) {
            files.emplace_back(arg);
        } else {
            std::fprintf(stderr, "cellkeeper-fuzz-replay: no such input: %s\n", arg.c_str());
            return 2;
        }
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "cellkeeper-fuzz-replay: no inputs\n");
        return 2;
    }
    int passed = 0, failed = 0;
    for (const auto& file : files) {
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            // exit, not _exit: a coverage build writes its profile at exit.
            std::exit(run_file(file, verbose, serial));
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            ++passed;
        } else {
            if (!WIFEXITED(status))
                std::printf("FAIL %s: the run died (signal %d)\n", file.c_str(), WTERMSIG(status));
            ++failed;
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
