// The soak in brief: start-up seven minutes before the tick counter wraps, one
// fast charge whose 10-minute mark falls across the wrap, a SysDelay across it,
// a cycle of charges and discharges after it, and the keys at the end. The
// weeks-long soak is the benchmark scenario "soak" (bench/soak.cpp).
#include "soak.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(Soak, AcrossTheTickCounterWrap) {
    const soak::Report report = soak::run({.length = 30min,
                                           .wrap_after = 7min,
                                           .time_limit_across_wrap = false,
                                           .capacity_scale = 0.1});
    ASSERT_TRUE(report.ok()) << *report.failure;
    EXPECT_GT(report.wrap_at, 7min);
    EXPECT_LT(report.wrap_at, 7min + 1s);
    EXPECT_GE(report.delay_across_wrap, soak::kTick * 39);
    EXPECT_LE(report.delay_across_wrap, soak::kTick * 40 + 10us);
    EXPECT_GE(report.fast_mark_after, soak::kTick * 1'200'001);
    EXPECT_GE(report.cycles, 1);
    EXPECT_GT(report.probes, 50);
}

}  // namespace
