#include "PWM.h"

void InitPWM(void) {}
