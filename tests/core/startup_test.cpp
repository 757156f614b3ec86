// Bring-up as seen on the serial line and the pins: banner, lamp test, the
// fallback to the internal oscillator, and the merging of tick requests.
#include <gtest/gtest.h>

#include <algorithm>

#include "Logic.h"
#include "banner.h"
#include "board.h"
#include "netlist.h"

using namespace std::chrono_literals;
using sim::Duration;
using sim::Level;
using sim::PinId;
using sim::Port;
using testing_support::kBanner;

namespace {

bool banner_sent(const sim::Board& board) {
    return board.usart1().bytes().size() >= kBanner.size();
}

// Times at which a pin took a level, in order.
std::vector<Duration> edges(const sim::Board& board, PinId pin, Level level) {
    std::vector<Duration> times;
    for (const auto& e : board.pin_history())
        if (e.pin == pin && e.level == level) times.push_back(e.time);
    return times;
}

// Times of every level change of a pin after a moment.
std::vector<Duration> changes_after(const sim::Board& board, PinId pin, Duration after) {
    std::vector<Duration> times;
    for (const auto& e : board.pin_history())
        if (e.pin == pin && e.time > after) times.push_back(e.time);
    return times;
}

constexpr const auto& kLeds = sim::netlist::kLedPins;
const PinId kBacklight = sim::netlist::kLcd.backlight;

}  // namespace

TEST(Startup, BannerIsTheFirstThingOnTheLineByteForByte) {
    sim::Board board;
    ASSERT_TRUE(board.run_until([&] { return banner_sent(board); }, 2s))
        << board.fault().value_or("");
    board.run_for(100ms);
    const auto& bytes = board.usart1().bytes();
    // Nothing else follows while no charge function runs.
    EXPECT_EQ(board.usart1().text(), kBanner);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.front().value, '\r');
    // The bytes go out back to back, each ten bit times long at 115200 baud.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        EXPECT_NEAR(sim::seconds(bytes[i].end - bytes[i].start), 10.0 / 115200, 1e-7) << i;
        if (i > 0) {
            EXPECT_LT(bytes[i].start - bytes[i - 1].end, 5us) << i;
        }
    }
}

TEST(Startup, BannerWaitsForTheLampTestAndTheLcdPause) {
    sim::Board board;
    ASSERT_TRUE(board.run_until([&] { return banner_sent(board); }, 2s));
    const auto backlight_on = edges(board, kBacklight, Level::High);
    ASSERT_EQ(backlight_on.size(), 1u);
    // 500 ms of lamp test and 25 ms of LCD reset come before the first byte.
    EXPECT_GE(board.usart1().bytes().front().start - backlight_on.front(), 525ms - 1ms);
}

TEST(Startup, LampTestLightsAllFourLedsFor500ms) {
    sim::Board board;
    board.run_for(2s);
    ASSERT_FALSE(board.fault()) << *board.fault();
    const Duration lamp_start = edges(board, kBacklight, Level::High).at(0);
    for (const PinId led : kLeds) {
        SCOPED_TRACE(led.name());
        // Outputs from InitGpio on, with the latch at 0: lit (low) from then on.
        const auto low = edges(board, led, Level::Low);
        const auto high = edges(board, led, Level::High);
        ASSERT_EQ(low.size(), 1u);
        ASSERT_EQ(high.size(), 1u);
        EXPECT_LE(low[0], lamp_start);
        // SysDelay(1000) ends between 999 and 1000 ticks after the call.
        EXPECT_GE(high[0] - lamp_start, 499500us);
        EXPECT_LE(high[0] - lamp_start, 500us * 1000 + 50us);
        EXPECT_EQ(board.level(led), Level::High);
    }
    // The backlight starts low with the latch and, once on, stays on for good.
    const auto backlight_low = edges(board, kBacklight, Level::Low);
    ASSERT_EQ(backlight_low.size(), 1u);
    EXPECT_LT(backlight_low[0], lamp_start);
    EXPECT_EQ(board.level(kBacklight), Level::High);
}

TEST(Startup, WithoutTheCrystalEverythingRunsNineTimesSlower) {
    sim::Board board(sim::BoardOptions{.crystal_starts = false});
    ASSERT_TRUE(board.run_until([&] { return banner_sent(board); }, 10s))
        << board.fault().value_or("");
    EXPECT_EQ(board.usart1().text(), kBanner);
    // The divisor follows the 8 MHz clock: the line stays at 115200 baud within 1 %.
    EXPECT_NEAR(board.usart1().baud(), 115200.0, 1152.0);
    const auto& first = board.usart1().bytes().front();
    EXPECT_NEAR(sim::seconds(first.end - first.start) * 115200 / 10, 1.0, 0.01);
    // A tick of 36 001 cycles lasts 4.5 ms: the 500 ms lamp test takes 4.5 s.
    const Duration lamp =
        edges(board, kLeds[0], Level::High).at(0) - edges(board, kBacklight, Level::High).at(0);
    EXPECT_NEAR(sim::seconds(lamp), 4.5, 0.01);
}

