// Every device of the chip after a reset (RM0008 7.1: a system reset sets every
// register to its reset value but RCC_CSR's flags and the backup domain; the
// register descriptions of each device give the values; PM0056 4.4, 4.5 for
// the SCB and SysTick), and RCC_CSR's reset flags (7.3.10) for each source.
// Addresses and values are the manual's, written out: a register left as the
// image set it, or put back to a wrong value, fails its row.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "board.h"

namespace {

struct Register {
    const char* name;
    std::uint32_t address;
    std::uint32_t written;  // a value the image may leave there
    std::uint32_t reset;    // what the manual gives after a reset
    std::uint32_t mask = 0xFFFFFFFF;
};
void PrintTo(const Register& r, std::ostream* os) { *os << r.name; }

constexpr std::uint32_t kRcc = 0x40021000, kGpioA = 0x40010800, kGpioB = 0x40010C00,
                        kTim2 = 0x40000000, kUsart1 = 0x40013800, kSpi2 = 0x40003800,
                        kAdc1 = 0x40012400, kDma1 = 0x40020000, kIwdg = 0x40003000,
                        kFlash = 0x40022000, kScs = 0xE000E000;

const Register kRegisters[] = {
    // RCC: back on the HSI, every peripheral clock off but SRAM's and FLITF's.
    {"RccCr", kRcc + 0x00, 0x00010083, 0x00000083,
     0xFF0FFFFF & ~0xFF00u},  // HSICAL is the part's own
    {"RccCfgr", kRcc + 0x04, 0x0000A400, 0x00000000},
    {"RccAhbenr", kRcc + 0x14, 0x00000015, 0x00000014},
    {"RccApb2enr", kRcc + 0x18, 0x00004A1C, 0x00000000},
    {"RccApb1enr", kRcc + 0x1C, 0x00004003, 0x00000000},
    {"FlashAcr", kFlash + 0x00, 0x00000012, 0x00000030},
    // A port: every pin a floating input, the latch at 0.
    {"GpioaCrl", kGpioA + 0x00, 0x33333333, 0x44444444},
    {"GpioaCrh", kGpioA + 0x04, 0x4444444B, 0x44444444},
    {"GpiobOdr", kGpioB + 0x0C, 0x0000FFFF, 0x00000000},
    // TIM2 stopped, its period at 0xFFFF, no channel driving.
    {"Tim2Cr1", kTim2 + 0x00, 0x00000081, 0x00000000},
    {"Tim2Ccmr1", kTim2 + 0x18, 0x00006868, 0x00000000},
    {"Tim2Ccer", kTim2 + 0x20, 0x00000011, 0x00000000},
    {"Tim2Psc", kTim2 + 0x28, 0x00000007, 0x00000000},
    {"Tim2Arr", kTim2 + 0x2C, 0x000003E7, 0x0000FFFF},
    {"Tim2Ccr1", kTim2 + 0x34, 0x000001F4, 0x00000000},
    // USART1: off, TXE and TC set.
    {"Usart1Sr", kUsart1 + 0x00, 0x00000000, 0x000000C0, 0x000003FF},
    {"Usart1Brr", kUsart1 + 0x08, 0x00000271, 0x00000000},
    {"Usart1Cr1", kUsart1 + 0x0C, 0x0000200C, 0x00000000},
    // SPI2: off, TXE set, the CRC polynomial 7.
    {"Spi2Cr1", kSpi2 + 0x00, 0x00000344, 0x00000000},
    {"Spi2Crcpr", kSpi2 + 0x10, 0x00000005, 0x00000007},
    // ADC1 powered down, no sequence.
    {"Adc1Cr1", kAdc1 + 0x04, 0x00000100, 0x00000000},
    {"Adc1Cr2", kAdc1 + 0x08, 0x00000101, 0x00000000},
    {"Adc1Smpr2", kAdc1 + 0x10, 0x0000003F, 0x00000000},
    {"Adc1Sqr3", kAdc1 + 0x34, 0x0000002A, 0x00000000},
    // DMA1 channel 1 off and unprogrammed.
    {"Dma1Ccr1", kDma1 + 0x08, 0x000005A0, 0x00000000},
    {"Dma1Cndtr1", kDma1 + 0x0C, 0x00000008, 0x00000000},
    {"Dma1Cpar1", kDma1 + 0x10, 0x4001244C, 0x00000000},
    // The independent watchdog: stopped, PR 0, RLR 0xFFF.
    {"IwdgPr", kIwdg + 0x04, 0x00000004, 0x00000000},
    {"IwdgRlr", kIwdg + 0x08, 0x000009C3, 0x00000FFF},
    // SysTick stopped; the SCB's vector table at 0, the grouping and priorities at 0.
    {"SysTickCtrl", kScs + 0x010, 0x00000005, 0x00000000},
    {"ScbVtor", kScs + 0xD08, 0x08000000, 0x00000000},
    {"ScbAircr", kScs + 0xD0C, 0x05FA0500, 0xFA050000},
    {"ScbShpr3", kScs + 0xD20, 0xF0000000, 0x00000000},
};

class ResetValues : public ::testing::TestWithParam<Register> {};

TEST_P(ResetValues, AreTheManualsAfterAReset) {
    const Register& r = GetParam();
    sim::Board board;
    // Every clock the image uses on, so the write reaches its device.
    ASSERT_TRUE(board.debugger_write(kRcc + 0x18, 0x00004A1C));
    ASSERT_TRUE(board.debugger_write(kRcc + 0x1C, 0x00004003));
    ASSERT_TRUE(board.debugger_write(kRcc + 0x14, 0x00000015));
    if (r.address == kIwdg + 0x04 || r.address == kIwdg + 0x08) {
        ASSERT_TRUE(board.debugger_write(kIwdg, 0x5555));  // KR: PR and RLR open
    }
    ASSERT_TRUE(board.debugger_write(r.address, r.written));
    if (r.address >= kIwdg && r.address < kIwdg + 0x10) {
        // The write crosses into the LSI domain before it shows.
        board.advance_to(board.now() + std::chrono::milliseconds(1));
    }
    const auto before = board.debugger_read(r.address);
    ASSERT_TRUE(before);
    ASSERT_NE(*before & r.mask, r.reset & r.mask)
        << "the write left the reset value: nothing to see";

    board.reset();
    ASSERT_FALSE(board.fault()) << *board.fault();
    // The peripherals' clocks are off again after the reset: on again, to read
    // them; RCC, the flash interface, the watchdog and the SCB have no gate.
    const bool gated = r.address != kIwdg + 0x04 && r.address != kIwdg + 0x08 &&
                       (r.address < kRcc || r.address >= kFlash + 0x400) && r.address < kScs;
    if (gated) {
        ASSERT_TRUE(board.debugger_write(kRcc + 0x18, 0x00004A1C));
        ASSERT_TRUE(board.debugger_write(kRcc + 0x1C, 0x00004003));
    }
    const auto after = board.debugger_read(r.address);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after & r.mask, r.reset & r.mask) << std::hex << "read 0x" << *after;
}

