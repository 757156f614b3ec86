// Parameter and status tables, and the charge-control operations of both bays.
#pragma once

#include "Charger.h"

extern INT16U para[256];
extern INT16U status[64];
extern volatile INT32U Bat0_Charge_Time_Count;
extern volatile INT32U Bat1_Charge_Time_Count;
extern INT32U BAT_NOR_CHARGE_MAX_TIME;

void InitChargePara(void);
// Advances both elapsed-charge counters by the milliseconds since its last call.
void ChargeTimeUpdate(void);

INT8U Bat0_Insert_Test(void);
INT8U Bat1_Insert_Test(void);
INT8U Bat0_Recharge_Test(void);
INT8U Bat1_Recharge_Test(void);
INT8U Bat0_NormalCharge(void);
INT8U Bat1_NormalCharge(void);
void Bat0_State_Machine(void);
void Bat1_State_Machine(void);
INT8U Bat1_FastCharge(void);
INT8U Bat0_DisCharge(void);
INT8U Bat1_DisCharge(void);
void Bat0_Discharge_Machine(void);
void Bat1_Discharge_Machine(void);
void ChargeFuncExit(void);
