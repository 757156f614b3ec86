// Parameter and status tables, and the charge-control operations of both bays.
#pragma once

#include "Charger.h"

extern INT16U para[256];
extern INT16U status[64];
extern volatile INT32U Bat0_Charge_Time_Count;
extern volatile INT32U Bat1_Charge_Time_Count;
extern INT32U BAT_NOR_CHARGE_MAX_TIME;

// Each bay's regulation watch (charge.cpp): the ceiling on its duty and the
// periodic check that both sense inputs answer a load.
struct LOOP_WATCH {
    INT8U high;            // the duty was above its ceiling on the last step
    INT8U lost;            // 0, LOST_CURRENT or LOST_VOLTAGE: why the operation ended
    INT8U current_misses;  // checks in a row whose current did not answer the load
    INT8U voltage_misses;  // the same for the voltage
    INT8U steps;           // steps since the last check
    INT16S rise_mV;        // the last check: the voltage the load added
    INT16S answer_mA;      // and the current it added
    INT32U since;          // SoftTimer when the duty went above its ceiling
};
#define LOST_CURRENT 1
#define LOST_VOLTAGE 2
extern LOOP_WATCH loopWatch1;  // bay 0
extern LOOP_WATCH loopWatch2;  // bay 1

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