TEST(Startup, RequestsRaisedDuringBringUpCollapseIntoOneLogicPass) {
    sim::Board board;
    ASSERT_TRUE(board.run_until([&] { return banner_sent(board); }, 2s));
    // A flashing red LED toggles on every LED pass: one pass per 20 Logic passes.
    Led0ChargeStat = RedFlash10HZ;
    const Duration main_loop_start = board.usart1().bytes().back().end;
    board.run_for(1s);
    const auto toggles = changes_after(board, kLeds[0], main_loop_start);
    ASSERT_GE(toggles.size(), 4u);
    // The 500 ms of bring-up produced one merged request, not a thousand queued
    // ones: the first LED pass comes in the first Logic pass, right after the
    // menu has drawn the whole start screen (about 37 ms of SPI), the next ones
    // every 100 ms. The long first pass ends with a request pending, served at
    // once as on the chip: the second pass starts inside a tick, so the first
    // interval may be up to one 500 us tick short.
    EXPECT_LT(toggles[0] - main_loop_start, 45ms);
    EXPECT_NEAR(sim::seconds(toggles[1] - toggles[0]), 0.100 - 0.00025, 0.00025 + 0.0006);
    for (std::size_t i = 2; i < toggles.size(); ++i)
        EXPECT_NEAR(sim::seconds(toggles[i] - toggles[i - 1]), 0.100, 0.0006) << i;
}

TEST(Startup, ALogicPassThatLasts30msYieldsOneFurtherCall) {
    sim::Board board;
    ASSERT_TRUE(board.run_until([&] { return banner_sent(board); }, 2s));
    Led0ChargeStat = RedFlash10HZ;
    board.run_for(300ms);
    // Stretch the next LED pass to 30 ms, as a long LCD redraw or log line would.
    bool stretched = false;
    Duration stalled_pass_end{};
    board.add_pin_listener([&](const sim::PinEvent& e) {
        if (stretched || !(e.pin == kLeds[0])) return;
        stretched = true;
        board.advance_to(board.now() + 30ms);
        stalled_pass_end = board.now();
    });
    board.run_for(400ms);
    ASSERT_TRUE(stretched);
    const auto after = changes_after(board, kLeds[0], stalled_pass_end);
    ASSERT_FALSE(after.empty());
    // The sixty ticks of the stall merge into one P500us call (phase 1 -> 2), so
    // the next Logic pass comes nine ticks later and the LED pass 19 passes after
    // that: 4.5 ms + 19 x 5 ms. Queued requests would have run six Logic passes at once.
    EXPECT_NEAR(sim::seconds(after.front() - stalled_pass_end), 0.0045 + 19 * 0.005, 0.0006);
}

// The crystal's start-up against the firmware's 20 ms wait for it (160 000
// cycles of SysTick at 8 MHz): a crystal that is ready in time gives 72 MHz, a
// slower one leaves the chip on its internal oscillator, and the host compile
// decides as the shipped image does. The host core may not jump past the
// SysTick wrap that ends the wait.
struct CrystalCase {
    const char* name;
    Duration startup;
    std::int64_t sysclk_hz;
    double banner_s;  // the banner's last byte
};

class CrystalStartUp : public testing::TestWithParam<CrystalCase> {};

TEST_P(CrystalStartUp, DecidesTheClockAsTheShippedImageDoes) {
    const CrystalCase& c = GetParam();
    sim::Board host(sim::BoardOptions{.crystal_startup = c.startup});
    sim::Board arm(sim::BoardOptions{.crystal_startup = c.startup,
                                     .image = std::string(ARM_BUILD_DIR) + "/cellkeeper.elf"});
    for (sim::Board* board : {&host, &arm}) {
        ASSERT_TRUE(board->run_until([&] { return banner_sent(*board); }, 10s))
            << board->fault().value_or("");
        EXPECT_EQ(board->rcc().sysclk_hz(), c.sysclk_hz);
        EXPECT_NEAR(sim::seconds(board->usart1().bytes().back().end), c.banner_s, 0.02);
    }
    // Within 0.2 % of each other: the chip's own work before the banner.
    const double host_banner = sim::seconds(host.usart1().bytes().back().end);
    const double arm_banner = sim::seconds(arm.usart1().bytes().back().end);
    EXPECT_NEAR(host_banner / arm_banner, 1.0, 0.002)
        << host_banner << " s against " << arm_banner << " s";
}

INSTANTIATE_TEST_SUITE_P(Crystals, CrystalStartUp,
                         testing::Values(CrystalCase{"Typical2ms", 2ms, 72'000'000, 0.567},
                                         CrystalCase{"Slow19ms", 19ms, 72'000'000, 0.567},
                                         CrystalCase{"Late21ms", 21ms, 8'000'000, 4.89},
                                         CrystalCase{"Late25ms", 25ms, 8'000'000, 4.89}),
                         [](const testing::TestParamInfo<CrystalCase>& p) {
                             return std::string(p.param.name);
                         });
