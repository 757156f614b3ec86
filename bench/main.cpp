// Runs each scenario in a child process and prints one line per scenario:
//   scenario=<name> virtual_s=<x> wall_s=<y> ratio=<x/y>
// and, for each scenario run on both cores in the same run (<name> on the host
// core, arm-<name> on the ARM core), the ARM core's speed over the host core's:
//   quotient=<name> host_ratio=<h> arm_ratio=<a> arm_over_host=<a/h> one_in=<h/a>
// With scenario names as arguments, runs only those; without, all but the long ones.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "scenario.h"

namespace bench {
std::vector<Scenario>& scenarios() {
    static std::vector<Scenario> all;
    return all;
}
}  // namespace bench

namespace {

// Runs the scenario, prints its line and writes its ratio to the parent's pipe.
int run_one(const bench::Scenario& scenario, int result_fd) {
    const auto start = std::chrono::steady_clock::now();
    const sim::Duration covered = scenario.run();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double virt = sim::seconds(covered);
    const double ratio = wall > 0 ? virt / wall : 0.0;
    std::printf("scenario=%s virtual_s=%.3f wall_s=%.4f ratio=%.0f\n", scenario.name.c_str(), virt,
                wall, ratio);
    std::fflush(stdout);
    return write(result_fd, &ratio, sizeof ratio) == sizeof ratio ? 0 : 1;
}

// Each scenario that ran on both cores: the ARM core's ratio over the host core's.
void print_quotients(const std::map<std::string, double>& ratios) {
    constexpr std::string_view kArm = "arm-";
    for (const auto& [name, arm] : ratios) {
        if (!name.starts_with(kArm)) continue;
        const auto host = ratios.find(name.substr(kArm.size()));
        if (host == ratios.end() || host->second <= 0 || arm <= 0) continue;
        std::printf("quotient=%s host_ratio=%.0f arm_ratio=%.0f arm_over_host=%.4f one_in=%.1f\n",
                    host->first.c_str(), host->second, arm, arm / host->second, host->second / arm);
    }
}

void usage(std::FILE* to, const std::vector<bench::Scenario>& all) {
    std::fprintf(to,
                 "usage: cellkeeper-bench [SCENARIO...]\n"
                 "Runs each scenario in a process of its own and prints\n"
                 "  scenario=<name> virtual_s=<x> wall_s=<y> ratio=<x/y>\n"
                 "and, for a scenario run on both cores (<name> and arm-<name>),\n"
                 "  quotient=<name> host_ratio=<h> arm_ratio=<a> arm_over_host=<a/h> one_in=<h/a>\n"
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
    std::map<std::string, double> ratios;
    for (const auto* s : chosen) {
        int result[2];
        if (pipe(result) != 0) {
            std::perror("cellkeeper-bench: pipe");
            return 1;
        }
        const pid_t child = fork();
        if (child == 0) {
            close(result[0]);
            _exit(run_one(*s, result[1]));
        }
        close(result[1]);
        double ratio = 0;
        const bool got = read(result[0], &ratio, sizeof ratio) == sizeof ratio;
        close(result[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "cellkeeper-bench: scenario %s failed\n", s->name.c_str());
            ++failures;
            continue;
        }
        ratios[s->name] = ratio;
    }
    print_quotients(ratios);
    return failures == 0 ? 0 : 1;
}
