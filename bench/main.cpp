// Runs each scenario in child processes and prints one line per scenario:
//   scenario=<name> virtual_s=<x> wall_s=<y> ratio=<x/y> runs=<n> cpu_s=<c> cpu_ratio=<x/c>
// and, for each scenario run on both cores in the same run (<name> on the host
// core, arm-<name> on the ARM core), the ARM core's speed over the host core's:
//   quotient=<name> host_ratio=<h> arm_ratio=<a> arm_over_host=<a/h> one_in=<h/a>
// With scenario names as arguments, runs only those; without, all but the long ones.
//
// A scenario is run again, each time in a fresh process (the image's state is only
// reset by a new one), until its runs have taken at least kMinCpu of CPU time, so
// that a side that lasts a few milliseconds is not measured on one slice of a busy
// machine. The quotient is taken from CPU time, which waiting for a core does not
// count, and a pair's runs alternate (the side with less CPU time so far runs
// next, a host run last), so both sides see the machine as it was during the pair.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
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

// The CPU time a side's runs take together before its ratio is taken.
constexpr double kMinCpu = 2.0;
constexpr std::string_view kArm = "arm-";

struct Sample {
    double virt = 0;
    double wall = 0;
    double cpu = 0;
    int runs = 0;

    Sample& operator+=(const Sample& other) {
        virt += other.virt;
        wall += other.wall;
        cpu += other.cpu;
        runs += other.runs;
        return *this;
    }
};

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// In the child: runs the scenario once and writes its sample to the parent's pipe.
int run_child(const bench::Scenario& scenario, int result_fd) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    const sim::Duration covered = scenario.run();
    Sample sample;
    sample.cpu = cpu_seconds() - cpu_start;
    sample.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sample.virt = sim::seconds(covered);
    sample.runs = 1;
    std::fflush(stdout);
    return write(result_fd, &sample, sizeof sample) == sizeof sample ? 0 : 1;
}

// One run in a process of its own; false if it failed.
bool run_once(const bench::Scenario& scenario, Sample& into) {
    int result[2];
    if (pipe(result) != 0) {
        std::perror("cellkeeper-bench: pipe");
        return false;
    }
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("cellkeeper-bench: fork");
        close(result[0]);
        close(result[1]);
        return false;
    }
    if (child == 0) {
        close(result[0]);
        _exit(run_child(scenario, result[1]));
    }
    close(result[1]);
    Sample sample;
    const bool got = read(result[0], &sample, sizeof sample) == sizeof sample;
    close(result[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || sample.cpu <= 0) return false;
    into += sample;
    return true;
}

void print_sample(const std::string& name, const Sample& s) {
    std::printf(
        "scenario=%s virtual_s=%.3f wall_s=%.4f ratio=%.0f runs=%d cpu_s=%.4f cpu_ratio=%.0f\n",
        name.c_str(), s.virt, s.wall, s.wall > 0 ? s.virt / s.wall : 0.0, s.runs, s.cpu,
        s.virt / s.cpu);
    std::fflush(stdout);
}

void usage(std::FILE* to, const std::vector<bench::Scenario>& all) {
    std::fprintf(to,
                 "usage: cellkeeper-bench [SCENARIO...]\n"
                 "Runs each scenario in processes of its own, again until its runs have taken\n"
                 "%.1f s of CPU time, and prints (sums over the runs)\n"
                 "  scenario=<name> virtual_s=<x> wall_s=<y> ratio=<x/y> runs=<n> cpu_s=<c> "
                 "cpu_ratio=<x/c>\n"
                 "and, for a scenario run on both cores (<name> and arm-<name>, interleaved),\n"
                 "from CPU time:\n"
                 "  quotient=<name> host_ratio=<h> arm_ratio=<a> arm_over_host=<a/h> one_in=<h/a>\n"
                 "Without names, every scenario but the long ones. Scenarios:\n",
                 kMinCpu);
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
        if (std::find(chosen.begin(), chosen.end(), &*it) == chosen.end()) chosen.push_back(&*it);
    }
    if (names.empty())
        for (const auto& s : all)
            if (!s.long_run) chosen.push_back(&s);

    const auto twin = [&](const bench::Scenario& arm) -> const bench::Scenario* {
        const std::string host = arm.name.substr(kArm.size());
        const auto it = std::find_if(chosen.begin(), chosen.end(),
                                     [&](const auto* s) { return s->name == host; });
        return it == chosen.end() ? nullptr : *it;
    };
    int failures = 0;
    const auto failed = [&](const bench::Scenario& s) {
        std::fprintf(stderr, "cellkeeper-bench: scenario %s failed\n", s.name.c_str());
        ++failures;
    };
    std::map<std::string, Sample> samples;
    // The host side of a pair runs with its ARM side, not on its own.
    std::vector<const bench::Scenario*> paired;
    for (const auto* s : chosen)
        if (s->name.starts_with(kArm))
            if (const auto* host = twin(*s)) paired.push_back(host);
    for (const auto* s : chosen) {
        if (std::find(paired.begin(), paired.end(), s) != paired.end()) continue;
        const bench::Scenario* host = s->name.starts_with(kArm) ? twin(*s) : nullptr;
        Sample host_sample;
        Sample arm_sample;
        // The side that has taken less CPU time runs next, the host core's first: the
        // two alternate run by run until each has its CPU time, and the host core's
        // runs end the pair, so that they stand on both sides of a long ARM run.
        bool ok = true;
        bool arm_ran_last = false;
        while (ok && (arm_sample.cpu < kMinCpu ||
                      (host && (host_sample.cpu < kMinCpu || arm_ran_last)))) {
            const bool host_next =
                host && (arm_sample.cpu >= kMinCpu ||
                         (host_sample.cpu < kMinCpu && host_sample.cpu <= arm_sample.cpu));
            const bench::Scenario& next = host_next ? *host : *s;
            ok = run_once(next, host_next ? host_sample : arm_sample);
            if (!ok) failed(next);
            arm_ran_last = !host_next;
        }
        if (!ok) continue;
        if (host) {
            print_sample(host->name, host_sample);
            samples[host->name] = host_sample;
        }
        print_sample(s->name, arm_sample);
        samples[s->name] = arm_sample;
    }
    for (const auto& [name, arm] : samples) {
        if (!name.starts_with(kArm)) continue;
        const auto host = samples.find(name.substr(kArm.size()));
        if (host == samples.end()) continue;
        const double host_ratio = host->second.virt / host->second.cpu;
        const double arm_ratio = arm.virt / arm.cpu;
        std::printf("quotient=%s host_ratio=%.0f arm_ratio=%.0f arm_over_host=%.4f one_in=%.1f\n",
                    host->first.c_str(), host_ratio, arm_ratio, arm_ratio / host_ratio,
                    host_ratio / arm_ratio);
    }
    return failures == 0 ? 0 : 1;
}
