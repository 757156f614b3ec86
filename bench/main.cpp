// Runs each scenario in a child process and prints one line per scenario:
//   scenario=<name> virtual_s=<x> wall_s=<y> ratio=<x/y>
// With scenario names as arguments, runs only those.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "scenario.h"

namespace bench {
std::vector<Scenario>& scenarios() {
    static std::vector<Scenario> all;
    return all;
}
}  // namespace bench

namespace {

int run_one(const bench::Scenario& scenario) {
    const auto start = std::chrono::steady_clock::now();
    const sim::Duration covered = scenario.run();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double virt = sim::seconds(covered);
    std::printf("scenario=%s virtual_s=%.3f wall_s=%.4f ratio=%.0f\n", scenario.name.c_str(), virt,
                wall, wall > 0 ? virt / wall : 0.0);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto& all = bench::scenarios();
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    std::vector<const bench::Scenario*> chosen;
    for (const auto& s : all) {
        const bool wanted = argc < 2 || std::any_of(argv + 1, argv + argc,
                                                    [&](const char* a) { return s.name == a; });
        if (wanted) chosen.push_back(&s);
    }
    if (chosen.empty()) {
        std::fprintf(stderr, "cellkeeper-bench: no such scenario\n");
        return 2;
    }
    int failures = 0;
    for (const auto* s : chosen) {
        const pid_t child = fork();
        if (child == 0) _exit(run_one(*s));
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "cellkeeper-bench: scenario %s failed\n", s->name.c_str());
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
