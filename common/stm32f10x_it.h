// Exception handlers shared by both images; the vector table names them.
#pragma once

extern "C" {
void NMIException(void);
void HardFaultException(void);
void MemManageException(void);
void BusFaultException(void);
void UsageFaultException(void);
void SVCHandler(void);
void DebugMonitor(void);
void PendSVC(void);
void SysTickHandler(void);
}
