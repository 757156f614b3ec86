#include "timebase.h"

#include "platform_hooks.h"

volatile INT32U SoftTimer;
volatile INT8U P500usReq;
INT16U timeu[50];

void InitTimer(void) {
    SysTick_CLKSourceConfig(SysTick_CLKSource_HCLK);
    SysTick_SetReload(36000);  // 36 001 core cycles: 500 us at 72 MHz
    // The counter's value at reset is unknown on this core: clear it, or the first
    // tick could come up to 2^24 cycles late.
    SysTick_CounterCmd(SysTick_Counter_Clear);
    SysTick_CounterCmd(SysTick_Counter_Enable);
    NVIC_SystemHandlerPriorityConfig(SystemHandler_SysTick, 3, 0);
    SysTick_ITConfig(ENABLE);
}

void SysDelay(INT32U DlyTime) {
    const INT32U OldTimer = SoftTimer;
    // The unsigned difference keeps the wait exact across the wrap of SoftTimer.
    while ((INT32U)(SoftTimer - OldTimer) < DlyTime) {
        PlatformSpin();
    }
}

INT8U ptime(INT8U no, INT16U period) {
    if (timeu[no] > 0) {
        timeu[no]--;
        return 0;
    }
    timeu[no] = period;
    return 0xFF;
}

void P500us(void) {
    static INT8U P5ms;
    if (P5ms >= 9) {
        P5ms = 0;
    } else {
        P5ms++;
    }
    if (P5ms == 1) Logic();  // the first call after reset, then every tenth
}

void MainLoop(void) {
    for (;;) {
        if (P500usReq != 0) {
            P500usReq = 0;
            P500us();
        }
        PlatformSpin();
    }
}
