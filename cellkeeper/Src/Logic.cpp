#include "Logic.h"

#include "ADC.h"
#include "Key.h"
#include "MENU.h"
#include "Watchdog.h"
#include "charge.h"
#include "timebase.h"

INT8U Led0ChargeStat;
INT8U Led1ChargeStat;
INT8U KeyCode;

// The watchdog is reloaded only once the screen's pass has returned, the pass in
// which the charge-function screens step the charge machines: a loop that still
// ticks but no longer gets through the keys, the screen and the machines (a wait
// on a flag that never comes, anywhere in them) resets the chip, which starts
// again with every output off.
void Logic(void) {
    ChargeTimeUpdate();      // the elapsed-charge counters follow SoftTimer
    if (ptime(0, 8) != 0) {  // every 9th pass, 45 ms
        KeyCode = ReadKey();
        process_key(KeyCode);
        display_menu();
        FeedWatchdog();
    }
    const INT16U CpuTimer = 199;
    if (ptime(2, CpuTimer) != 0) {  // every 200th pass, 1 s
        GetChargeMeasure();
    }
    if (ptime(3, 19) != 0) {  // every 20th pass, 100 ms
        LedPass();
    }
}

// Every pass rewrites both elements of both bays, red before green. A flashing
// element toggles whatever level it had: the flash has no phase of its own.
void LedPass(void) {
    switch (Led0ChargeStat) {
        case RedOn:
            Led1On;
            Led2Off;
            break;
        case GreenOn:
            Led1Off;
            Led2On;
            break;
        case RedFlash10HZ:
            Led1Flash;
            Led2Off;
            break;
        case GreenFlash10HZ:
            Led1Off;
            Led2Flash;
            break;
        case OrangeOn:
            Led1On;
            Led2On;
            break;
        default:
            Led1Off;
            Led2Off;
            break;  // AllOff and any invalid mode
    }
    switch (Led1ChargeStat) {
        case RedOn:
            Led3On;
            Led4Off;
            break;
        case GreenOn:
            Led3Off;
            Led4On;
            break;
        case RedFlash10HZ:
            Led3Flash;
            Led4Off;
            break;
        case GreenFlash10HZ:
            Led3Off;
            Led4Flash;
            break;
        case OrangeOn:
            Led3On;
            Led4On;
            break;
        default:
            Led3Off;
            Led4Off;
            break;
    }
}
