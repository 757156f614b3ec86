// The virtual board's own contract: faults of the image end a run with a message
// that names them, and peripherals ignore set-up until their clock is on.
#include "board.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "Charger.h"
#include "platform_hooks.h"

using namespace std::chrono_literals;
using sim::Level;
using sim::PinId;
using sim::Port;

TEST(BoardFaults, AccessesOutsideTheModelNameWhatWasTouched) {
    struct Case {
        std::uint32_t address;
        const char* message;
    };
    const Case cases[] = {
        {RCC_BASE + 0x28, "unmodelled register RCC+0x28"},
        {0x40007000, "unmapped address 0x40007000"},  // the power controller is not on this board
        {SCB_BASE + 0x88, "unmodelled register SCS+0xD88"},  // CPACR: no FPU on this core
    };
    for (const auto& c : cases) {
        sim::Board board;
        try {
            *PERIPH_AT(reg32, c.address) = 1u;
            ADD_FAILURE() << "no fault for 0x" << std::hex << c.address;
        } catch (const sim::FirmwareFault& fault) {
            EXPECT_NE(std::string(fault.what()).find(c.message), std::string::npos) << fault.what();
        }
    }
}

namespace {
// The start-up's clock steps up to the switch to the PLL: crystal, APB1 at /2, PLL x9 locked.
void StartPllFromCrystal() {
    RCC_HSEConfig(RCC_HSE_ON);
    ASSERT_EQ(RCC_WaitForHSEStartUp(), SUCCESS);
    RCC_PCLK1Config(RCC_HCLK_Div2);
    RCC_PLLConfig(RCC_PLLSource_HSE_Div1, RCC_PLLMul_9);
    RCC_PLLCmd(ENABLE);
    while (RCC_GetFlagStatus(RCC_FLAG_PLLRDY) == RESET) {
    }
}
}  // namespace

TEST(BoardFaults, RunningAt72MHzWithTooFewFlashWaitStatesIsAFault) {
    sim::Board board;
    ASSERT_NO_FATAL_FAILURE(StartPllFromCrystal());
    EXPECT_THROW(RCC_SYSCLKConfig(RCC_SYSCLKSource_PLLCLK), sim::FirmwareFault);
    EXPECT_NE(board.fault()->find("flash latency of 0 wait states"), std::string::npos);
}

TEST(BoardFaults, AHangInARamLoopWithNoInterruptDueIsReported) {
    sim::Board board;
    // SysTick was never started, so a tick wait can never end.
    EXPECT_THROW(PlatformSpin(), sim::FirmwareFault);
}

TEST(BoardClocks, APortIgnoresSetUpUntilItsClockIsOn) {
    sim::Board board;
    GPIO_InitTypeDef init{GPIO_Pin_2, GPIO_Speed_50MHz, GPIO_Mode_Out_PP};
    GPIOB->BSRR = GP2;
    GPIO_Init(GPIOB, &init);
    EXPECT_EQ(board.level(PinId{Port::B, 2}), Level::Z);
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOB, ENABLE);
    GPIO_Init(GPIOB, &init);
    // GPIO_Init leaves the latch alone: it still holds its reset 0.
    EXPECT_EQ(board.level(PinId{Port::B, 2}), Level::Low);
}

TEST(BoardClocks, PllStartUpGives72MHzAndTheUsartDivisorFollows) {
    sim::Board board;
    FLASH_SetLatency(FLASH_Latency_2);
    ASSERT_NO_FATAL_FAILURE(StartPllFromCrystal());
    RCC_SYSCLKConfig(RCC_SYSCLKSource_PLLCLK);
    EXPECT_EQ(RCC_GetSYSCLKSource(), 0x08);
    RCC_ClocksTypeDef clocks;
    RCC_GetClocksFreq(&clocks);
    EXPECT_EQ(clocks.SYSCLK_Frequency, 72000000u);
    EXPECT_EQ(clocks.PCLK1_Frequency, 36000000u);
    EXPECT_EQ(board.rcc().sysclk_hz(), 72000000);

    RCC_APB2PeriphClockCmd(RCC_APB2Periph_USART1, ENABLE);
    USART_InitTypeDef init{115200,          USART_WordLength_8b, USART_StopBits_1,
                           USART_Parity_No, USART_Mode_Tx,       USART_HardwareFlowControl_None};
    USART_Init(USART1, &init);
    EXPECT_EQ(USART1->BRR, 625u);  // 72 MHz / 115200, exactly
}

TEST(BoardInterrupts, SysTickPriorityFollowsThePriorityGrouping) {
    struct Case {
        u32 group;              // 0 means left at its reset value
        std::uint8_t expected;  // SysTick's priority byte for pre-emption 3, sub-priority 0
    };
    const Case cases[] = {
        {0, 0x30},                     // reset PRIGROUP: all four bits pre-empt
        {NVIC_PriorityGroup_0, 0x00},  // no pre-emption bits: the 3 has nowhere to go
        {NVIC_PriorityGroup_2, 0xC0},  // two pre-emption bits
        {NVIC_PriorityGroup_4, 0x30},
    };
    for (const auto& c : cases) {
        sim::Board board;
        if (c.group != 0) NVIC_PriorityGroupConfig(c.group);
        NVIC_SystemHandlerPriorityConfig(SystemHandler_SysTick, 3, 0);
        EXPECT_EQ(board.scs().systick_priority(), c.expected) << std::hex << c.group;
    }
}

