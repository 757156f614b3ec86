// A reset of the chip while both bays charge, on either core: the watchdog's, the
// image's own (SYSRESETREQ), the reset pin's, and the supply going away for two
// seconds. Every output goes off at the reset and the LEDs go dark; RCC_CSR says
// which reset it was; the image starts again with its banner and the run goes
// on, the invariants of the fuzzer's watch holding through it; the cells, still
// in their bays, charge again only once the operator opens the charge again and
// the image has found them anew.
#include <gtest/gtest.h>

#include <filesystem>

#include "arm_core.h"
#include "netlist.h"
#include "panel_rig.h"
#include "stm32f10x.h"

namespace panel_test {
namespace {

constexpr std::uint32_t kCsr = 0x40021024;  // RCC_CSR
constexpr std::uint32_t kPinrstf = 1u << 26, kPorrstf = 1u << 27, kSftrstf = 1u << 28,
                        kIwdgrstf = 1u << 29, kRmvf = 1u << 24, kResetFlags = 0xFCu << 24;
// A word of RAM beyond everything the image uses (its linker script keeps it to
// the first 8 KB): what a reset keeps and a power cycle loses.
constexpr std::uint32_t kSpareRam = 0x20004000;
constexpr std::uint32_t kMarker = 0xC0FFEE42;

struct ResetCase {
    const char* name;
    void (*reset)(sim::Board& board);
    sim::ResetSource source;
    std::uint32_t flags;  // RCC_CSR's reset flags after it
    bool ram_kept;
    Duration dark;  // how long the chip stays unpowered
};

const ResetCase kResets[] = {
    // The watchdog's window cut to one count from outside: it expires before the
    // image's next reload.
    {"Watchdog",
     [](sim::Board& b) {
         ASSERT_TRUE(b.debugger_write(0x40003000, 0x5555));  // IWDG_KR: PR and RLR open
         ASSERT_TRUE(b.debugger_write(0x40003008, 0));       // IWDG_RLR
     },
     sim::ResetSource::Watchdog, kIwdgrstf | kPinrstf, true, Duration{0}},
    {"SystemResetRequest",
     [](sim::Board& b) { ASSERT_TRUE(b.debugger_write(0xE000ED0C, 0x05FA0004)); },  // AIRCR
     sim::ResetSource::Software, kSftrstf | kPinrstf, true, Duration{0}},
    {"ResetPin", [](sim::Board& b) { b.reset(); }, sim::ResetSource::Pin, kPinrstf, true,
     Duration{0}},
    {"PowerCycle", [](sim::Board& b) { b.power_cycle(2s); }, sim::ResetSource::PowerOn,
     kPorrstf | kPinrstf, false, 2s},
};

struct Param {
    ResetCase reset;
    bool shipped;
};
void PrintTo(const Param& p, std::ostream* os) {
    *os << p.reset.name << (p.shipped ? " shipped" : " host");
}

class ResetMidCharge : public ::testing::TestWithParam<Param> {};

std::string image_for(bool shipped) {
    return shipped ? std::string(ARM_BUILD_DIR) + "/cellkeeper.elf" : std::string();
}

// A pin's level at t, from the board's record.
sim::Level level_at(const sim::Board& board, sim::PinId pin, Duration t) {
    sim::Level level = sim::Level::Z;
    for (const sim::PinEvent& e : board.pin_history())
        if (e.pin == pin && e.time <= t) level = e.level;
    return level;
}

// At the instant of the reset: no stage driven, no output pin high, no LED lit
// (the image starts again at once, and lights them itself).
void expect_everything_off_at(const sim::Board& board, Duration t) {
    for (const sim::netlist::PwmOutput& out : sim::netlist::kPwmOutputs) {
        const auto& duty = board.pwm_timer(out.timer).duty_history(out.channel);
        const auto in_effect =
            std::find_if(duty.rbegin(), duty.rend(), [&](const auto& e) { return e.time <= t; });
        ASSERT_NE(in_effect, duty.rend());
        EXPECT_EQ(in_effect->duty, 0.0) << out.pin.name();
        EXPECT_NE(level_at(board, out.pin, t), sim::Level::High) << out.pin.name();
    }
    for (const sim::PinId& led : sim::netlist::kLedPins)
        EXPECT_NE(level_at(board, led, t), sim::Level::Low) << led.name();
}

// The colours a bay's LED showed at some moment of [from, to] (a charging LED blinks).
rig::Led lit_during(const sim::Board& board, int bay, Duration from, Duration to) {
    rig::Led shown;
    const sim::netlist::BayWiring& wiring = sim::netlist::kBays[static_cast<std::size_t>(bay)];
    shown.red = level_at(board, wiring.red_led, from) == sim::Level::Low;
    shown.green = level_at(board, wiring.green_led, from) == sim::Level::Low;
    for (const sim::PinEvent& e : board.pin_history()) {
        if (e.time < from || e.time > to || e.level != sim::Level::Low) continue;
        shown.red = shown.red || e.pin == wiring.red_led;
        shown.green = shown.green || e.pin == wiring.green_led;
    }
    return shown;
}

TEST_P(ResetMidCharge, SwitchesEverythingOffAndTheImageStartsAgainWithoutCharging) {
    const ResetCase& c = GetParam().reset;
    const std::string image = image_for(GetParam().shipped);
    if (GetParam().shipped) {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "the sanitizers only slow the emulated core, which they do not see into";
#endif
        if (!std::filesystem::exists(image)) GTEST_SKIP() << "no ARM build: " << image;
    }
    PanelRig rig(sim::BoardOptions{.image = image});
    sim::Board& board = rig.board;
    const auto start_screen = rig.screen();
    // The power-on reset's flags, cleared as a careful image would.
    EXPECT_EQ(*board.debugger_read(kCsr) & kResetFlags, kPorrstf | kPinrstf);
    ASSERT_TRUE(board.debugger_write(kCsr, kRmvf));
    EXPECT_EQ(*board.debugger_read(kCsr) & kResetFlags, 0u);
    if (sim::ArmCore* core = board.arm_core()) {
        ASSERT_TRUE(core->write_memory(kSpareRam, &kMarker, 4));
    }

    board.bay(0).insert(cell(0.3));
    board.bay(1).insert(cell(0.3));
    rig.open(kStandardCharge);
    ASSERT_TRUE(rig.run(30s)) << *rig.watch.failure();
    for (int bay = 0; bay < 2; ++bay)
        ASSERT_NEAR(board.bay(bay).current_mA(), 180.0, 10.0) << "bay " << bay;
    const std::array<rig::Led, 2> charging{lit_during(board, 0, board.now() - 2s, board.now()),
                                           lit_during(board, 1, board.now() - 2s, board.now())};
    ASSERT_TRUE(charging[0].red || charging[0].green);
    const std::size_t lines_before = rig.lines().size();
    const std::size_t bytes_before = board.usart1().bytes().size();

    const Duration asked = board.now();
    c.reset(board);
    ASSERT_TRUE(rig.run_until([&] { return !board.resets().empty() || !board.powered(); }, 60ms))
        << rig.watch.failure().value_or("");
    // The supply goes at once; the watchdog's count of one is loaded by the image's
    // next reload, at the end of its 45 ms pass, and expires 100 us later.
    const Duration reset_at = board.powered() ? board.resets().front().time : asked;
    EXPECT_LT(reset_at - asked, 50ms);
    expect_everything_off_at(board, reset_at);

    // Through the dark time and the image's start: nothing drives the bays.
    if (c.dark > Duration{0}) {
        ASSERT_TRUE(rig.run(c.dark - 1ms)) << *rig.watch.failure();
        EXPECT_FALSE(board.powered());
        expect_everything_off_at(board, board.now());
        for (const std::string& line : rig.screen())
            EXPECT_EQ(line.find_first_not_of(' '), std::string::npos)
                << "the LCD lost its memory with the supply";
    }
    ASSERT_TRUE(rig.run(3s)) << *rig.watch.failure();
    ASSERT_FALSE(board.fault()) << *board.fault();
    ASSERT_EQ(board.resets().size(), 1u);
    EXPECT_EQ(board.resets().back().time, reset_at + c.dark);
    EXPECT_EQ(board.resets().back().source, c.source);
    EXPECT_EQ(*board.debugger_read(kCsr) & kResetFlags, c.flags);
    if (sim::ArmCore* core = board.arm_core()) {
        std::uint32_t spare = 0;
        ASSERT_TRUE(core->read_memory(kSpareRam, &spare, 4));
        EXPECT_EQ(spare, c.ram_kept ? kMarker : 0u);
    }
    for (int bay = 0; bay < 2; ++bay) {
        EXPECT_EQ(board.bay(bay).current_mA(), 0.0) << "bay " << bay;
        EXPECT_TRUE(board.bay(bay).occupied());
    }
    // The log starts again with the banner, after whatever line the reset cut.
    const auto& bytes = board.usart1().bytes();
    std::string after;
    for (std::size_t i = bytes_before; i < bytes.size(); ++i)
        if (bytes[i].start >= reset_at) after.push_back(static_cast<char>(bytes[i].value));
    EXPECT_TRUE(after.starts_with(testing_support::kBanner)) << after;
    EXPECT_EQ(after.size(), testing_support::kBanner.size())
        << "lines without the operator: " << after;
    // The screen is the start screen again.
    EXPECT_EQ(rig.screen(), start_screen);

    // The operator opens the charge again: both cells are found anew and charge.
    rig.open(kStandardCharge);
    ASSERT_TRUE(rig.run(30s)) << *rig.watch.failure();
    const auto since = rig.lines_after(lines_before);
    for (const std::string line :
         {" Battery 0 have been inserted  ...\r\n", " Battery 1 have been inserted  ...\r\n"})
        EXPECT_NE(std::find(since.begin(), since.end(), line), since.end()) << line;
    for (int bay = 0; bay < 2; ++bay)
        EXPECT_NEAR(board.bay(bay).current_mA(), 180.0, 10.0) << "bay " << bay;
    for (int bay = 0; bay < 2; ++bay)
        EXPECT_EQ(lit_during(board, bay, board.now() - 2s, board.now()),
                  charging[static_cast<std::size_t>(bay)]);
}

std::vector<Param> params() {
    std::vector<Param> all;
    for (const bool shipped : {false, true})
        for (const ResetCase& c : kResets) all.push_back({c, shipped});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Resets, ResetMidCharge, ::testing::ValuesIn(params()), [](const auto& p) {
    return std::string(p.param.reset.name) +
           (p.param.shipped ? "OnTheShippedImage" : "OnTheHostCompile");
});

}  // namespace
}  // namespace panel_test
