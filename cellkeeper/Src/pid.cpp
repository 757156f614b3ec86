#include "PID.h"

// Real gains; the records hold them times SCALING_FACTOR, truncated (12, 1, 0).
#define K_P 0.10
#define K_I 0.01
#define K_D 0.00

PID_DATA pidData1;
PID_DATA pidData2;

void pid_Init(int16_t p_factor, int16_t i_factor, int16_t d_factor, PID_DATA* pid) {
    pid->sumError = 0;
    pid->lastProcessValue = 0;
    pid->P_Factor = p_factor;
    pid->I_Factor = i_factor;
    pid->D_Factor = d_factor;
    pid->maxError = (int16_t)(MAX_INT / (pid->P_Factor + 1));
    // An integer quotient: the double-precision one truncates to the same value for
    // every valid factor, its fraction being at least 1 / 32768 away from a whole.
    pid->maxSumError = (int32_t)(MAX_I_TERM / ((int32_t)pid->I_Factor + 1));
}

int16_t pid_Controller(int16_t setPoint, int16_t processValue, PID_DATA* pid_st) {
    const int16_t error = (int16_t)(setPoint - processValue);

    int16_t p_term;
    if (error > pid_st->maxError) {
        p_term = MAX_INT;
    } else if (error < -pid_st->maxError) {
        p_term = -MAX_INT;
    } else {
        p_term = (int16_t)(pid_st->P_Factor * error);
    }

    // KEPT-QUIRK(pid-saturated-integral): a saturated step uses the whole
    // MAX_I_TERM, not I_Factor * maxSumError: the output goes straight to its
    // bound. The charge logic ends an operation held at the bound without its
    // current, and every operation starts from a clean record.
    int32_t i_term;
    const int32_t temp = pid_st->sumError + error;
    if (temp > pid_st->maxSumError) {
        i_term = MAX_I_TERM;
        pid_st->sumError = pid_st->maxSumError;
    } else if (temp < -pid_st->maxSumError) {
        i_term = -MAX_I_TERM;
        pid_st->sumError = -pid_st->maxSumError;
    } else {
        pid_st->sumError = temp;
        i_term = pid_st->I_Factor * pid_st->sumError;
    }

    const int16_t d_term = (int16_t)(pid_st->D_Factor * (pid_st->lastProcessValue - processValue));
    pid_st->lastProcessValue = processValue;

    int32_t ret = ((int32_t)p_term + i_term + (int32_t)d_term) / SCALING_FACTOR;
    if (ret > MAX_INT) {
        ret = MAX_INT;
    } else if (ret < -MAX_INT) {
        ret = -MAX_INT;
    }
    return (int16_t)ret;
}

void pid_Restart(PID_DATA* pid) {
    pid->sumError = 0;
    pid->lastProcessValue = 0;
}

void InitPID(void) {
    pid_Init((int16_t)(K_P * SCALING_FACTOR), (int16_t)(K_I * SCALING_FACTOR),
             (int16_t)(K_D * SCALING_FACTOR), &pidData1);
    pid_Init((int16_t)(K_P * SCALING_FACTOR), (int16_t)(K_I * SCALING_FACTOR),
             (int16_t)(K_D * SCALING_FACTOR), &pidData2);
}
