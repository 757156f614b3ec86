#include "stm32f10x_it.h"

#include "Charger.h"
#include "platform_hooks.h"
#include "stm32f10x.h"
#include "timebase.h"

// A processor fault stops the firmware. Before anything else the four charge and
// discharge outputs go off, in a way that holds whatever state TIM2 and TIM3 are
// in (running, stopped, a channel forced active, a wild compare value): PA0, PA1,
// PA6 and PA7 become plain outputs driven low, so the pins no longer follow the
// timers at all, and the timers' channels are forced inactive with compare 0,
// taken at once by an update event. Port A's clock is switched on first: with it
// off the pins would ignore the writes. Plain register writes only, nothing that
// reads the tables or pushes onto the stack: a fault that came from a stack run
// off the bottom of RAM would fault again on the first push and lock the core up
// with the outputs still driven. So it is inlined into the handler, which never
// returns and has no frame. The four fault vectors name that one handler: four
// copies of it, identical, were folded by the compiler into three that push a
// frame and call the fourth.
//
// The handler then waits without reloading the watchdog, which resets the chip:
// the charger starts again as from power-on, with every output off.
__attribute__((always_inline)) static inline void OutputsOff(void) {
    const INT16U pins = GP0 | GP1 | GP6 | GP7;
    RCC->APB2ENR = RCC->APB2ENR | 0x0004u;  // GPIOA
    GPIOA->BRR = pins;
    // CNF 00, MODE 11: general-purpose push-pull output, 50 MHz.
    GPIOA->CRL = (GPIOA->CRL & ~0xFF0000FFu) | 0x33000033u;
    // OC1M and OC2M 100: forced inactive; CC1S and CC2S 00: outputs.
    TIM2->CCMR1 = 0x4040u;
    TIM2->CCR1 = 0;
    TIM2->CCR2 = 0;
    TIM2->EGR = 0x0001u;
    TIM3->CCMR1 = 0x4040u;
    TIM3->CCR1 = 0;
    TIM3->CCR2 = 0;
    TIM3->EGR = 0x0001u;
}

__attribute__((always_inline)) static inline void FaultStop(void) {
    OutputsOff();
    for (;;) {
        PlatformSpin();
    }
}

void HardFaultException(void) { FaultStop(); }
void MemManageException(void) __attribute__((alias("HardFaultException")));
void BusFaultException(void) __attribute__((alias("HardFaultException")));
void UsageFaultException(void) __attribute__((alias("HardFaultException")));

void NMIException(void) {}
void SVCHandler(void) {}
void DebugMonitor(void) {}
void PendSVC(void) {}

// The only interrupt the images enable: one tick every 500 us.
void SysTickHandler(void) {
    SoftTimer = SoftTimer + 1;
    P500usReq = 0xFF;
}
