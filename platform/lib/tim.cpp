// General-purpose timers TIM2 to TIM5.
#include "stm32f10x_lib.h"

using namespace tim_bits;

void TIM_TimeBaseInit(TIM_TypeDef* TIMx, TIM_TimeBaseInitTypeDef* TIM_TimeBaseInitStruct) {
    u32 cr1 = TIMx->CR1;
    cr1 &= ~(CR1_DIR | CR1_CMS | CR1_CKD);
    TIMx->CR1 =
        cr1 | TIM_TimeBaseInitStruct->TIM_CounterMode | TIM_TimeBaseInitStruct->TIM_ClockDivision;
    TIMx->ARR = TIM_TimeBaseInitStruct->TIM_Period;
    TIMx->PSC = TIM_TimeBaseInitStruct->TIM_Prescaler;
    // Must follow the PSC write: the prescaler is buffered and would otherwise change only at the
    // next update event. The forced update also restarts the counter.
    TIMx->EGR = EGR_UG;  // load the prescaler now
}

void TIM_OC1Init(TIM_TypeDef* TIMx, TIM_OCInitTypeDef* TIM_OCInitStruct) {
    // The hardware locks CC1S while CC1E is set, so the channel goes off first. CCER is copied
    // after that, and the output returns, if TIM_OutputState asks for it, only with the last
    // write.
    TIMx->CCER &= ~CCER_CC1E;
    u32 ccer = TIMx->CCER;
    u32 ccmr = TIMx->CCMR1;
    ccmr &= ~(CCMR1_OC1M | CCMR1_CC1S);
    ccmr |= TIM_OCInitStruct->TIM_OCMode;
    ccer &= ~CCER_CC1P;
    ccer |= TIM_OCInitStruct->TIM_OCPolarity | TIM_OCInitStruct->TIM_OutputState;
    TIMx->CCMR1 = ccmr;
    TIMx->CCR1 = TIM_OCInitStruct->TIM_Pulse;
    TIMx->CCER = ccer;
}

void TIM_OC2Init(TIM_TypeDef* TIMx, TIM_OCInitTypeDef* TIM_OCInitStruct) {
    TIMx->CCER &= ~CCER_CC2E;
    u32 ccer = TIMx->CCER;
    u32 ccmr = TIMx->CCMR1;
    ccmr &= ~(CCMR1_OC2M | CCMR1_CC2S);
    // Channel 2 sits eight bits above channel 1 in CCMR1 and four bits above it in CCER: a mode of
    // 0x0060 becomes 0x6000, an enable of 0x0001 becomes 0x0010.
    ccmr |= (u32)TIM_OCInitStruct->TIM_OCMode << 8;
    ccer &= ~CCER_CC2P;
    ccer |= ((u32)TIM_OCInitStruct->TIM_OCPolarity << 4) |
            ((u32)TIM_OCInitStruct->TIM_OutputState << 4);
    TIMx->CCMR1 = ccmr;
    TIMx->CCR2 = TIM_OCInitStruct->TIM_Pulse;
    TIMx->CCER = ccer;
}

void TIM_OC1PreloadConfig(TIM_TypeDef* TIMx, u16 TIM_OCPreload) {
    u32 ccmr = TIMx->CCMR1;
    // With preload on, a new CCR1 value waits for the next update event instead of changing the
    // running period.
    TIMx->CCMR1 = (ccmr & ~CCMR1_OC1PE) | TIM_OCPreload;
}

void TIM_OC2PreloadConfig(TIM_TypeDef* TIMx, u16 TIM_OCPreload) {
    u32 ccmr = TIMx->CCMR1;
    TIMx->CCMR1 = (ccmr & ~CCMR1_OC2PE) | ((u32)TIM_OCPreload << 8);
}

void TIM_ARRPreloadConfig(TIM_TypeDef* TIMx, FunctionalState NewState) {
    if (NewState != DISABLE) {
        TIMx->CR1 |= CR1_ARPE;
    } else {
        TIMx->CR1 &= ~CR1_ARPE;
    }
}

void TIM_Cmd(TIM_TypeDef* TIMx, FunctionalState NewState) {
    if (NewState != DISABLE) {
        TIMx->CR1 |= CR1_CEN;
    } else {
        TIMx->CR1 &= ~CR1_CEN;
    }
}
