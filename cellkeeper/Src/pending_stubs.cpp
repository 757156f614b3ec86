// Stand-ins until the display and charge modules land; weak so the real ones win.
#include "ADC.h"
#include "charge.h"
#include "lcd5110.h"
#define W __attribute__((weak))
W INT16U Temperature;
W INT16U Vref;
W void display_str(INT16U, INT16U, const INT8U*) {}
W void set_cursor(INT8U, INT8U) {}
W void sprfi(INT8U*, INT16U, INT8U, INT8U) {}
W void sprfu(INT8U*, INT32U, INT8U, INT8U) {}
W void ChargeFuncExit(void) {}
W void Bat0_State_Machine(void) {}
W void Bat1_State_Machine(void) {}
W void Bat0_Discharge_Machine(void) {}
W void Bat1_Discharge_Machine(void) {}
W INT8U Bat0_Insert_Test(void) { return 0; }
W INT8U Bat1_Insert_Test(void) { return 0; }
W INT8U Bat0_Recharge_Test(void) { return 0; }
W INT8U Bat1_Recharge_Test(void) { return 0; }
