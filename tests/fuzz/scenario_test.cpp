// The fuzzer's input format: any bytes decode, the same bytes to the same
// scenario, and no scenario runs longer than its cap however its waits add up;
// each step becomes the simulator's own events.
#include "scenario.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "script.h"

namespace {

using namespace std::chrono_literals;

sim::Duration total_wait(const fuzz::Scenario& s) {
    sim::Duration total{0};
    for (const fuzz::Step& step : s.steps)
        if (const auto* w = std::get_if<fuzz::Wait>(&step)) total += w->duration;
    return total;
}

TEST(ScenarioFormat, HeaderAndOneStepOfEachKind) {
    const std::vector<std::uint8_t> bytes{
        9,    0x77,            // noise seed 9; crystal fails, near the wrap, fast charge
        0x10, 3,               // tap ENTER 60 ms
        0x51,                  // press UP
        0x02,                  // release
        0x73, 5,               // wait 6 x 10 min
        0x14, 10,   64, 0, 2,  // insert bay 1: 500 mAh, half full, shorted
        0x05,                  // remove bay 0
        0x46, 255,             // hold voltage0 at full scale
        0x47,                  // unhold voltage0
        0x88, 255,  66, 0,     // noise on every input
        0x59, 0,    9,         // pulse current1 to 0 V for 10 ms
        0x0A, 7,    9,         // goto entry 1, row 4
        0x0B,                  // nothing
    };
    const fuzz::Scenario s = fuzz::decode(bytes);
    EXPECT_TRUE(s.crystal_fails);
    EXPECT_TRUE(s.near_tick_wrap);
    EXPECT_TRUE(s.bay1_fast_charge);
    EXPECT_EQ(s.noise_seed, 9u);
    ASSERT_EQ(s.steps.size(), 11u);
    EXPECT_EQ(std::get<fuzz::Tap>(s.steps[0]).key, sim::Key::Enter);
    EXPECT_EQ(std::get<fuzz::Tap>(s.steps[0]).held, 60ms);
    EXPECT_EQ(std::get<fuzz::Press>(s.steps[1]).key, sim::Key::Up);
    EXPECT_EQ(std::get<fuzz::Wait>(s.steps[3]).duration, 60min);
    const auto& insert = std::get<fuzz::Insert>(s.steps[4]);
    EXPECT_EQ(insert.bay, 1);
    EXPECT_DOUBLE_EQ(insert.cell.capacity_mAh, 500);
    EXPECT_DOUBLE_EQ(insert.cell.state_of_charge, 0.5);
    EXPECT_DOUBLE_EQ(insert.cell.empty_voltage, 0.0);  // shorted
    EXPECT_EQ(std::get<fuzz::Remove>(s.steps[5]).bay, 0);
    EXPECT_EQ(std::get<fuzz::Hold>(s.steps[6]).input, sim::AnalogInput::Voltage0);
    EXPECT_EQ(sim::AnalogFrontEnd::code(std::get<fuzz::Hold>(s.steps[6]).volts), 4095);
    EXPECT_TRUE(std::get<fuzz::Noise>(s.steps[8]).every_input);
    EXPECT_EQ(std::get<fuzz::Noise>(s.steps[8]).noise.spike_every, 66);
    EXPECT_EQ(std::get<fuzz::Pulse>(s.steps[9]).width, 10ms);
    EXPECT_EQ(std::get<fuzz::Goto>(s.steps[10]).main_entry, 1);
    EXPECT_EQ(std::get<fuzz::Goto>(s.steps[10]).row, 4);
}

TEST(ScenarioFormat, OptionsNeedBothOfTheirBits) {
    for (std::uint8_t options : {0x01, 0x10, 0x02, 0x20, 0x04, 0x40}) {
        const fuzz::Scenario s = fuzz::decode(std::vector<std::uint8_t>{0, options});
        EXPECT_FALSE(s.crystal_fails || s.near_tick_wrap || s.bay1_fast_charge) << int{options};
    }
}

TEST(ScenarioFormat, WaitsStopAtTheScenarioCap) {
    std::vector<std::uint8_t> bytes{0, 0};
    for (int i = 0; i < 40; ++i) bytes.insert(bytes.end(), {0x73, 255});  // 40 waits of 2560 min
    const fuzz::Scenario s = fuzz::decode(bytes);
    EXPECT_EQ(total_wait(s), fuzz::kMaxScenarioTime);
}

TEST(ScenarioFormat, AnyBytesDecodeTheSameWayTwiceWithinTheCaps) {
    std::mt19937 random(7);
    for (int n = 0; n < 300; ++n) {
        std::vector<std::uint8_t> bytes(random() % 2048);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        const fuzz::Scenario a = fuzz::decode(bytes), b = fuzz::decode(bytes);
        EXPECT_EQ(fuzz::describe(a), fuzz::describe(b));
        EXPECT_LE(a.steps.size(), fuzz::kMaxSteps);
        EXPECT_LE(total_wait(a), fuzz::kMaxScenarioTime);
    }
}

}  // namespace

