// Interrupt controller set-up and the SysTick timer.
#include "stm32f10x_lib.h"

namespace {
// AIRCR ignores a write without this key in its upper half.
constexpr u32 kAircrVectKey = 0x05FA0000;
}

// The low seven bits of Offset are dropped, so the table must start on a 128-byte boundary at
// least.
void NVIC_SetVectorTable(u32 NVIC_VectTab, u32 Offset) {
    SCB->VTOR = NVIC_VectTab | (Offset & 0x1FFFFF80u);
}

// Writes the whole register instead of ORing, because the key field reads back as a different
// value.
void NVIC_PriorityGroupConfig(u32 NVIC_PriorityGroup) {
    SCB->AIRCR = kAircrVectKey | NVIC_PriorityGroup;
}

void NVIC_SystemHandlerPriorityConfig(u32 SystemHandler, u8 SystemHandlerPreemptionPriority,
                                      u8 SystemHandlerSubPriority) {
    // Four priority bits, split between pre-emption and sub-priority by PRIGROUP.
    // PRIGROUP 0 to 3 all leave the four bits to pre-emption on this core.
    u32 preemptBits = (0x700u - (SCB->AIRCR & 0x700u)) >> 8;
    // PRIGROUP 0 gives 7 here, but only four bits exist.
    if (preemptBits > 4) preemptBits = 4;
    const u32 subBits = 4 - preemptBits;
    // In group 2, pre-emption 1 and sub-priority 3 give (1 << 2) | 3 = 7, stored as 0x70. Excess
    // bits of either argument are masked off.
    u32 priority = (u32)(SystemHandlerPreemptionPriority & ((1u << preemptBits) - 1u)) << subBits;
    priority |= SystemHandlerSubPriority & ((1u << subBits) - 1u);
    // The core implements the upper four bits of each priority byte.
    priority = (priority << 4) & 0xFFu;

    reg32* shpr = SystemHandler < 4 ? &SCB->SHPR1 : SystemHandler < 8 ? &SCB->SHPR2 : &SCB->SHPR3;
    const u32 shift = (SystemHandler % 4) * 8;
    u32 value = *shpr;
    value &= ~(0xFFu << shift);
    *shpr = value | (priority << shift);
}

void SysTick_CLKSourceConfig(u32 SysTick_CLKSource) {
    if (SysTick_CLKSource == SysTick_CLKSource_HCLK) {
        SysTick->CTRL |= SysTick_CLKSource_HCLK;
    } else {
        SysTick->CTRL &= SysTick_CLKSource_HCLK_Div8;
    }
}

void SysTick_SetReload(u32 Reload) { SysTick->LOAD = Reload; }

void SysTick_CounterCmd(u32 SysTick_Counter) {
    if (SysTick_Counter == SysTick_Counter_Clear) {
        // A write to VAL zeroes the count and clears COUNTFLAG without stopping the timer.
        SysTick->VAL = SysTick_Counter_Clear;
    } else if (SysTick_Counter == SysTick_Counter_Enable) {
        SysTick->CTRL |= SysTick_Counter_Enable;
    } else {
        SysTick->CTRL &= SysTick_Counter_Disable;
    }
}

void SysTick_ITConfig(FunctionalState NewState) {
    if (NewState != DISABLE) {
        SysTick->CTRL |= systick_bits::CTRL_TICKINT;
    } else {
        SysTick->CTRL &= ~systick_bits::CTRL_TICKINT;
    }
}