TEST(BoardFaults, AProcessorFaultOfTheImageEndsTheRunWithItsName) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "under the sanitizers the fault is theirs to report";
#endif
    sim::Board board;
    // Fault inside the image's context at its first LED pin change (the lamp test),
    // the way a stray pointer in firmware code would.
    board.add_pin_listener([](const sim::PinEvent&) {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    });
    EXPECT_EQ(board.run_for(1s), sim::RunEnd::Faulted);
    ASSERT_TRUE(board.fault());
    EXPECT_NE(board.fault()->find("hard fault of the image: invalid memory access"),
              std::string::npos)
        << *board.fault();
    // The run stays stopped: the image never resumes after a fault.
    EXPECT_EQ(board.run_for(1s), sim::RunEnd::Faulted);
}

// The host core's one way to skip a wait: a loop that reads registers back
// unchanged, with no write between, jumps to the first of their next changes
// (landing so that its next read sees it), never past the board's next event.
// Code that reads a register twice is no wait.
namespace {

constexpr std::uint32_t kUsartSr = USART1_BASE + 0x00, kUsartDr = USART1_BASE + 0x04;
constexpr std::uint32_t kUsartBrr = USART1_BASE + 0x08, kUsartCr1 = USART1_BASE + 0x0C;
constexpr std::uint32_t kRccCfgr = RCC_BASE + 0x04, kApb2enr = RCC_BASE + 0x18;
constexpr std::uint32_t kSysTickCtrl = 0xE000E010, kSysTickLoad = 0xE000E014;
constexpr std::uint32_t kSysTickVal = 0xE000E018;
constexpr std::uint32_t kTc = 1u << 6;

reg32& at(std::uint32_t address) { return *PERIPH_AT(reg32, address); }

// USART1 at 8 MHz, 115 200 baud, one byte on the line.
void send_a_byte() {
    at(kApb2enr) = 1u << 14 | 1u << 2;
    at(kUsartBrr) = 69;                  // 8 MHz / 69: 115 942 baud
    at(kUsartCr1) = 1u << 13 | 1u << 3;  // UE, TE
    // TC clears by a read of SR and then a write of DR.
    static_cast<void>(static_cast<std::uint32_t>(at(kUsartSr)));
    at(kUsartDr) = 'x';
}

}  // namespace

TEST(HostBusWaits, APollOfTcEndsAtTheFrameEndItself) {
    sim::Board board;
    send_a_byte();
    const sim::Duration frame_end = board.usart1().bit_time() * 10 + board.now();
    int reads = 0;
    while ((at(kUsartSr) & kTc) == 0) ASSERT_LT(++reads, 4);
    // Two reads of the same value, then the one at the end of the frame.
    EXPECT_EQ(reads, 2);
    ASSERT_EQ(board.usart1().bytes().size(), 1u);
    EXPECT_EQ(board.now(), board.usart1().bytes()[0].end);
    EXPECT_LE(board.now() - frame_end, board.rcc().hclk_cycle() * 4);
}

TEST(HostBusWaits, AWriteBetweenTheReadsIsNoWait) {
    sim::Board board;
    send_a_byte();
    const sim::Duration start = board.now();
    for (int i = 0; i < 3; ++i) {
        static_cast<void>(static_cast<std::uint32_t>(at(kUsartSr)));
        at(kUsartCr1) = 1u << 13 | 1u << 3;
    }
    // Six accesses of four cycles each at 8 MHz, no jump to the frame's end.
    EXPECT_EQ(board.now() - start, board.rcc().hclk_cycle() * 4 * 6);
    EXPECT_TRUE(board.usart1().bytes().empty());
}

TEST(HostBusWaits, ARegisterThatNothingChangesIsReadAgainAtItsCost) {
    sim::Board board;
    const sim::Duration start = board.now();
    for (int i = 0; i < 10; ++i) static_cast<void>(static_cast<std::uint32_t>(at(kRccCfgr)));
    EXPECT_EQ(board.now() - start, board.rcc().hclk_cycle() * 4 * 10);
}

TEST(HostBusWaits, ACounterThatChangesEveryCycleIsNeverSkipped) {
    sim::Board board;
    at(kSysTickLoad) = 0x00FFFFFF;
    at(kSysTickVal) = 0;
    at(kSysTickCtrl) = 1u << 2 | 1u;  // HCLK, enabled, no interrupt
    const sim::Duration start = board.now();
    for (int i = 0; i < 10; ++i) static_cast<void>(static_cast<std::uint32_t>(at(kSysTickVal)));
    EXPECT_EQ(board.now() - start, board.rcc().hclk_cycle() * 4 * 10);
}

TEST(HostBusWaits, AWaitNeverJumpsPastTheNextEvent) {
    sim::Board board;
    // SysTick wraps every 100 HCLK cycles, long before the byte ends (some 690).
    at(kSysTickLoad) = 99;
    at(kSysTickVal) = 0;
    at(kSysTickCtrl) = 1u << 2 | 1u;
    send_a_byte();
    const sim::Duration wrap = *board.scs().next_wrap();
    ASSERT_LT(wrap, board.now() + board.usart1().bit_time() * 10);
    // The poll reads TC twice, then stops at the wrap: COUNTFLAG is set there.
    static_cast<void>(static_cast<std::uint32_t>(at(kUsartSr)));
    static_cast<void>(static_cast<std::uint32_t>(at(kUsartSr)));
    EXPECT_LE(board.now(), wrap);
    EXPECT_GE(board.now() + board.rcc().hclk_cycle() * 4, wrap);
    EXPECT_NE(at(kSysTickCtrl) & 1u << 16, 0u);
    EXPECT_TRUE(board.usart1().bytes().empty());
}
