// Whole operator journeys: from the start screen to a charge-function screen with
// the keys, model cells in the bays, and back out with ESC.
#include <regex>
#include <string>
#include <vector>

#include "charge.h"
#include "menu_fixture.h"

namespace menu_test {
namespace {

using sim::Level;
using sim::PinId;
using sim::Port;
constexpr Key E = Key::Enter, X = Key::Esc, D = Key::Down;

const PinId kRed0{Port::B, 2}, kGreen0{Port::B, 10}, kRed1{Port::A, 8}, kGreen1{Port::B, 6};
const PinId kCharge0{Port::A, 0}, kCharge1{Port::A, 1};

class Journey : public PanelFixture {
protected:
    std::string log_since(std::size_t from) const { return board.usart1().text().substr(from); }
    // The lines of the log, in order.
    std::vector<std::string> log_lines(std::size_t from) const {
        std::vector<std::string> lines;
        std::string text = log_since(from);
        for (std::size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
            lines.push_back(text.substr(start, end + 2 - start));
        return lines;
    }
    static bool in_order(const std::vector<std::string>& log, const std::vector<std::string>& wanted) {
        std::size_t i = 0;
        for (const auto& line : log)
            if (i < wanted.size() && line == wanted[i]) ++i;
        return i == wanted.size();
    }
    static int count(const std::vector<std::string>& log, const std::string& line) {
        int n = 0;
        for (const auto& l : log) n += l == line ? 1 : 0;
        return n;
    }
    // Level changes of a pin within a span of time.
    std::vector<sim::Duration> edges(const PinId& pin, sim::Duration from, sim::Duration to) const {
        std::vector<sim::Duration> times;
        for (const auto& e : board.pin_history())
            if (e.pin == pin && e.time >= from && e.time < to) times.push_back(e.time);
        return times;
    }
    bool run_until_logged(std::size_t from, const std::string& line, sim::Duration timeout) {
        return board.run_until([&] { return log_since(from).find(line) != std::string::npos; }, timeout);
    }
};

// Two nearly full cells on the standard-charge screen: found, tested, charged at
// 180 mA with the red LEDs flashing, ended by voltage with the red LEDs steady;
// ESC stops everything and brings the menu back as it was left.
TEST_F(Journey, TwoCellsChargedToFullOnTheStandardChargeScreen) {
    board.bay(0).insert(sim::Cell{{.capacity_mAh = 100, .state_of_charge = 0.97}});
    board.bay(1).insert(sim::Cell{{.capacity_mAh = 100, .state_of_charge = 0.97, .internal_resistance_ohm = 0.040}});
    const std::size_t from = board.usart1().bytes().size();

    tap({E, D, E});
    EXPECT_EQ(lines(), (Lines{"===充电功能===", "=>标准充电    ", "  快速充电    "}));
    tap(E);

    ASSERT_TRUE(run_until_logged(from, " Battery 1 is rechargeable ...\r\n", 5s));
    board.run_for(2s);
    // Charging: about 180 mA into each cell, both red elements flashing at 5 Hz.
    EXPECT_NEAR(board.bay(0).current_mA(board.now()), 180, 15);
    EXPECT_NEAR(board.bay(1).current_mA(board.now()), 180, 15);
    const std::regex charging(R"(1[0-9]{3}mV  1[6-9][0-9] mA)");
    EXPECT_TRUE(std::regex_match(lines()[1], charging)) << lines()[1];
    EXPECT_TRUE(std::regex_match(lines()[2], charging)) << lines()[2];
    const sim::Duration now = board.now();
    for (const PinId& red : {kRed0, kRed1}) {
        const auto flashes = edges(red, now - 1s, now);
        EXPECT_GE(flashes.size(), 9u) << red.name();
        EXPECT_LE(flashes.size(), 11u) << red.name();
    }
    EXPECT_TRUE(edges(kGreen0, now - 1s, now).empty());

    ASSERT_TRUE(run_until_logged(from, " Battery 0 charge full ,wait take off ...\r\n", 20min));
    ASSERT_TRUE(run_until_logged(from, " Battery 1 charge full ,wait take off ...\r\n", 20min));
    board.run_for(3s);
    const std::vector<std::string> log = log_lines(from);
    EXPECT_TRUE(in_order(log, {" Battery 0 have been inserted  ...\r\n", " Battery 0 is rechargeable ...\r\n",
                               " Battery 0 chargeing over by vol ...\r\n",
                               " Battery 0 charge full ,wait take off ...\r\n"}));
    EXPECT_TRUE(in_order(log, {" Battery 1 have been inserted  ...\r\n", " Battery 1 is rechargeable ...\r\n",
                               "Battery 1 chargeing over by vol ...\r\n",
                               " Battery 1 charge full ,wait take off ...\r\n"}));
    EXPECT_EQ(count(log, " Battery 0 charge full ,wait take off ...\r\n"), 1);
    // Full: outputs off between the probes, red steady.
    const sim::Duration full = board.now();
    EXPECT_EQ(board.level(kRed0), Level::Low);
    EXPECT_EQ(board.level(kRed1), Level::Low);
    EXPECT_TRUE(edges(kRed0, full - 2s, full).empty());
    EXPECT_LE(board.bay(0).charge_duty(), 0.4);  // at most the insertion probe

    const std::size_t before_exit = board.usart1().bytes().size();
    tap(X);
    board.run_for(200ms);
    const std::vector<std::string> exit_log = log_lines(before_exit);
    EXPECT_EQ(exit_log, std::vector<std::string>{" Exit from normal charge  ...\r\n"});
    EXPECT_EQ(board.tim2().compare(1), 0u);
    EXPECT_EQ(board.tim2().compare(2), 0u);
    EXPECT_EQ(board.level(kCharge0), Level::Low);
    EXPECT_EQ(board.level(kCharge1), Level::Low);
    for (const PinId& led : {kRed0, kGreen0, kRed1, kGreen1}) EXPECT_EQ(board.level(led), Level::High) << led.name();
    EXPECT_EQ(lines(), (Lines{"===充电功能===", "=>标准充电    ", "  快速充电    "}));
    // Nothing runs any more: no log line, no output.
    board.run_for(3s);
    EXPECT_EQ(board.usart1().bytes().size(), before_exit + exit_log.front().size());
    EXPECT_EQ(board.level(kCharge0), Level::Low);
}

}  // namespace
}  // namespace menu_test
