#include "PID.h"

void InitPID(void) {}