namespace {

using simtool::ActionKind;
using simtool::TriggerKind;

// What one step of the byte format becomes in the simulator's vocabulary: the
// events after the start-up wait and before the end, each as its trigger and action.
struct StepCase {
    const char* name;
    std::vector<std::uint8_t> step;
    std::vector<std::pair<TriggerKind, ActionKind>> events;
};

class Script : public testing::TestWithParam<StepCase> {};

TEST_P(Script, EachStepBecomesTheEventsThatDoIt) {
    const StepCase& c = GetParam();
    std::vector<std::uint8_t> bytes{0, 0};
    bytes.insert(bytes.end(), c.step.begin(), c.step.end());
    const simtool::Scenario s = fuzz::script(fuzz::decode(bytes));
    ASSERT_GE(s.events.size(), 1u);
    // The first event waits for the start-up's two scans; the last ends the run.
    EXPECT_EQ(s.events.front().trigger.kind, TriggerKind::Scans);
    EXPECT_EQ(s.events.front().trigger.scans, 2);
    EXPECT_EQ(s.events.back().action.kind, ActionKind::End);
    std::vector<std::pair<TriggerKind, ActionKind>> got;
    for (const auto& e : s.events) got.emplace_back(e.trigger.kind, e.action.kind);
    got.pop_back();
    got.front().first = TriggerKind::After;  // the start-up wait, checked above
    EXPECT_EQ(got, c.events);
}

constexpr auto kAfter = TriggerKind::After;
constexpr auto kScans = TriggerKind::Scans;

INSTANTIATE_TEST_SUITE_P(
    ScenarioFormat, Script,
    testing::Values(
        StepCase{"Tap", {0x10, 3}, {{kAfter, ActionKind::Press}, {kAfter, ActionKind::Release}}},
        StepCase{"Wait", {0x33, 1}, {{kAfter, ActionKind::Note}}},
        StepCase{"InsertTwiceReplaces",
                 {0x04, 1, 2, 3, 0, 0x04, 1, 2, 3, 0},
                 {{kAfter, ActionKind::Insert},
                  {kAfter, ActionKind::Remove},
                  {kAfter, ActionKind::Insert}}},
        StepCase{"RemoveOfAnEmptyBayDoesNothing", {0x05}, {{kAfter, ActionKind::Note}}},
        StepCase{"Pulse",
                 {0x49, 128, 9},
                 {{kAfter, ActionKind::SetVoltage}, {kAfter, ActionKind::ReleaseVoltage}}},
        StepCase{"Noise", {0x88, 10, 0, 0}, {{kAfter, ActionKind::Noise}}},
        StepCase{"GotoTapsEachKeyByScans",
                 {0x0A, 0, 0},
                 [] {
                     // ESC x 3, ENTER, ENTER, ENTER: press, then release two scans on,
                     // the next press (or the end) one scan after that.
                     std::vector<std::pair<TriggerKind, ActionKind>> e{{kAfter, ActionKind::Press}};
                     for (int i = 0; i < 6; ++i) {
                         e.emplace_back(kScans, ActionKind::Release);
                         if (i < 5) e.emplace_back(kScans, ActionKind::Press);
                     }
                     return e;
                 }()}),
    [](const testing::TestParamInfo<StepCase>& param_info) {
        return std::string(param_info.param.name);
    });

TEST(Script, HeaderOptionsBecomeTheBoardSetup) {
    const simtool::Scenario s = fuzz::script(fuzz::decode(std::vector<std::uint8_t>{9, 0x77}));
    EXPECT_FALSE(s.board.crystal_starts);
    EXPECT_EQ(s.board.bay1_charge_method, 1);
    EXPECT_EQ(s.board.tick_counter_wraps_in, 1min);
    ASSERT_TRUE(s.board.noise);
    EXPECT_EQ(s.board.noise->seed, 0x5eed0000u + 9);
    EXPECT_EQ(s.board.noise->sigma_volts, 0);
    // Nine times slower on the internal oscillator: so is the start-up's bound.
    EXPECT_EQ(s.events.front().trigger.within, 18s);
}

}  // namespace
