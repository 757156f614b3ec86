// What the pages are drawn from: the run's frames and plot points, kept within
// bounds on a long run, and the JSON and base64 they travel in.
#include "simtool/history.h"

#include <gtest/gtest.h>

#include "simtool/cellkeeper_image.h"
#include "simtool/report.h"
#include "simtool/runner.h"
#include "simtool/scenario.h"

namespace {

simtool::Scenario two_seconds() {
    return simtool::parse_scenario(R"(
[bay0.cell]
capacity_mAh = 600
[[event]]
at = "1.5 s"
key = "ENTER"
[[event]]
at = "2 s"
end = true
)",
                                   "two.toml");
}

TEST(RunHistory, ThinsItsPointsEvenlyOverTheWholeRun) {
    const auto image = simtool::cellkeeper_profile();
    simtool::Runner runner(two_seconds(), image);
    // 2 s of 45 ms samples are some 45 points: a limit of 16 thins them twice.
    simtool::RunHistory thinned(runner, 16);
    simtool::RunHistory whole(runner);
    runner.run_to_end();
    const auto& all = whole.points();
    const auto& kept = thinned.points();
    EXPECT_EQ(whole.thinned(), 0u);
    EXPECT_EQ(thinned.thinned(), 2u);
    ASSERT_GE(all.size(), 40u);
    // Every fourth sample, from the first on.
    ASSERT_EQ(kept.size(), (all.size() + 3) / 4);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i].t, all[4 * i].t) << i;
        EXPECT_EQ(kept[i].volts[0], all[4 * i].volts[0]) << i;
    }
    EXPECT_TRUE(kept.back().occupied[0]);
    EXPECT_FALSE(kept.back().occupied[1]);
}

TEST(RunHistory, KeepsEachDistinctFrameOnceAndTheirOrder) {
    const auto image = simtool::cellkeeper_profile();
    simtool::Runner runner(two_seconds(), image);
    simtool::RunHistory history(runner);
    runner.run_to_end();
    history.finish();
    const auto& frames = history.frames();
    ASSERT_GE(frames.size(), 2u);
    for (std::size_t i = 1; i < frames.size(); ++i) {
        EXPECT_GT(frames[i].t, frames[i - 1].t);
        EXPECT_NE(frames[i].picture, frames[i - 1].picture) << "a repeated frame at " << i;
    }
    EXPECT_LE(history.pictures().size(), frames.size());
    // The last frame is the display as it stands.
    EXPECT_EQ(history.pictures()[frames.back().picture], simtool::display_bits(runner));
    EXPECT_EQ(history.events().size(), 2u);
}

TEST(PageData, Base64) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {std::string_view("\xff\x00\x80", 3), "/wCA"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(simtool::base64(in), out) << in;
}

TEST(PageData, JsonStringsStayValidInsideAScriptElement) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain", "\"plain\""},
        {"a \"quote\" and \\", "\"a \\\"quote\\\" and \\\\\""},
        {"</script><!--", "\"\\u003c/script>\\u003c!--\""},
        {"line\nend\r\x01", "\"line\\nend\\u000d\\u0001\""},
        {"充电 ok", "\"充电 ok\""},
        // A stray byte, a sequence cut short at the end.
        {"a\xff"
         "b",
         "\"a\\ufffdb\""},
        {"\xe5\x85", "\"\\ufffd\\ufffd\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(simtool::json_string(in), out) << in;
}

TEST(PageData, PlotPointsThinnedToTheLimitEndOnTheLatest) {
    std::vector<simtool::PlotPoint> points;
    for (int i = 0; i < 10; ++i) points.push_back({i * 1.0, {1.5f, 0}, {100, 0}, {true, false}});
    EXPECT_EQ(simtool::plot_json(points, 8, 10, 0),
              "[[8.000000,1.5000,100.0,null,null],[9.000000,1.5000,100.0,null,null]]");
    const std::string thinned = simtool::plot_json(points, 0, 10, 3);
    // Every fourth point, and the last in place of the one it would have been.
    EXPECT_EQ(thinned.find("[0.000000"), 1u);
    EXPECT_NE(thinned.find("[4.000000"), std::string::npos);
    EXPECT_NE(thinned.find("[9.000000"), std::string::npos);
    EXPECT_EQ(thinned.find("[1.000000"), std::string::npos);
    EXPECT_EQ(simtool::plot_json(points, 10, 10, 3), "[]");
}

}  // namespace
