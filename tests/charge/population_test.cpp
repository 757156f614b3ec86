// A seeded population of healthy cells, charged and discharged to their end in
// both bays and every mode, each run in a process of its own (the image's state
// is static) with two at a time: no rule that watches the sense inputs may trip
// on one of them. Cells of 300 to 3000 mAh, 10 to 250 mOhm inside and 0 to
// 20 mOhm of contacts, any state of charge, 0 to 45 C, on a fifth of the boards
// 2 mV of noise on every input. Each pair of cells shares a board: normal charge in both bays,
// normal charge in bay 0 beside bay 1's fast charge, or discharge in both bays.
//
// A cell of 100 mOhm and more in all is refused by the resistance test, which is
// its sound end; every accepted cell must end by voltage, or by the time limit
// when a normal charge at 180 mA cannot bring it to the end voltage in 16 hours,
// and every discharge by voltage. The test prints the end reasons per mode and
// the worst margins the population left each rule: the highest regulated duty
// against its ceiling, the smallest voltage rise and current answer a check of
// the senses saw against what it needs, the most checks missed in a row, and
// the fast charge's charge put in against its limit.
//
// Cost: 50 boards of up to 16 virtual hours each, some 6.5 minutes of CPU in
// all: about 3.5 minutes over the two cores ctest gives it (PROCESSORS 2,
// POPULATION_JOBS=2), 2.6 over four. POPULATION_ONLY=N runs the Nth board alone.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "charge_rig.h"

using namespace charge_test;

