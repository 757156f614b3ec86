#include "stm32f10x_it.h"

#include "timebase.h"

// A processor fault stops the firmware here; the outputs keep their last levels.
void HardFaultException(void) {
    for (;;) {
    }
}
void MemManageException(void) {
    for (;;) {
    }
}
void BusFaultException(void) {
    for (;;) {
    }
}
void UsageFaultException(void) {
    for (;;) {
    }
}

void NMIException(void) {}
void SVCHandler(void) {}
void DebugMonitor(void) {}
void PendSVC(void) {}

// The only interrupt the images enable: one tick every 500 us.
void SysTickHandler(void) {
    SoftTimer = SoftTimer + 1;
    P500usReq = 0xFF;
}
