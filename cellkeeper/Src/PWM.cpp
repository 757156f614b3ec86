#include "PWM.h"

INT16U CCR1_Val = 0;
INT16U CCR2_Val = 0;

TIM_TimeBaseInitTypeDef TIM_TimeBaseStructure;
TIM_OCInitTypeDef TIM_OCInitStructure;

// The highest duty a regulated operation commands, of a 1000-count period.
static const INT16U MAX_DUTY = 900;

void InitPWM(void) {
    Init_Charge_PWM();
    Init_Discharge_PWM();
}

// 999 + 1 counts of the 72 MHz timer clock: 72 kHz. The compare preload makes a
// new duty start with a whole period. Both stages are set up alike.
static void InitPwmTimer(TIM_TypeDef* TIMx) {
    TIM_TimeBaseStructure.TIM_Period = 999;
    TIM_TimeBaseStructure.TIM_Prescaler = 0;
    TIM_TimeBaseStructure.TIM_ClockDivision = TIM_CKD_DIV1;
    TIM_TimeBaseStructure.TIM_CounterMode = TIM_CounterMode_Up;
    TIM_TimeBaseInit(TIMx, &TIM_TimeBaseStructure);

    TIM_OCInitStructure.TIM_OCMode = TIM_OCMode_PWM1;
    TIM_OCInitStructure.TIM_OutputState = TIM_OutputState_Enable;
    TIM_OCInitStructure.TIM_Pulse = CCR1_Val;
    TIM_OCInitStructure.TIM_OCPolarity = TIM_OCPolarity_High;
    TIM_OC1Init(TIMx, &TIM_OCInitStructure);
    TIM_OC1PreloadConfig(TIMx, TIM_OCPreload_Enable);

    TIM_OCInitStructure.TIM_Pulse = CCR2_Val;
    TIM_OC2Init(TIMx, &TIM_OCInitStructure);
    TIM_OC2PreloadConfig(TIMx, TIM_OCPreload_Enable);

    TIM_ARRPreloadConfig(TIMx, ENABLE);
    TIM_Cmd(TIMx, ENABLE);
}

void Init_Charge_PWM(void) { InitPwmTimer(TIM2); }

void Init_Discharge_PWM(void) { InitPwmTimer(TIM3); }

INT16U DemandToDuty(INT16S demand) {
    if (demand > (INT16S)MAX_DUTY) return MAX_DUTY;
    if (demand < 0) return 0;
    return (INT16U)demand;
}
