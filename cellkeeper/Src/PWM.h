// Charge (TIM2) and discharge (TIM3) PWM outputs.
#pragma once

void InitPWM(void);
