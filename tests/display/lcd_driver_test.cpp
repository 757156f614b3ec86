// The LCD driver as a logic analyser on SPI2 and the control lines sees it: the
// start-up sequence, the address commands, the byte timing, and what the
// controller does with bytes it must not take.
#include <gtest/gtest.h>

#include <algorithm>

#include "lcd_support.h"
#include "netlist.h"
#include "screen.h"

using namespace std::chrono_literals;
using sim::Duration;
using sim::LcdByte;
using sim::Level;
using sim::PinId;
using sim::Port;

namespace {

constexpr PinId kDataCommand = sim::netlist::kLcd.data_command;
constexpr PinId kReset = sim::netlist::kLcd.reset;
constexpr PinId kEnable = sim::netlist::kLcd.enable;

LcdByte cmd(std::uint8_t b) { return {b, false, {}}; }
LcdByte dat(std::uint8_t b) { return {b, true, {}}; }

std::vector<sim::PinEvent> edges_of(const sim::Board& board, PinId pin) {
    std::vector<sim::PinEvent> out;
    for (const auto& e : board.pin_history())
        if (e.pin == pin) out.push_back(e);
    return out;
}

// After the bring-up, with the log cleared.
class LcdDriver : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::bring_up_lcd();
        board.lcd().clear_log();
    }
    std::vector<LcdByte> sent() { return board.lcd().log(); }

    sim::Board board;
};

}  // namespace

