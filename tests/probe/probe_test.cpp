// The bench image on the virtual board: banner, then report blocks paced by the
// serial line, as a terminal on USART1 sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analog.h"
#include "banner.h"
#include "board.h"
#include "netlist.h"
#include "stm32f10x.h"

using namespace std::chrono_literals;
using sim::AnalogInput;
using sim::Level;
using sim::PinId;
using sim::PinMode;
using sim::Port;
using testing_support::kBanner;

namespace {

// The pin voltage that converts to exactly this code.
double volts_for(int code) { return code * 3.3 / 4096; }

// The values are passed as text because the image cuts digits off rather than rounding: code 4095
// is 3.2992 V and prints 3.29. The closing lone "\n" makes the empty line between blocks. The
// length depends on the digits of the chip temperature, so the tests use the size of the expected
// block.
std::string block(const char* t1, const char* t2, const char* c1, const char* c2, const char* v1,
                  const char* v2, const char* chip, const char* vref) {
    // A space and a label padded to 25 characters put the value at index 26. A label longer than
    // 25 would wrap the unsigned subtraction and make the string constructor throw.
    auto line = [](const std::string& label, const std::string& value, const char* unit) {
        return " " + label + std::string(25 - label.size(), ' ') + value + "  " + unit + " \r\n";
    };
    return line("Temperature_1", t1, "V") + line("Temperature_2", t2, "V") +
           line("Current_1", c1, "V") + line("Current_2", c2, "V") + line("Voltage_1", v1, "V") +
           line("Voltage_2", v2, "V") + line("STM32 Temperature", chip, "C") +
           line("STM32 Vref", vref, "V") + "\n";
}

// GoogleTest builds a new fixture for each test, so each one starts with its own board and empty
// serial output. Within a test the board keeps running from one step to the next.
class ProbeTest : public ::testing::Test {
protected:
    // The order matches that of block() and of Case::codes. All eight are plain ints, so a swapped
    // pair would compile and show up as a wrong line in the report.
    void set_codes(int t1, int t2, int c1, int c2, int v1, int v2, int chip, int vref) {
        const std::pair<AnalogInput, int> inputs[] = {
            {AnalogInput::Temp0, t1},      {AnalogInput::Temp1, t2},    {AnalogInput::Current0, c1},
            {AnalogInput::Current1, c2},   {AnalogInput::Voltage0, v1}, {AnalogInput::Voltage1, v2},
            {AnalogInput::ChipTemp, chip}, {AnalogInput::Vrefint, vref}};
        for (const auto& [input, code] : inputs) board.analog().set_voltage(input, volts_for(code));
    }
    std::string text() const { return board.usart1().text(); }
    // Counts by length alone, so it holds only while the blocks are equally long, which means the
    // inputs must not change in between.
    bool blocks_sent(std::size_t n, std::size_t block_size) const {
        return text().size() >= kBanner.size() + n * block_size;
    }
    sim::Board board;
};

}  // namespace