namespace {

enum class Mode : int { Normal, Fast, Discharge };
const char* mode_name(Mode m) {
    return m == Mode::Normal ? "normal charge" : m == Mode::Fast ? "fast charge" : "discharge";
}

struct Spec {
    Mode mode;
    double capacity_mAh, internal_ohm, contact_ohm, soc, temperature_c;
};

// What a run reports back through its pipe.
struct Outcome {
    int end = 0;  // index into kEnds
    double hours = 0, put_in_mAh = 0, final_soc = 0;
    int top_duty = 0;             // highest regulated duty, the checks' loads aside
    int min_rise_mV = 1 << 30;    // smallest voltage rise a check saw (two loads)
    int min_answer_mA = 1 << 30;  // smallest current answer
    int most_v_misses = 0, most_i_misses = 0;
    double fast_charged_h = 0;  // the fast charge's charge put in, hours at 720 mA
    int resistance = 0;         // measured at acceptance, mOhm (0: not measured)
};

const char* const kEnds[] = {"by voltage",          "by time",          "refused (resistance)",
                             "CURRENT ABNORMAL",    "VOLTAGE ABNORMAL", "NO END",
                             "REFUSED BELOW LIMIT", "BOARD FAULT"};
enum End {
    kByVoltage,
    kByTime,
    kRefused,
    kLostCurrent,
    kLostVoltage,
    kNoEnd,
    kFalseRefusal,
    kFault
};

int ceiling_of(Mode m) { return m == Mode::Normal ? 530 : m == Mode::Fast ? 777 : 394; }

// Runs one board: `a` in bay 0, `b` in bay 1 (same screen). In a child process.
std::array<Outcome, 2> run_pair(const Spec& a, const Spec& b, std::uint64_t seed, bool noisy) {
    const bool discharging = a.mode == Mode::Discharge;
    ChargeRig rig(b.mode == Mode::Fast ? std::optional<INT16U>{1} : std::nullopt);
    rig.board.analog().set_seed(seed);
    if (noisy) rig.board.analog().set_noise(sim::AnalogNoise{.sigma_volts = 0.002});
    const Spec specs[2] = {a, b};
    std::array<Outcome, 2> out{};
    for (int bay = 0; bay < 2; ++bay) {
        const Spec& s = specs[bay];
        rig.board.bay(bay).insert(sim::Cell{{.capacity_mAh = s.capacity_mAh,
                                             .state_of_charge = s.soc,
                                             .internal_resistance_ohm = s.internal_ohm,
                                             .contact_resistance_ohm = s.contact_ohm,
                                             .temperature_c = s.temperature_c}});
        out[bay] = Outcome{};
        out[bay].end = kNoEnd;
    }
    auto done = [&](int bay) {
        const std::string n = " Battery " + std::to_string(bay);
        if (discharging)
            return rig.logged(n + " discharge over by vol ...\r\n") ||
                   rig.logged(n + " current abnormal ,stop discharge ...\r\n") ||
                   rig.logged(n + " voltage abnormal ,stop discharge ...\r\n");
        return rig.logged(n + " charge full ,wait take off ...\r\n") ||
               rig.logged(n + " refuse charge,wait take off ...\r\n");
    };
    int v_run[2] = {0, 0}, i_run[2] = {0, 0};
    std::size_t bytes_seen = 0;  // the log is read again only when it grew
    int last_steps[2] = {0, 0};  // a check ran when the count went back to 0
    const double start_mAh[2] = {rig.board.bay(0).charge_passed_mAh(),
                                 rig.board.bay(1).charge_passed_mAh()};
    const Duration start = rig.board.now();
    Duration ended[2] = {Duration::max(), Duration::max()};
    const Duration limit = 30h;
    while (rig.board.now() - start < limit &&
           (ended[0] == Duration::max() || ended[1] == Duration::max())) {
        discharging ? rig.discharge_pass() : rig.charge_pass();
        if (rig.board.fault()) {
            out[0].end = out[1].end = kFault;
            return out;
        }
        for (int bay = 0; bay < 2; ++bay) {
            if (ended[bay] != Duration::max()) continue;
            const bool regulating =
                discharging ? status[bay == 0 ? 9 : 29] == 2 : status[bay == 0 ? 7 : 27] == 3;
            const LOOP_WATCH& w = bay == 0 ? loopWatch1 : loopWatch2;
            Outcome& o = out[bay];
            if (regulating) {
                const std::uint32_t duty =
                    discharging ? rig.discharge_duty(bay) : rig.charge_duty(bay);
                if (duty != 900) o.top_duty = std::max<int>(o.top_duty, static_cast<int>(duty));
                const bool checked = w.steps == 0 && last_steps[bay] != 0;
                last_steps[bay] = w.steps;
                if (checked && w.lost == 0) {
                    o.min_rise_mV = std::min<int>(o.min_rise_mV, w.rise_mV);
                    o.min_answer_mA = std::min<int>(o.min_answer_mA, w.answer_mA);
                }
                v_run[bay] = w.voltage_misses;
                i_run[bay] = w.current_misses;
                o.most_v_misses = std::max(o.most_v_misses, v_run[bay]);
                o.most_i_misses = std::max(o.most_i_misses, i_run[bay]);
            }
        }
        if (rig.board.usart1().bytes().size() != bytes_seen) {
            bytes_seen = rig.board.usart1().bytes().size();
            for (int bay = 0; bay < 2; ++bay)
                if (ended[bay] == Duration::max() && done(bay)) ended[bay] = rig.board.now();
        }
    }
    for (int bay = 0; bay < 2; ++bay) {
        Outcome& o = out[bay];
        const Spec& s = specs[bay];
        const std::string n = bay == 0 ? " Battery 0" : "Battery 1";
        const std::string sp = " Battery " + std::to_string(bay);
        o.hours =
            sim::seconds((ended[bay] == Duration::max() ? rig.board.now() : ended[bay]) - start) /
            3600;
        o.put_in_mAh = rig.board.bay(bay).charge_passed_mAh() - start_mAh[bay];
        o.final_soc = rig.board.bay(bay).cell() ? rig.board.bay(bay).cell()->state_of_charge() : 0;
        o.resistance = discharging ? 0 : status[bay == 0 ? 6 : 26];
        if (rig.logged(sp + (discharging ? " current abnormal ,stop discharge ...\r\n"
                                         : " current abnormal ,stop charge ...\r\n")))
            o.end = kLostCurrent;
        else if (rig.logged(sp + (discharging ? " voltage abnormal ,stop discharge ...\r\n"
                                              : " voltage abnormal ,stop charge ...\r\n")))
            o.end = kLostVoltage;
        else if (discharging && rig.logged(sp + " discharge over by vol ...\r\n"))
            o.end = kByVoltage;
        else if (!discharging && rig.logged(sp + " refuse charge,wait take off ...\r\n"))
            o.end = s.internal_ohm + s.contact_ohm < 0.095 ? kFalseRefusal : kRefused;
        else if (!discharging && (rig.logged(n + " chargeing over by vol ...\r\n") ||
                                  rig.logged("Battery 1 charge over by voltage ...\r\n") ||
                                  (s.mode == Mode::Fast &&
                                   rig.logged(" Battery 1 charge full ,wait take off ...\r\n") &&
                                   !rig.logged(n + " chargeing over by time ...\r\n"))))
            o.end = kByVoltage;
        else if (!discharging && rig.logged(n + " chargeing over by time ...\r\n"))
            o.end = kByTime;
        if (s.mode == Mode::Fast) {
            // What the fast charge's limit counts: the precharge at a quarter.
            o.fast_charged_h = (o.put_in_mAh) / 720.0;
        }
    }
    return out;
}

// A uniform draw in [lo, hi) from 53 bits of the generator, the same on every
// platform (the standard distributions are not).
double draw(std::mt19937_64& g, double lo, double hi) {
    return lo + (hi - lo) * static_cast<double>(g() >> 11) * 0x1.0p-53;
}

std::vector<std::pair<Spec, Spec>> population(std::uint64_t seed, int pairs) {
    std::mt19937_64 g(seed);
    std::vector<std::pair<Spec, Spec>> out;
    auto cell = [&](Mode m) {
        Spec s{m, 0, 0, 0, 0, 0};
        s.capacity_mAh = 300 * std::pow(10.0, draw(g, 0, 1));    // 300 to 3000, log-uniform
        s.internal_ohm = 0.010 * std::pow(25.0, draw(g, 0, 1));  // 10 to 250 mOhm, log-uniform
        s.contact_ohm = draw(g, 0, 0.020);
        s.soc = draw(g, 0, 1);
        s.temperature_c = draw(g, 0, 45);
        return s;
    };
    for (int i = 0; i < pairs; ++i) {
        switch (i % 3) {
            case 0: out.push_back({cell(Mode::Normal), cell(Mode::Normal)}); break;
            case 1: out.push_back({cell(Mode::Normal), cell(Mode::Fast)}); break;
            default: out.push_back({cell(Mode::Discharge), cell(Mode::Discharge)}); break;
        }
    }
    // Every mode gets cells from empty and of the largest size too.
    out[0].first.soc = 0;
    out[0].first.capacity_mAh = 3000;
    out[1].second.soc = 0;
    out[1].second.capacity_mAh = 3000;
    out[1].second.internal_ohm = 0.080;
    out[2].first.soc = 1;
    out[2].first.capacity_mAh = 3000;
    return out;
}

TEST(HealthyPopulation, NoRuleTripsAndEveryCellEnds) {
    constexpr std::uint64_t kSeed = 20261220;
    constexpr int kPairs = 50;
    const char* jobs_env = std::getenv("POPULATION_JOBS");
    const int jobs = jobs_env ? std::max(1, std::atoi(jobs_env)) : 2;
    auto pairs = population(kSeed, kPairs);
    if (const char* only = std::getenv("POPULATION_ONLY")) {  // one pair, to look at it
        const auto one = pairs.at(static_cast<std::size_t>(std::atoi(only)));
        pairs = {one};
    }

    std::vector<std::array<Outcome, 2>> results(pairs.size());
    struct Child {
        pid_t pid;
        int fd;
        std::size_t index;
    };
    std::vector<Child> running;
    std::size_t next = 0;
    auto reap = [&](const Child& c, int status) {
        std::array<Outcome, 2> o{};
        const ssize_t n = read(c.fd, &o, sizeof o);
        close(c.fd);
        if (n != static_cast<ssize_t>(sizeof o) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            o[0].end = o[1].end = kFault;
        }
        results[c.index] = o;
    };
    while (next < pairs.size() || !running.empty()) {
        while (next < pairs.size() && static_cast<int>(running.size()) < jobs) {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(fds[0]);
                // A fifth of the boards with 2 mV of noise on every input (noise makes a
                // run five times as slow).
                const auto o =
                    run_pair(pairs[next].first, pairs[next].second, kSeed + next, next % 5 == 4);
                const ssize_t w = write(fds[1], &o, sizeof o);
                _exit(w == static_cast<ssize_t>(sizeof o) ? 0 : 1);
            }
            close(fds[1]);
            running.push_back({pid, fds[0], next++});
        }
        // Whichever ends first: the results land by index whatever the order.
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        const auto it = std::find_if(running.begin(), running.end(),
                                     [&](const Child& c) { return c.pid == pid; });
        ASSERT_NE(it, running.end());
        reap(*it, status);
        running.erase(it);
    }

