// Parameter and status tables, and the charge-control operations of both bays.
#pragma once

#include "Charger.h"

extern INT16U para[256];
extern INT16U status[64];
extern volatile INT32U Bat0_Charge_Time_Count;
extern volatile INT32U Bat1_Charge_Time_Count;
extern INT32U BAT_NOR_CHARGE_MAX_TIME;

void InitChargePara(void);
