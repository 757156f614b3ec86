// SPI2 set up in a way the LCD cannot work with ends the run with a message that
// says why, instead of a display that silently stays dark or a wait that never ends.
#include <gtest/gtest.h>

#include "lcd_support.h"

namespace {

// Each case pairs a faulty SPI2 setup with a fragment of the fault text it must produce, so a run
// that stops for some other reason still fails.
struct MisuseCase {
    const char* name;
    // A plain function pointer, so the lambdas below must capture nothing; they reach the board
    // through the firmware's global calls.
    void (*misuse)();
    const char* message;
};

void PrintTo(const MisuseCase& c, std::ostream* os) { *os << c.name; }

// Starts from a working display and changes only clock polarity, phase and prescaler, so a fault
// can come only from those three.
void reconfigure(u16 cpol, u16 cpha, u16 prescaler) {
    testing_support::bring_up_lcd();
    SPI_InitTypeDef init{SPI_Direction_2Lines_FullDuplex,
                         SPI_Mode_Master,
                         SPI_DataSize_8b,
                         cpol,
                         cpha,
                         SPI_NSS_Soft,
                         prescaler,
                         SPI_FirstBit_MSB,
                         7};
    SPI_Init(SPI2, &init);
    SPI2_SendByte(0x0C);
}

class SpiMisuse : public ::testing::TestWithParam<MisuseCase> {};

}  // namespace

TEST_P(SpiMisuse, EndsTheRunWithItsReason) {
    // Must exist before misuse() runs, as the firmware calls act on it; each case gets a fresh
    // one.
    sim::Board board;
    try {
        GetParam().misuse();
        ADD_FAILURE() << "no fault";
    } catch (const sim::FirmwareFault& fault) {
        EXPECT_NE(std::string(fault.what()).find(GetParam().message), std::string::npos)
            << fault.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Setups, SpiMisuse,
    ::testing::Values(
        MisuseCase{"SlaveSelectLow",
                   [] {
                       RCC_APB1PeriphClockCmd(RCC_APB1Periph_SPI2, ENABLE);
                       // SSM without SSI holds the internal slave select low, which a master takes
                       // as a mode fault.
                       SPI2->CR1 = spi_bits::CR1_MSTR | spi_bits::CR1_SSM | spi_bits::CR1_SPE;
                   },
                   "master mode fault"},
        MisuseCase{"Mode2",
                   [] { reconfigure(SPI_CPOL_High, SPI_CPHA_1Edge, SPI_BaudRatePrescaler_256); },
                   "SPI mode 2 changes data on the rising clock edge"},
        MisuseCase{"ClockAbove4MHz",
                   [] { reconfigure(SPI_CPOL_High, SPI_CPHA_2Edge, SPI_BaudRatePrescaler_2); },
                   "serial clock of 18.000000 MHz is above the controller's 4 MHz"},
        MisuseCase{"WaitWithNothingSent",
                   [] {
                       testing_support::bring_up_lcd();
                       // The received-data flag stays clear with no transfer under way, so only
                       // the simulator's fault ends this loop.
                       while (SPI_I2S_GetFlagStatus(SPI2, SPI_I2S_FLAG_RXNE) == RESET) {
                       }
                   },
                   "polls SR (0x02) for a flag that no transfer will set"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });
