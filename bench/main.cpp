// Runs each scenario in a child process and prints one line per scenario:
//   scenario=<name> virtual_s=<x> wall_s=<y> ratio=<x/y>
// With scenario names as arguments, runs only those; without, all but the long ones.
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

void usage(std::FILE* to, const std::vector<bench::Scenario>& all) {
    std::fprintf(to,
                 "usage: cellkeeper-bench [SCENARIO...]\n"
                 "Runs each scenario in a process of its own and prints\n"
                 "  scenario=<name> virtual_s=<x> wall_s=<y> ratio=<x/y>\n"
                 "Without names, every scenario but the long ones. Scenarios:\n");
    for (const auto& s : all)
        std::fprintf(to, "  %s%s\n", s.name.c_str(), s.long_run ? " (long, only when named)" : "");
}

}  // namespace

int main(int argc, char** argv) {
    auto& all = bench::scenarios();
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    const std::vector<std::string> names(argv + 1, argv + argc);
    if (names.size() == 1 && (names[0] == "--help" || names[0] == "-h")) {
        usage(stdout, all);
        return 0;
    }
    std::vector<const bench::Scenario*> chosen;
    for (const auto& name : names) {
        const auto it =
            std::find_if(all.begin(), all.end(), [&](const auto& s) { return s.name == name; });
        if (it == all.end()) {
            std::fprintf(stderr, "cellkeeper-bench: no such scenario: %s\n", name.c_str());
            usage(stderr, all);
            return 2;
        }
        chosen.push_back(&*it);
    }
    if (names.empty())
        for (const auto& s : all)
            if (!s.long_run) chosen.push_back(&s);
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
