// Clock tree and flash interface.
#include "stm32f10x_lib.h"

using namespace rcc_bits;

void RCC_DeInit(void) {
    RCC->CR |= CR_HSION;
    RCC->CFGR &= 0xF8FF0000u;  // SW, HPRE, PPRE1, PPRE2, ADCPRE and MCO back to reset
    RCC->CR &= 0xFEF6FFFFu;    // HSEON, CSSON, PLLON off
    RCC->CR &= 0xFFFBFFFFu;    // HSEBYP off (only once HSE is off)
    RCC->CFGR &= 0xFF80FFFFu;  // PLLSRC, PLLXTPRE, PLLMUL, USBPRE back to reset
    RCC->CIR = 0x009F0000u;    // all clock interrupts off, pending flags cleared
}

void RCC_HSEConfig(u32 RCC_HSE) {
    RCC->CR &= ~(CR_HSEON | CR_HSEBYP);
    if (RCC_HSE == RCC_HSE_ON) {
        RCC->CR |= CR_HSEON;
    } else if (RCC_HSE == RCC_HSE_Bypass) {
        RCC->CR |= CR_HSEBYP | CR_HSEON;
    }
}

// The wait is bounded in time, not in polls: a count of polls lasts whatever the
// compiler makes of the loop (1.3 ms in the size-optimised image, too short for
// a crystal's typical 2 ms). SysTick, not yet in use this early, counts the
// core clock (the internal 8 MHz oscillator after RCC_DeInit) for the timeout,
// and is left stopped and cleared for the timebase.
ErrorStatus RCC_WaitForHSEStartUp(void) {
    using namespace systick_bits;
    SysTick->CTRL = 0;
    SysTick->LOAD = HSEStartUp_TimeOut - 1;
    SysTick->VAL = 0;
    SysTick->CTRL = CTRL_CLKSOURCE | CTRL_ENABLE;
    while (RCC_GetFlagStatus(RCC_FLAG_HSERDY) == RESET && (SysTick->CTRL & CTRL_COUNTFLAG) == 0) {
    }
    SysTick->CTRL = 0;
    SysTick->VAL = 0;
    return RCC_GetFlagStatus(RCC_FLAG_HSERDY) != RESET ? SUCCESS : ERROR;
}

void RCC_PLLConfig(u32 RCC_PLLSource, u32 RCC_PLLMul) {
    u32 cfgr = RCC->CFGR;
    cfgr &= ~(CFGR_PLLSRC | CFGR_PLLXTPRE | CFGR_PLLMUL);
    RCC->CFGR = cfgr | RCC_PLLSource | RCC_PLLMul;
}

void RCC_PLLCmd(FunctionalState NewState) {
    if (NewState != DISABLE) {
        RCC->CR |= CR_PLLON;
    } else {
        RCC->CR &= ~CR_PLLON;
    }
}

FlagStatus RCC_GetFlagStatus(u8 RCC_FLAG) {
    u32 reg = 0;
    switch (RCC_FLAG >> 5) {
        case 1: reg = RCC->CR; break;
        case 2: reg = RCC->BDCR; break;
        default: reg = RCC->CSR; break;
    }
    return (reg & (1u << (RCC_FLAG & 0x1Fu))) != 0 ? SET : RESET;
}

void RCC_SYSCLKConfig(u32 RCC_SYSCLKSource) {
    u32 cfgr = RCC->CFGR;
    RCC->CFGR = (cfgr & ~CFGR_SW) | RCC_SYSCLKSource;
}

u8 RCC_GetSYSCLKSource(void) { return (u8)(RCC->CFGR & CFGR_SWS); }

void RCC_HCLKConfig(u32 RCC_SYSCLK) {
    u32 cfgr = RCC->CFGR;
    RCC->CFGR = (cfgr & ~CFGR_HPRE) | RCC_SYSCLK;
}

void RCC_PCLK1Config(u32 RCC_HCLK) {
    u32 cfgr = RCC->CFGR;
    RCC->CFGR = (cfgr & ~CFGR_PPRE1) | RCC_HCLK;
}

void RCC_PCLK2Config(u32 RCC_HCLK) {
    u32 cfgr = RCC->CFGR;
    RCC->CFGR = (cfgr & ~CFGR_PPRE2) | (RCC_HCLK << 3);
}

void RCC_ADCCLKConfig(u32 RCC_PCLK2) {
    u32 cfgr = RCC->CFGR;
    RCC->CFGR = (cfgr & ~CFGR_ADCPRE) | RCC_PCLK2;
}

void RCC_AHBPeriphClockCmd(u32 RCC_AHBPeriph, FunctionalState NewState) {
    if (NewState != DISABLE) {
        RCC->AHBENR |= RCC_AHBPeriph;
    } else {
        RCC->AHBENR &= ~RCC_AHBPeriph;
    }
}

void RCC_APB1PeriphClockCmd(u32 RCC_APB1Periph, FunctionalState NewState) {
    if (NewState != DISABLE) {
        RCC->APB1ENR |= RCC_APB1Periph;
    } else {
        RCC->APB1ENR &= ~RCC_APB1Periph;
    }
}

void RCC_APB2PeriphClockCmd(u32 RCC_APB2Periph, FunctionalState NewState) {
    if (NewState != DISABLE) {
        RCC->APB2ENR |= RCC_APB2Periph;
    } else {
        RCC->APB2ENR &= ~RCC_APB2Periph;
    }
}

namespace {
constexpr u32 kHsiHz = 8000000;
constexpr u32 kHseHz = 8000000;
constexpr u8 kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
constexpr u8 kApbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};
constexpr u8 kAdcDiv[4] = {2, 4, 6, 8};
}  // namespace

void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks) {
    const u32 cfgr = RCC->CFGR;
    u32 sysclk = kHsiHz;
    switch ((cfgr & CFGR_SWS) >> 2) {
        case 1: sysclk = kHseHz; break;
        case 2: {
            const u32 mul = ((cfgr & CFGR_PLLMUL) >> 18) + 2;
            u32 input = kHsiHz / 2;
            if ((cfgr & CFGR_PLLSRC) != 0)
                input = (cfgr & CFGR_PLLXTPRE) != 0 ? kHseHz / 2 : kHseHz;
            sysclk = input * (mul > 16 ? 16 : mul);
            break;
        }
        default: break;
    }
    RCC_Clocks->SYSCLK_Frequency = sysclk;
    RCC_Clocks->HCLK_Frequency = sysclk >> kAhbShift[(cfgr & CFGR_HPRE) >> 4];
    RCC_Clocks->PCLK1_Frequency = RCC_Clocks->HCLK_Frequency >> kApbShift[(cfgr & CFGR_PPRE1) >> 8];
    RCC_Clocks->PCLK2_Frequency =
        RCC_Clocks->HCLK_Frequency >> kApbShift[(cfgr & CFGR_PPRE2) >> 11];
    RCC_Clocks->ADCCLK_Frequency =
        RCC_Clocks->PCLK2_Frequency / kAdcDiv[(cfgr & CFGR_ADCPRE) >> 14];
}

void FLASH_SetLatency(u32 FLASH_Latency) {
    u32 acr = FLASH->ACR;
    FLASH->ACR = (acr & ~7u) | FLASH_Latency;
}

void FLASH_PrefetchBufferCmd(u32 FLASH_PrefetchBuffer) {
    u32 acr = FLASH->ACR;
    FLASH->ACR = (acr & ~0x10u) | FLASH_PrefetchBuffer;
}
