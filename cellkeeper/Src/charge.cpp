#include "charge.h"

INT16U para[256];
INT16U status[64];
volatile INT32U Bat0_Charge_Time_Count;
volatile INT32U Bat1_Charge_Time_Count;
INT32U BAT_NOR_CHARGE_MAX_TIME;

void InitChargePara(void) {
    para[2] = 1850;  // presence threshold and normal-charge end voltage, mV
    para[4] = 100;   // resistance acceptance limit, mOhm
    para[1] = 400;   // insertion-test probe duty
    para[3] = 500;   // resistance-test load duty
    para[7] = 1100;  // discharge end voltage, mV

    BAT_NOR_CHARGE_MAX_TIME = 57600000;

    status[3] = 1800;  // reference current, mA
    para[45] = 1200;   // bay 1 fast charge: precharge end voltage, mV
    para[47] = 1800;   // bay 1 fast charge: fast-charge end voltage, mV
    // The fast-charge currents derive from the reference current in double precision.
    para[44] = (INT16U)(INT32U)((double)status[3] * 0.1);
    para[46] = (INT16U)(INT32U)((double)status[3] * 0.4);

    status[7] = 1;
    status[8] = 0;
    para[38] = 0;
    para[33] = 0;
    status[9] = 1;

    status[27] = 1;
    para[156] = 0;
    para[133] = 0;
    para[157] = 0;
    status[29] = 1;
}