INSTANTIATE_TEST_SUITE_P(Registers, ResetValues, ::testing::ValuesIn(kRegisters),
                         [](const auto& p) { return std::string(p.param.name); });

// RCC_CSR's reset flags: PORRSTF and PINRSTF after power-on; RMVF clears them;
// each reset adds its own flag, and PINRSTF, since the reset circuit drives NRST
// low for every source; the flags of earlier resets stay until RMVF.
constexpr std::uint32_t kCsr = kRcc + 0x24;
constexpr std::uint32_t kLsion = 1u << 0, kLsirdy = 1u << 1, kRmvf = 1u << 24, kPinrstf = 1u << 26,
                        kPorrstf = 1u << 27, kSftrstf = 1u << 28, kIwdgrstf = 1u << 29;

struct FlagCase {
    const char* name;
    sim::ResetSource source;
    std::uint32_t flags;
};
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }
const FlagCase kFlagCases[] = {
    {"Pin", sim::ResetSource::Pin, kPinrstf},
    {"Software", sim::ResetSource::Software, kSftrstf | kPinrstf},
    {"Watchdog", sim::ResetSource::Watchdog, kIwdgrstf | kPinrstf},
    {"PowerOn", sim::ResetSource::PowerOn, kPorrstf | kPinrstf},
};
class ResetFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(ResetFlags, NameTheSourceUntilRmvfClearsThem) {
    const FlagCase& c = GetParam();
    sim::Board board;
    EXPECT_EQ(*board.debugger_read(kCsr), kPorrstf | kPinrstf);
    // The flags are read-only: a write of them changes nothing.
    ASSERT_TRUE(board.debugger_write(kCsr, kSftrstf | kIwdgrstf));
    EXPECT_EQ(*board.debugger_read(kCsr), kPorrstf | kPinrstf);
    ASSERT_TRUE(board.debugger_write(kCsr, kRmvf));
    EXPECT_EQ(*board.debugger_read(kCsr), 0u);
    board.reset(c.source);
    EXPECT_EQ(*board.debugger_read(kCsr), c.flags);
    // A second reset of another kind adds its flags to these (a power-on clears
    // the rest).
    board.reset(sim::ResetSource::Software);
    EXPECT_EQ(*board.debugger_read(kCsr), c.flags | kSftrstf | kPinrstf);
    board.reset(sim::ResetSource::PowerOn);
    EXPECT_EQ(*board.debugger_read(kCsr), kPorrstf | kPinrstf);
    // LSION is the one bit a write sets; LSIRDY follows it; a reset clears it.
    ASSERT_TRUE(board.debugger_write(kCsr, kLsion));
    EXPECT_EQ(*board.debugger_read(kCsr) & (kLsion | kLsirdy), kLsion | kLsirdy);
    board.reset(c.source);
    EXPECT_EQ(*board.debugger_read(kCsr) & (kLsion | kLsirdy), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sources, ResetFlags, ::testing::ValuesIn(kFlagCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
