// Charge (TIM2) and discharge (TIM3) PWM outputs. Duties are compare counts of a
// 1000-count period, written straight into CCR1/CCR2.
#pragma once

#include "Charger.h"

extern INT16U CCR1_Val;
extern INT16U CCR2_Val;

void InitPWM(void);
void Init_Charge_PWM(void);
void Init_Discharge_PWM(void);
// The compare value a controller demand is applied as: above 900 as 900,
// negative as 0, anything else unchanged.
INT16U DemandToDuty(INT16S demand);
