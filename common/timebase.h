// 500 us timebase, software timers and the main loop.
#pragma once

#include "Charger.h"

extern volatile INT32U SoftTimer;  // ticks since the timebase started; wraps after ~24.8 days
extern volatile INT8U P500usReq;   // tick request: a flag, not a count
extern INT16U timeu[50];           // down-counters of the software timers

void InitTimer(void);
void SysDelay(INT32U DlyTime);
INT8U ptime(INT8U no, INT16U period);

// Runs forever: one call of P500us per merged tick request.
[[noreturn]] void MainLoop(void);
// The 500 us task: runs the image's 5 ms task, Logic, on one call in ten.
void P500us(void);
void Logic(void);  // each image's own