// The cases share one running board, so after a change of inputs a block with the old values may
// still be going out.
TEST_F(ProbeTest, BannerThenBlocksByteForByte) {
    struct Case {
        int codes[8];
        std::string expected;
    };
    // The chip temperature is (1.42 V - V) / 4.35 mV + 25, cut to a whole number. Code 0 gives
    // 326.4 + 25 = 351; code 1800 is 1.4502 V and gives -6.9 + 25 = 18.
    const Case cases[] = {
        {{0, 4095, 1200, 2108, 1, 2, 0, 1489},
         block("0.00", "3.29", "0.96", "1.69", "0.00", "0.00", "351", "1.19")},
        {{4095, 0, 0, 0, 4095, 1200, 1800, 4095},
         block("3.29", "0.00", "0.00", "0.00", "3.29", "0.96", "18", "3.29")},
        // 1.42 V at 25 C and 4.35 mV a degree: entry 1892 computes 1.02, 1893 computes
        // 0.83 and prints 0, and a negative result prints 0 too.
        {{0, 0, 0, 0, 0, 0, 1892, 0},
         block("0.00", "0.00", "0.00", "0.00", "0.00", "0.00", "1", "0.00")},
        {{0, 0, 0, 0, 0, 0, 1893, 0},
         block("0.00", "0.00", "0.00", "0.00", "0.00", "0.00", "0", "0.00")},
        {{0, 0, 0, 0, 0, 0, 4095, 0},
         block("0.00", "0.00", "0.00", "0.00", "0.00", "0.00", "0", "0.00")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        ASSERT_FALSE(board.fault()) << *board.fault();
        set_codes(c.codes[0], c.codes[1], c.codes[2], c.codes[3], c.codes[4], c.codes[5],
                  c.codes[6], c.codes[7]);
        // A block whose first line starts after the inputs settled shows them throughout.
        board.run_for(40ms);
        // The capture may begin in the middle of a block. At about 30 ms a block, 70 ms hold the
        // rest of that one and a complete one after it.
        const std::size_t mark = text().size();
        board.run_for(70ms);
        const std::string since = text().substr(mark);
        // The suffix _1 keeps the search from stopping at the "STM32 Temperature" line of the
        // block that was cut.
        const auto start = since.find(" Temperature_1");
        ASSERT_NE(start, std::string::npos);
        ASSERT_GE(since.size(), start + c.expected.size());
        EXPECT_EQ(since.substr(start, c.expected.size()), c.expected);
    }
}

TEST_F(ProbeTest, FirstBlockFollowsTheBannerAndBlocksComeAsFastAsTheLineAllows) {
    // Set before the board first runs, so the first block already shows these values and equals
    // the later ones.
    set_codes(0, 4095, 1200, 2108, 1, 2, 0, 1489);
    const std::string expected =
        block("0.00", "3.29", "0.96", "1.69", "0.00", "0.00", "351", "1.19");
    ASSERT_TRUE(board.run_until([&] { return blocks_sent(4, expected.size()); }, 1s))
        << board.fault().value_or("");
    EXPECT_EQ(text().substr(0, kBanner.size() + 3 * expected.size()),
              kBanner + expected + expected + expected);

    // Block starts: the first right after the banner, then one every ~30 ms, set
    // by the 287 characters on the line plus the nine ticks to the next report.
    const auto& bytes = board.usart1().bytes();
    std::vector<sim::Duration> starts;
    // Steps from block to block by length, and the bound leaves out a block that is still being
    // sent.
    for (std::size_t i = kBanner.size(); i + expected.size() <= bytes.size(); i += expected.size())
        starts.push_back(bytes[i].start);
    ASSERT_GE(starts.size(), 3u);
    // One character of 10 bits takes 87 us at 115200 baud, so the gap after the banner is little
    // more than that at most.
    EXPECT_LT(starts[0] - bytes[kBanner.size() - 1].end, 100us);
    // 288 characters of 10 bits take 25 ms, and nine ticks of 0.5 ms add 4.5 ms, so starts lie
    // 29.5 ms apart. The tolerance of 0.6 ms is just over one tick.
    const double line_time = expected.size() * 10 / 115200.0;
    for (std::size_t i = 1; i < starts.size(); ++i)
        EXPECT_NEAR(sim::seconds(starts[i] - starts[i - 1]), line_time + 9 * 0.0005, 0.0006) << i;
    EXPECT_NEAR(line_time + 9 * 0.0005, 0.030, 0.002);
}

TEST_F(ProbeTest, ValuesStartInThe27thColumnAndBlocksAreSeparatedByAnEmptyLine) {
    // Two blocks are under 600 characters, so 700 are enough for the 16 lines read below.
    ASSERT_TRUE(board.run_until([&] { return text().size() > kBanner.size() + 700; }, 1s));
    const std::string report = text().substr(kBanner.size());
    std::size_t pos = 0;
    int lines = 0;
    while (lines < 16) {
        const auto end = report.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = report.substr(pos, end - pos);
        SCOPED_TRACE(line);
        // Must stop the test here, because the next checks index up to 26.
        ASSERT_GT(line.size(), 26u);
        EXPECT_NE(line[26], ' ');
        EXPECT_EQ(line[25], ' ');
        ++lines;
        pos = end + 2;
        if (lines % 8 == 0) {
            ASSERT_EQ(report[pos], '\n');  // the empty line between blocks
            ++pos;
        }
    }
}

TEST_F(ProbeTest, TheFourLedLinesAreDrivenLowAfterEachBlock) {
    const auto& leds = sim::netlist::kLedPins;
    ASSERT_TRUE(board.run_until([&] { return text().size() > kBanner.size(); }, 1s));
    for (int round = 0; round < 3; ++round) {
        // Something else lights them off between blocks (a probe on the bench):
        GPIOA->BSRR = 1u << 8;
        // Ones in the low half of BSRR set pins and zeros change nothing, so the other pins of the
        // port keep their levels.
        GPIOB->BSRR = (1u << 6) | (1u << 2) | (1u << 10);
        // Proves that the lines really went high; otherwise the check for Low could pass without
        // the image having done anything.
        for (const PinId led : leds) ASSERT_EQ(board.level(led), Level::High);
        const std::size_t before = text().size();
        // 300 characters are more than one block, so the end of a block falls within this stretch
        // wherever it began.
        ASSERT_TRUE(board.run_until([&] { return text().size() > before + 300; }, 100ms));
        for (const PinId led : leds)
            EXPECT_EQ(board.level(led), Level::Low) << led.name() << " round " << round;
    }
}

TEST_F(ProbeTest, ConfiguresOnlyThePinsItNames) {
    // Text beyond the banner shows that the image has set up its pins and reached its reports.
    ASSERT_TRUE(board.run_until([&] { return text().size() > kBanner.size(); }, 1s));
    struct Expected {
        PinId pin;
        PinMode mode;
    };
    const Expected named[] = {
        {{Port::A, 2}, PinMode::Analog},          {{Port::A, 3}, PinMode::Analog},
        {{Port::A, 4}, PinMode::Analog},          {{Port::A, 5}, PinMode::Analog},
        {{Port::B, 0}, PinMode::Analog},          {{Port::B, 1}, PinMode::Analog},
        {{Port::A, 8}, PinMode::Output},          {{Port::B, 2}, PinMode::Output},
        {{Port::B, 6}, PinMode::Output},          {{Port::B, 10}, PinMode::Output},
        {{Port::A, 9}, PinMode::AlternateOutput}, {{Port::A, 10}, PinMode::InputFloating},
    };
    // Goes through all 16 pins of the three ports, so a pin configured by mistake fails as well as
    // one left out.
    for (const Port port : {Port::A, Port::B, Port::C}) {
        for (int pin = 0; pin < 16; ++pin) {
            const PinId id{port, pin};
            PinMode expected = PinMode::InputFloating;  // the reset state
            unsigned expected_nibble = 0x4;
            for (const auto& n : named) {
                if (n.pin == id) {
                    expected = n.mode;
                    // The nibble is CNF above MODE: 0x3 is a push-pull output and 0xB an
                    // alternate-function push-pull output, both at 50 MHz. Checking it beside the
                    // mode also pins down drive and speed.
                    expected_nibble = n.mode == PinMode::Analog            ? 0x0
                                      : n.mode == PinMode::Output          ? 0x3
                                      : n.mode == PinMode::AlternateOutput ? 0xB
                                                                           : 0x4;
                }
            }
            EXPECT_EQ(board.gpio(port).mode(pin), expected) << id.name();
            EXPECT_EQ(board.gpio(port).config(pin), expected_nibble) << id.name();
        }
    }
}
