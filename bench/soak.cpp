// The soak: 25 days and a half of the charger worked through its panel, cells
// charged, discharged and swapped all along, across the wrap of the tick counter
// at 2^32 ticks, with the fuzzer's invariants watched throughout (tests/soak).
#include "soak.h"

#include <cstdio>
#include <cstdlib>

#include "scenario.h"

namespace {

using namespace std::chrono_literals;

const bench::Register soak_scenario{
    "soak",
    [] {
        const soak::Report r = soak::run({.length = 24h * 25 + 12h, .wrap_after = 24h * 12 + 12h});
        if (!r.ok()) {
            std::fprintf(stderr, "soak: %s\n", r.failure->c_str());
            std::exit(1);
        }
        std::fprintf(stderr,
                     "soak: %d cycles, %d charges and %d discharges ended, %d probes of 20 ticks, "
                     "wrap at %s, "
                     "SysDelay(40) across it %s, fast-charge mark after %s, time limit after %s\n",
                     r.cycles, r.charges_ended, r.discharges_ended, r.probes,
                     sim::format_time(r.wrap_at).c_str(),
                     sim::format_time(r.delay_across_wrap).c_str(),
                     sim::format_time(r.fast_mark_after).c_str(),
                     sim::format_time(r.time_limit_after).c_str());
        return r.covered;
    },
    true};

}  // namespace
