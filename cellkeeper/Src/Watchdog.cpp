#include "Watchdog.h"

#include "clock.h"
#include "stm32f10x_lib.h"

// The window must hold the longest work that blocks the 5 ms task: a pass of the
// standard-charge screen that runs the resistance tests of both bays, 1.1 s at
// 72 MHz with a burst of log lines, nine times that (10 s) on the internal
// oscillator when the crystal has not started, where every SysDelay lasts nine
// times as long while the watchdog's LSI keeps its own pace. The LSI runs at
// 30 to 60 kHz (40 kHz typical), so each window is chosen at 60 kHz and is
// longer on a slower part:
//  - on the crystal: prescaler 64, reload 2499: 4.0 s at 40 kHz, 2.7 s at 60 kHz,
//    2.4 times the longest pass;
//  - on the internal oscillator: prescaler 256, reload 4095 (the longest the
//    watchdog has): 26.2 s at 40 kHz, 17.5 s at 60 kHz, 1.7 times it.
#define WATCHDOG_RELOAD_CRYSTAL 2499
#define WATCHDOG_RELOAD_INTERNAL 4095

// Started first, so that it counts from its reset value 0xFFF while it is set up.
void InitWatchdog(void) {
    IWDG_Enable();
    IWDG_WriteAccessCmd(IWDG_WriteAccess_Enable);
    if (HSEStartUpStatus == SUCCESS) {
        IWDG_SetPrescaler(IWDG_Prescaler_64);
        IWDG_SetReload(WATCHDOG_RELOAD_CRYSTAL);
    } else {
        IWDG_SetPrescaler(IWDG_Prescaler_256);
        IWDG_SetReload(WATCHDOG_RELOAD_INTERNAL);
    }
    // The counter takes the new values only once they have crossed into its
    // clock domain; reloaded before that it would count the old ones.
    while (IWDG_GetFlagStatus(IWDG_FLAG_PVU) == SET || IWDG_GetFlagStatus(IWDG_FLAG_RVU) == SET) {
    }
    IWDG_ReloadCounter();
}

void FeedWatchdog(void) { IWDG_ReloadCounter(); }
