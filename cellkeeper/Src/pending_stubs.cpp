// Stand-ins until the measurement and charge modules land; weak so the real ones win.
#include "ADC.h"
#include "charge.h"
#define W __attribute__((weak))
W INT16U Temperature;
W INT16U Vref;
W void ChargeFuncExit(void) {}
W void Bat0_State_Machine(void) {}
W void Bat1_State_Machine(void) {}
W void Bat0_Discharge_Machine(void) {}
W void Bat1_Discharge_Machine(void) {}
W INT8U Bat0_Insert_Test(void) { return 0; }
W INT8U Bat1_Insert_Test(void) { return 0; }
W INT8U Bat0_Recharge_Test(void) { return 0; }
W INT8U Bat1_Recharge_Test(void) { return 0; }
#include "PID.h"
W PID_DATA pidData1;
W PID_DATA pidData2;
