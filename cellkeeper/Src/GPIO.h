// Pins of the charger and the loop-count delay.
#pragma once

#include "Charger.h"

extern GPIO_InitTypeDef GPIO_InitStructure;

void InitGpio(void);
void Delay(INT32U nCount);