    std::map<std::string, std::map<std::string, int>> ends;
    int worst_ceiling_margin[3] = {1 << 30, 1 << 30, 1 << 30}, top[3] = {0, 0, 0};
    int min_rise = 1 << 30, min_answer = 1 << 30, v_miss = 0, i_miss = 0;
    double fast_most_h = 0, normal_time_soc_min = 2;
    int cells = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        for (int bay = 0; bay < 2; ++bay) {
            const Spec& s = bay == 0 ? pairs[i].first : pairs[i].second;
            const Outcome& o = results[i][bay];
            ++cells;
            const int m = static_cast<int>(s.mode);
            ends[std::string(mode_name(s.mode)) + ", bay " + std::to_string(bay)][kEnds[o.end]]++;
            const bool ok = o.end == kByVoltage || o.end == kByTime || o.end == kRefused;
            EXPECT_TRUE(ok) << "pair " << i << " bay " << bay << " (" << mode_name(s.mode) << ", "
                            << s.capacity_mAh << " mAh, " << s.internal_ohm * 1000 << "+"
                            << s.contact_ohm * 1000 << " mOhm, soc " << s.soc << ", "
                            << s.temperature_c << " C): " << kEnds[o.end] << " after " << o.hours
                            << " h";
            if (s.mode == Mode::Discharge) {
                EXPECT_EQ(o.end, kByVoltage) << "pair " << i << " bay " << bay;
            }
            if (o.end == kRefused || o.end == kFault) continue;
            top[m] = std::max(top[m], o.top_duty);
            worst_ceiling_margin[m] =
                std::min(worst_ceiling_margin[m], ceiling_of(s.mode) - o.top_duty);
            if (o.min_rise_mV < (1 << 30)) min_rise = std::min(min_rise, o.min_rise_mV);
            if (o.min_answer_mA < (1 << 30)) min_answer = std::min(min_answer, o.min_answer_mA);
            v_miss = std::max(v_miss, o.most_v_misses);
            i_miss = std::max(i_miss, o.most_i_misses);
            if (s.mode == Mode::Fast) {
                fast_most_h = std::max(fast_most_h, o.fast_charged_h);
                // Every healthy fast charge ends by voltage.
                EXPECT_EQ(o.end, kByVoltage)
                    << "pair " << i << ": fast charge of " << s.capacity_mAh << " mAh";
            }
            if (s.mode == Mode::Normal && o.end == kByTime)
                normal_time_soc_min = std::min(normal_time_soc_min, o.final_soc);
            EXPECT_LT(o.top_duty, ceiling_of(s.mode)) << "pair " << i << " bay " << bay;
        }
    }
    std::printf("healthy population: %d cells (seed %" PRIu64 "), %d pairs, %d at a time\n", cells,
                kSeed, kPairs, jobs);
    for (const auto& [mode, counts] : ends) {
        std::printf("  %-22s", mode.c_str());
        for (const auto& [end, n] : counts) std::printf("  %s %d", end.c_str(), n);
        std::printf("\n");
    }
    for (int m = 0; m < 3; ++m)
        std::printf("  %-14s highest regulated duty %d of its ceiling %d (margin %d)\n",
                    mode_name(static_cast<Mode>(m)), top[m], ceiling_of(static_cast<Mode>(m)),
                    worst_ceiling_margin[m]);
    std::printf(
        "  checks of the senses: smallest voltage rise %d mV (a miss is 0 or less), smallest "
        "current answer %d mA (a miss is under 200), most misses in a row: voltage %d of 3, "
        "current %d of 2\n",
        min_rise, min_answer, v_miss, i_miss);
    std::printf("  fast charge: most charge put in %.2f h at 720 mA of the 6 h limit\n",
                fast_most_h);
    if (normal_time_soc_min <= 1)
        std::printf("  normal charges ended by the 16 h limit: the emptiest left at %.0f %%\n",
                    normal_time_soc_min * 100);
    std::fflush(stdout);
    EXPECT_GT(min_rise, 0);
    EXPECT_GE(min_answer, 200);
    EXPECT_LT(v_miss, 3);
    EXPECT_LT(i_miss, 2);
}

}  // namespace
