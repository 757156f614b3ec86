// Fixed-point PID regulator, one record per bay.
#pragma once

#include <cstdint>

#include "Charger.h"

#define SCALING_FACTOR 128
#define MAX_INT 0x0384  // output bound, +-900: not the 16-bit maximum
#define MAX_LONG INT32_MAX
#define MAX_I_TERM (MAX_LONG / 2)

struct PID_DATA {
    int16_t lastProcessValue;
    int32_t sumError;
    int16_t P_Factor;
    int16_t I_Factor;
    int16_t D_Factor;
    int16_t maxError;
    int32_t maxSumError;
};
typedef PID_DATA pidData_t;

extern PID_DATA pidData1;  // every regulated operation of bay 0
extern PID_DATA pidData2;  // every regulated operation of bay 1

void pid_Init(int16_t p_factor, int16_t i_factor, int16_t d_factor, PID_DATA* pid);
int16_t pid_Controller(int16_t setPoint, int16_t processValue, PID_DATA* pid_st);
// Clears the record's state and keeps its gains: each regulated operation of a bay
// starts from it.
void pid_Restart(PID_DATA* pid);
void InitPID(void);
