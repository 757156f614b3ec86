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
        sim::Board::allow_another_board();  // none of these boards runs the image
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
        sim::Board::allow_another_board();  // the library calls keep no state of their own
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

TEST(BoardLifetime, ASecondBoardIsRefusedWhileTheFirstLivesAndAfterItIsGone) {
    std::optional<sim::Board> first(std::in_place);
    EXPECT_THROW(sim::Board{}, std::logic_error);
    first.reset();
    // It would inherit the image's static state from the first one.
    EXPECT_THROW(sim::Board{}, std::logic_error);
    sim::Board::allow_another_board();
    EXPECT_NO_THROW(sim::Board{});
    EXPECT_THROW(sim::Board{}, std::logic_error);  // the allowance was for one board
}
