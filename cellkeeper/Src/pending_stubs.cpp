// Stand-ins until the charge module lands; weak so the real ones win.
#include "charge.h"
#define W __attribute__((weak))
W void ChargeFuncExit(void) {}
W void Bat0_State_Machine(void) {}
W void Bat1_State_Machine(void) {}
W void Bat0_Discharge_Machine(void) {}
W void Bat1_Discharge_Machine(void) {}
W INT8U Bat0_Insert_Test(void) { return 0; }
W INT8U Bat1_Insert_Test(void) { return 0; }
W INT8U Bat0_Recharge_Test(void) { return 0; }
W INT8U Bat1_Recharge_Test(void) { return 0; }
