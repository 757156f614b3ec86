// Independent watchdog: a down-counter on the LSI that resets the chip when it
// reaches 0. PR and RLR take writes only after the access key, and a new value
// reaches the counter's clock domain some LSI cycles later (PVU, RVU in SR).
#include "stm32f10x_lib.h"

void IWDG_WriteAccessCmd(u16 IWDG_WriteAccess) { IWDG->KR = IWDG_WriteAccess; }

void IWDG_SetPrescaler(u8 IWDG_Prescaler) { IWDG->PR = IWDG_Prescaler & iwdg_bits::PR_PR; }

void IWDG_SetReload(u16 Reload) { IWDG->RLR = Reload & iwdg_bits::RLR_RL; }

void IWDG_ReloadCounter(void) { IWDG->KR = iwdg_bits::KR_RELOAD; }

void IWDG_Enable(void) { IWDG->KR = iwdg_bits::KR_START; }

FlagStatus IWDG_GetFlagStatus(u16 IWDG_FLAG) { return (IWDG->SR & IWDG_FLAG) != 0 ? SET : RESET; }
