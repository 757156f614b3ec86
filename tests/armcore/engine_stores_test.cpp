// The ARM core's own store path into RAM (engine_stores.h): a store into RAM that
// holds code still reaches the engine, which drops its translation, on the fast
// path as on the engine's own; and any engine build but the known one is served
// by the engine's own path, saying why.
#include "engine_stores.h"

#include <gtest/gtest.h>

#include <string>

#include "board.h"

namespace {

using namespace std::chrono_literals;
namespace stores = sim::engine_stores;

constexpr const char* kKnownBuildId = "f439d3d09a3fefbcc7d4014bd3f67c12d55957e6";

class RamCode : public testing::TestWithParam<stores::Path> {
protected:
    void TearDown() override { stores::force_plain(false); }
};

// The probe writes "movs r0, #11; bx lr" into RAM and runs it, then rewrites the
// immediate with a halfword store (42), a byte store (7) and a word store (5),
// running it after each.
TEST_P(RamCode, EveryRewriteOfCodeInRamIsWhatRunsNext) {
    stores::force_plain(GetParam() == stores::Path::Plain);
    sim::Board board(
        sim::BoardOptions{.image = std::string(ARM_BUILD_DIR) + "/ram_code_probe.elf"});
    board.run_for(10ms);
    ASSERT_FALSE(board.fault()) << *board.fault();
    const sim::ArmCore* core = board.arm_core();
    const auto symbol = core->image().symbol("probe_result");
    ASSERT_TRUE(symbol);
    std::uint32_t result = 0;
    ASSERT_TRUE(core->read_memory(symbol->address, &result, sizeof result));
    EXPECT_EQ(result, 11u | 42u << 8 | 7u << 16 | 5u << 24)
        << (stores::fast_path_active() ? "fast path" : "engine's path");
}

INSTANTIATE_TEST_SUITE_P(StorePath, RamCode,
                         testing::Values(stores::Path::Fast, stores::Path::Plain),
                         [](const testing::TestParamInfo<stores::Path>& p) {
                             return p.param == stores::Path::Fast ? "Fast" : "EnginesOwn";
                         });

struct BuildCase {
    const char* name;
    stores::EngineBuild build;
    stores::Path path;
    const char* says;  // part of the message; empty for none
};

class EngineBuilds : public testing::TestWithParam<BuildCase> {};

TEST_P(EngineBuilds, OnlyTheKnownBuildTakesTheFastPath) {
    const BuildCase& c = GetParam();
    const stores::Verdict verdict = stores::judge(c.build);
    EXPECT_EQ(verdict.path, c.path);
    if (*c.says == '\0') {
        EXPECT_TRUE(verdict.message.empty()) << verdict.message;
    } else {
        EXPECT_NE(verdict.message.find(c.says), std::string::npos) << verdict.message;
        EXPECT_NE(verdict.message.find("engine's own path"), std::string::npos) << verdict.message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Judge, EngineBuilds,
    testing::Values(
        BuildCase{"Known", {kKnownBuildId, "2.0.1", true}, stores::Path::Fast, ""},
        BuildCase{"OtherBuild",
                  {"0123456789abcdef0123456789abcdef01234567", "2.0.1", true},
                  stores::Path::Plain,
                  "build id 0123456789abcdef0123456789abcdef01234567"},
        BuildCase{"NoBuildId", {"", "2.0.1", true}, stores::Path::Plain, "build id none"},
        BuildCase{
            "OtherVersion", {kKnownBuildId, "2.1.0", true}, stores::Path::Plain, "version 2.1.0"},
        BuildCase{"HelpersNotOurs",
                  {kKnownBuildId, "2.0.1", false},
                  stores::Path::Plain,
                  "store helpers are not this program's"}),
    [](const testing::TestParamInfo<BuildCase>& p) { return std::string(p.param.name); });

// The shipped image gives the same bytes at the same times, and the same pin
// changes, whether the core serves its stores and exception frames itself or
// the engine does.
TEST(StorePath, ChangesNothingTheBoardSees) {
    struct Seen {
        std::vector<sim::SerialByte> bytes;
        std::size_t pin_changes = 0;
        std::uint32_t soft_timer = 0;
        sim::ArmCore::Statistics statistics;
    };
    const auto run = [](bool plain) {
        stores::force_plain(plain);
        sim::Board board(
            sim::BoardOptions{.image = std::string(ARM_BUILD_DIR) + "/cellkeeper.elf"});
        board.run_for(3s);
        EXPECT_FALSE(board.fault()) << *board.fault();
        Seen seen{board.usart1().bytes(), board.pin_history().size(), 0,
                  board.arm_core()->statistics()};
        const auto symbol = board.arm_core()->image().symbol("SoftTimer");
        EXPECT_TRUE(symbol);
        if (symbol) board.arm_core()->read_memory(symbol->address, &seen.soft_timer, 4);
        stores::force_plain(false);
        return seen;
    };
    const Seen fast = run(false), plain = run(true);
    ASSERT_GT(fast.bytes.size(), 20u);
    ASSERT_EQ(fast.bytes.size(), plain.bytes.size());
    for (std::size_t i = 0; i < fast.bytes.size(); ++i) {
        EXPECT_EQ(fast.bytes[i].value, plain.bytes[i].value) << "byte " << i;
        EXPECT_EQ(fast.bytes[i].start, plain.bytes[i].start) << "byte " << i;
    }
    EXPECT_EQ(fast.pin_changes, plain.pin_changes);
    EXPECT_GT(fast.soft_timer, 5000u);  // 3 s of 500 us ticks, less the start-up
    EXPECT_EQ(fast.soft_timer, plain.soft_timer);
    // Only the known build enters the tick's handler from the wait's block hook
    // through the engine's own state; there it is nearly every tick, any other
    // build writes the PC through the API.
    EXPECT_EQ(plain.statistics.handlers_in_loop, 0u);
    if (stores::fast_path_active()) {
        EXPECT_GT(fast.statistics.handlers_in_loop, fast.statistics.exceptions * 9 / 10);
    } else {
        EXPECT_EQ(fast.statistics.handlers_in_loop, 0u);
    }
}

// This program puts the store helpers first, whatever the library's build.
TEST(ThisEngine, HasTheStoreHelpersInterposedAndAVersion) {
    const stores::EngineBuild build = stores::this_engine();
    EXPECT_TRUE(build.helpers_interposed);
    EXPECT_FALSE(build.version.empty());
    EXPECT_EQ(stores::judge(build).path == stores::Path::Fast, stores::fast_path_active());
}

}  // namespace