TEST(LcdStartUp, MainResetsInitialisesAndClearsTheDisplay) {
    sim::Board board;
    constexpr std::size_t kStartUpBytes = 6 + 2 + 504;
    ASSERT_TRUE(board.run_until([&] { return board.lcd().log().size() >= kStartUpBytes; }, 2s))
        << board.fault().value_or("the display was not cleared");
    auto& lcd = board.lcd();
    const std::vector<LcdByte> log(lcd.log().begin(), lcd.log().begin() + kStartUpBytes);

    std::vector<LcdByte> expected = {cmd(0x21), cmd(0xC8), cmd(0x06), cmd(0x13),
                                     cmd(0x20), cmd(0x0C), cmd(0x80), cmd(0x40)};
    expected.insert(expected.end(), 504, dat(0x00));
    EXPECT_EQ(log, expected);
    EXPECT_EQ(lcd.ignored_bytes(), 0u);

    // Every byte of the display memory cleared, the pointer back at column 0, bank 0,
    // the display on in normal video with the contrast, bias and temperature set.
    EXPECT_TRUE(std::all_of(lcd.memory().begin(), lcd.memory().end(),
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(lcd.x(), 0);
    EXPECT_EQ(lcd.y(), 0);
    EXPECT_FALSE(lcd.power_down());
    EXPECT_FALSE(lcd.extended());
    EXPECT_EQ(lcd.mode(), sim::Pcd8544::Mode::Normal);
    EXPECT_EQ(lcd.vop(), 0x48);
    EXPECT_EQ(lcd.temperature_coefficient(), 2);
    EXPECT_EQ(lcd.bias(), 3);
    const std::string blank_line(14, ' ');
    EXPECT_EQ(sim::read_screen(lcd, board.core()).text(),
              blank_line + "\n" + blank_line + "\n" + blank_line + "\n");

    // Chip enable goes low once and stays; reset is held low for main's 25 ms pause
    // and released just before the first command.
    const auto enable = edges_of(board, kEnable);
    ASSERT_EQ(enable.size(), 1u);
    EXPECT_EQ(enable[0].level, Level::Low);
    const auto reset = edges_of(board, kReset);
    ASSERT_EQ(reset.size(), 2u);
    EXPECT_EQ(reset[0].level, Level::Low);
    EXPECT_EQ(reset[1].level, Level::High);
    EXPECT_GE(reset[1].time - reset[0].time, 25ms - 500us);
    EXPECT_LE(enable[0].time, reset[0].time);
    EXPECT_LT(log.front().time - reset[1].time, 100us);
}

TEST_F(LcdDriver, EachByteTakesEightBitTimesAt140kHzAndTheNextWaitsForIt) {
    EXPECT_DOUBLE_EQ(board.spi2().clock_hz(), 140625.0);
    LCD5110_CLS();
    const auto log = sent();
    ASSERT_EQ(log.size(), 506u);
    const Duration byte_time = board.spi2().bit_time() * 8;  // 56.9 us
    for (std::size_t i = 1; i < log.size(); ++i) {
        const Duration gap = log[i].time - log[i - 1].time;
        ASSERT_GE(gap, byte_time) << "byte " << i << " started before the one before it was out";
        ASSERT_LT(gap, byte_time + 2us) << "byte " << i;
    }
    // The whole clear: about 29 ms.
    EXPECT_NEAR(sim::seconds(log.back().time - log.front().time), 505 * 8 / 140625.0, 0.0005);
}

TEST_F(LcdDriver, PositioningSendsColumnThenBankAsCommands) {
    struct Case {
        INT8U x, y;
        std::uint8_t column_byte, bank_byte;
    };
    const Case cases[] = {{83, 5, 0xD3, 0x45}, {0, 0, 0x80, 0x40}, {12, 2, 0x8C, 0x42}};
    for (const auto& c : cases) {
        board.lcd().clear_log();
        LCD_GOTOXY(c.x, c.y);
        EXPECT_EQ(sent(), (std::vector<LcdByte>{cmd(c.column_byte), cmd(c.bank_byte)}))
            << int(c.x) << "," << int(c.y);
        EXPECT_EQ(board.lcd().x(), c.x);
        EXPECT_EQ(board.lcd().y(), c.y);
        EXPECT_EQ(board.level(kDataCommand), Level::Low);
    }
}

// The driver raises data/command only once SPI2_SendByte has seen the last bit
// out; one that returned on TXE alone would switch it under the byte's feet.
TEST_F(LcdDriver, DataCommandChangingWhileAByteIsOnTheWireIsAFault) {
    LCD_GOTOXY(0, 0);
    while (SPI_I2S_GetFlagStatus(SPI2, SPI_I2S_FLAG_TXE) == RESET) {
    }
    SPI_I2S_SendData(SPI2, 0x80);
    ASSERT_EQ(SPI_I2S_GetFlagStatus(SPI2, SPI_I2S_FLAG_TXE), SET);  // the buffer is free at once
    try {
        GPIOB->BSRR = GP14;
        ADD_FAILURE() << "no fault";
    } catch (const sim::FirmwareFault& fault) {
        EXPECT_NE(std::string(fault.what())
                      .find("data/command line (PB14) changed while byte 0x80 was on the wire"),
                  std::string::npos)
            << fault.what();
    }
}

TEST_F(LcdDriver, BytesWithChipEnableHighOrInResetAreIgnored) {
    auto& lcd = board.lcd();
    LCD_GOTOXY(0, 0);
    GPIOB->BSRR = GP14;
    lcd.clear_log();

    GPIOB->BSRR = GP12;  // deselected
    SPI2_SendByte(0xFF);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(lcd.memory(0, 0), 0x00);
    EXPECT_EQ(lcd.ignored_bytes(), 1u);

    GPIOB->BRR = GP12;
    GPIOB->BRR = GP11;  // reset: the registers go back to their reset state, memory stays
    SPI2_SendByte(0xFF);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(lcd.ignored_bytes(), 2u);
    EXPECT_TRUE(lcd.power_down());
    EXPECT_EQ(lcd.mode(), sim::Pcd8544::Mode::Blank);
    EXPECT_EQ(lcd.vop(), 0);

    // Out of reset the controller takes bytes again, from the reset address.
    GPIOB->BSRR = GP11;
    SPI2_SendByte(0x5A);
    EXPECT_EQ(sent(), (std::vector<LcdByte>{dat(0x5A)}));
    EXPECT_EQ(lcd.memory(0, 0), 0x5A);
}

TEST_F(LcdDriver, DataBytesRunAlongTheBankAndWrapToTheNextAndAroundTheMemory) {
    auto& lcd = board.lcd();
    struct Case {
        INT8U x, y;
        int next_x, next_y;  // where the third byte lands
    };
    const Case cases[] = {{82, 1, 0, 2}, {82, 5, 0, 0}, {10, 3, 12, 3}};
    for (const auto& c : cases) {
        LCD_GOTOXY(c.x, c.y);
        GPIOB->BSRR = GP14;
        SPI2_SendByte(0x11);
        SPI2_SendByte(0x22);
        SPI2_SendByte(0x33);
        EXPECT_EQ(lcd.memory(c.x, c.y), 0x11);
        EXPECT_EQ(lcd.memory(c.x + 1, c.y), 0x22);
        EXPECT_EQ(lcd.memory(c.next_x, c.next_y), 0x33) << int(c.x) << "," << int(c.y);
    }
}

struct AddressCase {
    const char* name;
    INT8U x, y;
    const char* message;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << int(c.x) << "," << int(c.y); }

// One case per board: a fault ends the board's run for good.
class LcdAddressFault : public LcdDriver, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(LcdAddressFault, AnAddressOutsideTheDisplayIsAFaultOfTheImage) {
    const auto& c = GetParam();
    try {
        LCD_GOTOXY(c.x, c.y);
        ADD_FAILURE() << "no fault";
    } catch (const sim::FirmwareFault& fault) {
        EXPECT_NE(std::string(fault.what()).find(c.message), std::string::npos) << fault.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, LcdAddressFault,
    ::testing::Values(AddressCase{"Column84", 84, 0, "set X address 84 is past column 83"},
                      AddressCase{"Bank6", 0, 6, "set Y address 6 is past bank 5"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });
