// The LCD's PCD8544 controller driven over SPI2 and its control pins (PCD8544
// data sheet: the reset function, addressing, the instruction set table and the
// instructions it lists): the state a reset leaves, function set, both instruction sets,
// horizontal and vertical addressing with their wrap, display control, and the
// chip enable that gates the serial interface.
#include "register_rig.h"

using models::Case;
using Mode = sim::Pcd8544::Mode;

namespace {

using namespace models;
using namespace manual::spi;

// PB11 reset, PB12 chip enable, PB14 data/command: push-pull outputs; PB13 and
// PB15 carry SPI2's clock and data.
constexpr std::uint32_t kReset = 1u << 11, kEnable = 1u << 12, kDataCommand = 1u << 14;

// The order matters. The port and SPI clocks come first; then reset and chip enable are latched
// high before CRH makes them outputs, since a latch of 0 would pull both low at once. The reset
// pulse is given while the chip is not selected, and chip enable goes low last. The controller is
// left in power-down, so a case that needs it active sends a function set first.
const std::vector<Step> kWired = {
    write(REG(RCC->APB2ENR), 1u << 3), write(REG(RCC->APB1ENR), 1u << 14),
    write(REG(GPIOB->BSRR), kReset | kEnable), write(REG(GPIOB->CRH), 0xB3B33444),
    // Mode 0 at PCLK1 / 4: 2 MHz, below the controller's 4 MHz.
    write(REG(SPI2->CR1), CR1_MSTR | CR1_SSM | CR1_SSI | CR1_SPE | 1u << 3),
    write(REG(GPIOB->BRR), kReset), write(REG(GPIOB->BSRR), kReset),
    write(REG(GPIOB->BRR), kEnable)};

// One byte over the wire with D/C at its level, waiting until it is out before
// D/C may change again.
Step send(bool data, std::uint8_t byte) {
    // The level of D/C decides whether the controller takes the byte as data or as an instruction,
    // so it is set before the byte goes into DR. TXE needs no check, because the send before this
    // one returned only when the SPI was idle.
    return [=](Rig&) {
        if (data) {
            GPIOB->BSRR = kDataCommand;
        } else {
            GPIOB->BRR = kDataCommand;
        }
        SPI2->DR = byte;
        // BSY, unlike TXE, stays set until the last bit has left the shift register. Returning
        // sooner would let the next step move D/C or chip enable in the middle of a byte.
        while ((SPI2->SR & SR_BSY) != 0) {
        }
    };
}
Step command(std::uint8_t byte) { return send(false, byte); }
Step data(std::uint8_t byte) { return send(true, byte); }

// The defaults describe an active controller in the basic set with horizontal addressing, a blank
// display and zeros elsewhere. A case names only what differs; after a reset that is power_down.
struct Expected {
    bool power_down = false, extended = false, vertical = false;
    Mode mode = Mode::Blank;
    int vop = 0, tc = 0, bias = 0, x = 0, y = 0;
};

// Compares all the fields, so each use also proves that an instruction left the rest of the state
// alone. The modes are compared as int so that a failure prints numbers.
Step state(Expected e) {
    return [e](Rig& rig) {
        const auto& lcd = rig.board.lcd();
        EXPECT_EQ(lcd.power_down(), e.power_down);
        EXPECT_EQ(lcd.extended(), e.extended);
        EXPECT_EQ(lcd.vertical(), e.vertical);
        EXPECT_EQ(static_cast<int>(lcd.mode()), static_cast<int>(e.mode));
        EXPECT_EQ(lcd.vop(), e.vop);
        EXPECT_EQ(lcd.temperature_coefficient(), e.tc);
        EXPECT_EQ(lcd.bias(), e.bias);
        EXPECT_EQ(lcd.x(), e.x);
        EXPECT_EQ(lcd.y(), e.y);
    };
}

// Looks into the controller's memory through the board and not over SPI, so a check does not move
// X or Y between two data bytes.
Step memory(int column, int bank, std::uint8_t expected) {
    return [=](Rig& rig) {
        EXPECT_EQ(rig.board.lcd().memory(column, bank), expected)
            << "column " << column << ", bank " << bank;
    };
}

// What the glass shows at the top left pixel, whose memory bit is 0.
Step top_left_lit(bool lit) {
    // The result depends on the display mode as well as on memory: with the bit at 0 the pixel is
    // dark in Blank and Normal and lit in AllOn and Inverse.
    return [lit](Rig& rig) { EXPECT_EQ(rig.board.lcd().lit(0, 0), lit); };
}

// A function set writes PD, V and H together, so either of these also returns to horizontal
// addressing. A case that wants V = 1 sends 0x22 or 0x23 itself.
const Step kActiveBasic = command(0x20);     // PD = 0, V = 0, H = 0
const Step kActiveExtended = command(0x21);  // H = 1
// Pulses reset without touching the pin or SPI set-up, and leaves chip enable low so that later
// bytes are still taken.
const Step kPulseReset = [](Rig&) {
    GPIOB->BRR = kReset;
    GPIOB->BSRR = kReset;
    GPIOB->BRR = kEnable;
};

// Horizontally from X = 82, Y = 4, three bytes land at (82, 4), (83, 4) and (0, 5); vertically
// from X = 10, Y = 4 they land at (10, 4), (10, 5) and (11, 0). From (83, 5) both ways write
// there, then at (0, 0), and end one step on. The reset case first moves Vop, TC, bias, V, the
// mode and the address off their reset values, so the pulse has something to undo, while 0x5A at
// column 5, bank 2 must survive. The byte 0xBF sets Vop to 0x3F in the extended set and X to 63 in
// the basic one.
const Case kCases[] = {
    {"AResetPulseLeavesPowerDownBasicSetHorizontalAddressingBlank",
     "reset function: PD = 1, V = 0, H = 0, D = E = 0, X = Y = 0, TC = BS = Vop = 0, RAM kept",
     join({kWired,
           {state({.power_down = true}), kActiveExtended, command(0xC8), command(0x06),
            command(0x13), command(0x22), command(0x0C), command(0x85), command(0x42), data(0x5A),
            kPulseReset, state({.power_down = true}), memory(5, 2, 0x5A)}})},
    {"FunctionSetChoosesPowerDownAddressingAndInstructionSet",
     "instruction set: function set 0 0 1 0 0 PD V H",
     join({kWired,
           {command(0x23), state({.extended = true, .vertical = true}), command(0x24),
            state({.power_down = true}), command(0x20), state({})}})},
    {"SetXAndSetYAddressTheBasicSet",
     "instruction set, H = 0: set Y address 0 1 0 0 0 Y2 Y1 Y0, set X address 1 X6..X0",
     join({kWired,
           {kActiveBasic, command(0x80 | 42), command(0x40 | 3), state({.x = 42, .y = 3})}})},
    {"HorizontalAddressingRunsAlongABankAndWrapsToTheStart",
     "addressing, horizontal (V = 0): X increments, then Y; past X = 83, Y = 5 back to 0, 0",
     join({kWired,
           {kActiveBasic, command(0x80 | 82), command(0x40 | 4), data(0xA1), data(0xA2), data(0xA3),
            memory(82, 4, 0xA1), memory(83, 4, 0xA2), memory(0, 5, 0xA3), command(0x80 | 83),
            command(0x40 | 5), data(0xA4), data(0xA5), memory(83, 5, 0xA4), memory(0, 0, 0xA5),
            state({.x = 1, .y = 0})}})},
    {"VerticalAddressingRunsDownAColumnAndWrapsToTheStart",
     "addressing, vertical (V = 1): Y increments, then X; past X = 83, Y = 5 back to 0, 0",
     join({kWired,
           {command(0x22), command(0x80 | 10), command(0x40 | 4), data(0xB1), data(0xB2),
            data(0xB3), memory(10, 4, 0xB1), memory(10, 5, 0xB2), memory(11, 0, 0xB3),
            command(0x80 | 83), command(0x40 | 5), data(0xB4), data(0xB5), memory(83, 5, 0xB4),
            memory(0, 0, 0xB5), state({.vertical = true, .x = 0, .y = 1})}})},
    {"DisplayControlSelectsBlankNormalAllSegmentsOnOrInverse",
     "instruction set, H = 0: display control 0 0 0 0 1 D 0 E",
     join({kWired,
           {kActiveBasic, command(0x80), command(0x40), data(0x00), command(0x08),
            state({.mode = Mode::Blank, .x = 1}), top_left_lit(false), command(0x0C),
            state({.mode = Mode::Normal, .x = 1}), top_left_lit(false), command(0x09),
            state({.mode = Mode::AllOn, .x = 1}), top_left_lit(true), command(0x0D),
            state({.mode = Mode::Inverse, .x = 1}), top_left_lit(true)}})},
    {"TheExtendedSetHoldsVopTemperatureCoefficientAndBias",
     "instruction set, H = 1: temperature control 0 0 0 0 0 1 TC1 TC0, bias system "
     "0 0 0 1 0 BS2..BS0, set Vop 1 Vop6..Vop0",
     join({kWired,
           {kActiveExtended, command(0xBF), command(0x06), command(0x13),
            state({.extended = true, .vop = 0x3F, .tc = 2, .bias = 3})}})},
    {"TheSameCodesAddressMemoryInTheBasicSet",
     "instruction set: 1 x x x x x x x is set X with H = 0, set Vop with H = 1",
     join({kWired,
           {kActiveExtended, command(0xC1), kActiveBasic, command(0xBF), command(0x45),
            state({.vop = 0x41, .x = 63, .y = 5})}})},
    {"DataIsWrittenWhicheverSetIsSelected",
     "instruction set: write data (D/C = 1) for H = 0 and H = 1",
     join({kWired,
           {kActiveBasic, command(0x80 | 7), command(0x40 | 1), kActiveExtended, data(0xC3),
            memory(7, 1, 0xC3), state({.extended = true, .x = 8, .y = 1})}})},
    {"BytesSentWithChipEnableHighAreNotTaken",
     "serial interface: while SCE is high the interface takes nothing",
     join({kWired,
           {kActiveBasic, command(0x80), command(0x40), write(REG(GPIOB->BSRR), kEnable),
            data(0x77), write(REG(GPIOB->BRR), kEnable), state({}), data(0x66), memory(0, 0, 0x66),
            state({.x = 1})}})},
    {"AReservedBasicInstructionIsAFault", "instruction set, H = 0: 0 0 0 1 x x x x is reserved",
     join({kWired, {kActiveBasic, faults(command(0x10), "reserved basic instruction 0x10")}})},
    {"AReservedExtendedInstructionIsAFault", "instruction set, H = 1: 0 1 x x x x x x is reserved",
     join(
         {kWired, {kActiveExtended, faults(command(0x40), "reserved extended instruction 0x40")}})},
};

MODEL_CASES(Pcd8544Controller, kCases);

}  // namespace
