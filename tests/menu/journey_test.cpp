// Whole operator journeys: from the start screen to a charge-function screen with
// the keys, model cells in the bays, and back out with ESC.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "Logic.h"
#include "charge.h"
#include "menu_fixture.h"
#include "netlist.h"

namespace menu_test {
namespace {

using sim::Level;
using sim::PinId;
using sim::Port;
constexpr Key E = Key::Enter, X = Key::Esc, D = Key::Down;

const PinId kRed0 = sim::netlist::kBays[0].red_led, kGreen0 = sim::netlist::kBays[0].green_led;
const PinId kRed1 = sim::netlist::kBays[1].red_led, kGreen1 = sim::netlist::kBays[1].green_led;
const PinId kCharge0 = sim::netlist::kBays[0].charge.pin,
            kCharge1 = sim::netlist::kBays[1].charge.pin;

// A bay line, "1850mV  180 mA" or " 980mV - 180mA": millivolts and the current
// field with its sign; nullopt when the line is not one.
struct BayLine {
    int millivolts;
    int current;
};
std::optional<BayLine> bay_line(const std::string& line) {
    const auto number = [](const std::string& field) -> std::optional<int> {
        const auto digits = field.find_first_not_of(' ');
        if (digits == std::string::npos ||
            field.find_first_not_of("0123456789", digits) != std::string::npos)
            return std::nullopt;
        return std::stoi(field.substr(digits));
    };
    if (line.size() != 14 || line.substr(4, 3) != "mV " || line.substr(12) != "mA")
        return std::nullopt;
    const auto mv = number(line.substr(0, 4));
    // A negative field is one column longer: "-" in column 7, digits in 8 to 11;
    // a positive one has its digits in 7 to 10.
    const bool negative = line[7] == '-';
    if (!negative && line[11] != ' ') return std::nullopt;
    const auto ma = number(line.substr(negative ? 8 : 7, 4));
    if (!mv || !ma) return std::nullopt;
    return BayLine{*mv, negative ? -*ma : *ma};
}

// "bat0:  85 Omh" (bay 0): the number in its four columns, or -1.
int shown_milliohm(const std::string& line, int bay) {
    const std::string head = "bat" + std::to_string(bay) + ":";
    if (line.size() != 14 || line.substr(0, 5) != head || line.substr(9) != " Omh ") return -1;
    const std::string field = line.substr(5, 4);
    const auto digits = field.find_first_not_of(' ');
    if (digits == std::string::npos ||
        field.find_first_not_of("0123456789", digits) != std::string::npos)
        return -1;
    return std::stoi(field.substr(digits));
}

class Journey : public PanelFixture {
protected:
    std::string log_since(std::size_t from) const { return board.usart1().text().substr(from); }
    // The lines of the log, in order.
    std::vector<std::string> log_lines(std::size_t from) const {
        std::vector<std::string> lines;
        std::string text = log_since(from);
        for (std::size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos;
             start = end + 2)
            lines.push_back(text.substr(start, end + 2 - start));
        return lines;
    }
    static bool in_order(const std::vector<std::string>& log,
                         const std::vector<std::string>& wanted) {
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
        return board.run_until([&] { return log_since(from).find(line) != std::string::npos; },
                               timeout);
    }
};

// Two nearly full cells on the standard-charge screen: found, tested, charged at
// 180 mA with the red LEDs flashing, ended by voltage with the red LEDs steady;
// ESC stops everything and brings the menu back as it was left.
TEST_F(Journey, TwoCellsChargedToFullOnTheStandardChargeScreen) {
    board.bay(0).insert(sim::Cell{{.capacity_mAh = 100, .state_of_charge = 0.97}});
    board.bay(1).insert(sim::Cell{
        {.capacity_mAh = 100, .state_of_charge = 0.97, .internal_resistance_ohm = 0.040}});
    const std::size_t from = board.usart1().bytes().size();

    tap({E, D, E});
    EXPECT_EQ(lines(), (Lines{"===充电功能===", "=>标准充电    ", "  快速充电    "}));
    tap(E);

    ASSERT_TRUE(run_until_logged(from, " Battery 1 is rechargeable ...\r\n", 5s));
    // Charging: the controllers bring both currents to 180 mA from a duty of 0.
    const auto settled = [&] {
        return std::abs(board.bay(0).current_mA() - 180) < 10 &&
               std::abs(board.bay(1).current_mA() - 180) < 10;
    };
    ASSERT_TRUE(board.run_until(settled, 60s));
    board.run_for(2s);
    for (const std::string& line : {lines()[1], lines()[2]}) {
        const auto shown = bay_line(line);
        ASSERT_TRUE(shown) << line;
        EXPECT_GT(shown->millivolts, 1000) << line;
        EXPECT_NEAR(shown->current, 180, 10) << line;
    }
    const sim::Duration now = board.now();
    // Both red elements flash: a toggle on every 100 ms LED pass.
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
    EXPECT_TRUE(in_order(
        log, {" Battery 0 have been inserted  ...\r\n", " Battery 0 is rechargeable ...\r\n",
              " Battery 0 chargeing over by vol ...\r\n",
              " Battery 0 charge full ,wait take off ...\r\n"}));
    EXPECT_TRUE(in_order(
        log, {" Battery 1 have been inserted  ...\r\n", " Battery 1 is rechargeable ...\r\n",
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
    for (const PinId& led : {kRed0, kGreen0, kRed1, kGreen1})
        EXPECT_EQ(board.level(led), Level::High) << led.name();
    EXPECT_EQ(lines(), (Lines{"===充电功能===", "=>标准充电    ", "  快速充电    "}));
    // Nothing runs any more: no log line, no output.
    board.run_for(3s);
    EXPECT_EQ(board.usart1().bytes().size(), before_exit + exit_log.front().size());
    EXPECT_EQ(board.level(kCharge0), Level::Low);
}

// ESC in the middle of a charge switches both outputs off at once and logs the
// exit once; opened again, the screen finds, tests and accepts the cells afresh
// before it charges.
TEST_F(Journey, LeavingMidChargeStopsAtOnceAndReopeningStartsOver) {
    board.bay(0).insert(sim::Cell{{.state_of_charge = 0.5}});
    board.bay(1).insert(sim::Cell{{.state_of_charge = 0.5}});
    tap({E, D, E, E});
    ASSERT_TRUE(board.run_until(
        [&] { return board.bay(0).current_mA() > 150 && board.bay(1).current_mA() > 150; }, 60s));

    const std::size_t before_exit = board.usart1().bytes().size();
    const int exit_pass = press_reported(X);
    board.run_for(200ms);
    // The outputs went to 0 in the pass that handled the key.
    for (int channel : {1, 2}) {
        const auto& duty = board.tim2().duty_history(channel);
        ASSERT_FALSE(duty.empty());
        EXPECT_EQ(duty.back().compare, 0u);
        EXPECT_EQ(pass_at(duty.back().time, exit_pass), 1) << "channel " << channel;
    }
    EXPECT_EQ(board.bay(0).current_mA(), 0);
    EXPECT_EQ(log_lines(before_exit),
              std::vector<std::string>{" Exit from normal charge  ...\r\n"});
    for (const PinId& led : {kRed0, kGreen0, kRed1, kGreen1})
        EXPECT_EQ(board.level(led), Level::High) << led.name();

    const std::size_t before_reopen = board.usart1().bytes().size();
    const int reopened = press_reported(E);
    ASSERT_TRUE(run_until_logged(before_reopen, " Battery 1 is rechargeable ...\r\n", 5s));
    const std::vector<std::string> log = log_lines(before_reopen);
    EXPECT_TRUE(in_order(
        log, {" Battery 0 have been inserted  ...\r\n", " Battery 1 have been inserted  ...\r\n",
              " Battery 0 is rechargeable ...\r\n", " Battery 1 is rechargeable ...\r\n"}));
    // No charge current before the cells were accepted again.
    const auto& duty = board.tim2().duty_history(1);
    const sim::Duration accepted = board.now();
    for (const auto& e : duty) {
        if (e.time > board.keypad().scan_times().at(static_cast<std::size_t>(reopened - 1)) &&
            e.time < accepted) {
            EXPECT_LE(e.compare, 500u) << "only the probes drive the output before acceptance";
        }
    }
}

// Two cells on the discharge screen: the current field shows the one's
// complement of the reading; ESC stops both loads and logs the exit.
TEST_F(Journey, TwoCellsOnTheDischargeScreen) {
    board.bay(0).insert(sim::Cell{{.state_of_charge = 0.8}});
    board.bay(1).insert(sim::Cell{{.state_of_charge = 0.8}});
    tap({E, D, E});
    tap(D, 3);
    EXPECT_EQ(lines()[2], "=>电池放电    ");
    tap(E);
    ASSERT_TRUE(board.run_until(
        [&] {
            return std::abs(board.bay(0).current_mA() + 180) < 5 &&
                   std::abs(board.bay(1).current_mA() + 180) < 5;
        },
        60s));
    board.run_for(2s);
    // 180 mA out of each cell shows as a positive 179, give or take the regulation.
    for (const std::string& line : {lines()[1], lines()[2]}) {
        const auto shown = bay_line(line);
        ASSERT_TRUE(shown) << line;
        EXPECT_GT(shown->millivolts, 1000) << line;
        EXPECT_NEAR(shown->current, 179, 5) << line;
    }

    const std::size_t before_exit = board.usart1().bytes().size();
    tap(X);
    board.run_for(200ms);
    EXPECT_EQ(log_lines(before_exit), std::vector<std::string>{" Exit from discharge  ...\r\n"});
    EXPECT_EQ(board.tim3().compare(1), 0u);
    EXPECT_EQ(board.tim3().compare(2), 0u);
    EXPECT_EQ(board.bay(1).current_mA(), 0);
    EXPECT_EQ(lines(), (Lines{"===充电功能===", "  内阻检测    ", "=>电池放电    "}));
}

struct ResistanceCase {
    const char* name;
    double bay0_ohm;  // < 0: no cell
    double bay1_ohm;
};

void PrintTo(const ResistanceCase& c, std::ostream* os) { *os << c.name; }

class ResistanceScreen : public Journey, public ::testing::WithParamInterface<ResistanceCase> {};

// The tests run on the 18th pass after reset; each result is shown once and its
// slot cleared; an empty bay reads "  Not input  ".
TEST_P(ResistanceScreen, ShowsEachBaysResultOnceAndClearsIt) {
    const ResistanceCase& c = GetParam();
    const double ohms[2] = {c.bay0_ohm, c.bay1_ohm};
    for (int bay = 0; bay < 2; ++bay) {
        if (ohms[bay] >= 0)
            board.bay(bay).insert(
                sim::Cell{{.state_of_charge = 0.5, .internal_resistance_ohm = ohms[bay]}});
    }
    tap({E, D, E, D, D});
    const int first = press_reported(E);
    run_scans(17);
    EXPECT_TRUE(drawing_passes(first).empty());
    run_scans(1);
    EXPECT_EQ(drawing_passes(first), std::vector<int>{18});
    const INT16U slots[2] = {status[6], status[26]};
    for (int bay = 0; bay < 2; ++bay) {
        const std::string line = lines()[static_cast<std::size_t>(bay + 1)];
        if (ohms[bay] < 0) {
            EXPECT_EQ(line, "  Not input   ") << "bay " << bay;
            continue;
        }
        // 13 columns drawn, the 14th left as it was.
        EXPECT_NEAR(shown_milliohm(line, bay), ohms[bay] * 1000, 4) << line;
        EXPECT_EQ(slots[bay], 0) << "bay " << bay << ": the result is cleared once shown";
    }
    EXPECT_EQ(board.tim2().compare(1), 0u);  // the tests leave the outputs off
    EXPECT_EQ(board.tim2().compare(2), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cells, ResistanceScreen,
                         ::testing::Values(ResistanceCase{"TwoCells", 0.085, 0.040},
                                           ResistanceCase{"HighResistance", 0.250, 0.085},
                                           ResistanceCase{"Bay1Empty", 0.085, -1},
                                           ResistanceCase{"Bay0Empty", -1, 0.060},
                                           ResistanceCase{"BothEmpty", -1, -1}),
                         [](const auto& p) { return std::string(p.param.name); });

// Leaving the resistance screen logs nothing and turns both LEDs off.
TEST_F(Journey, LeavingTheResistanceScreenLogsNothing) {
    board.bay(0).insert(sim::Cell{{.state_of_charge = 0.5}});
    Led0ChargeStat = GreenOn;
    tap({E, D, E, D, D, E});
    run_scans(20);
    const std::size_t before_exit = board.usart1().bytes().size();
    tap(X);
    run_scans(3);
    EXPECT_EQ(board.usart1().bytes().size(), before_exit);
    for (const PinId& led : {kRed0, kGreen0, kRed1, kGreen1})
        EXPECT_EQ(board.level(led), Level::High) << led.name();
}

}  // namespace
}  // namespace menu_test
