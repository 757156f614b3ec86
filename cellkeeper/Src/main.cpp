// Start-up of the charger image.
#include "ADC.h"
#include "Charger.h"
#include "GPIO.h"
#include "PID.h"
#include "PWM.h"
#include "Uart.h"
#include "Watchdog.h"
#include "charge.h"
#include "clock.h"
#include "lcd5110.h"
#include "serial.h"
#include "timebase.h"

static void InitGlobal(void) { InitChargePara(); }

int main(void) {
    RCC_Configuration();
    NVIC_Configuration();
    // From here on a stall resets the chip. Before this point the outputs are
    // still in their reset state (floating, the stages off), so a clock that never
    // becomes ready leaves a dead but safe board.
    InitWatchdog();
    InitGpio();
    InitPID();
    InitTimer();
    InitUart();
    InitADC();
    InitPWM();
    InitGlobal();

    // Lamp test. The backlight stays on for good.
    LcdBacklightOn;
    Led1On;
    Led2On;
    Led3On;
    Led4On;
    SysDelay(1000);
    Led1Off;
    Led2Off;
    Led3Off;
    Led4Off;

    SPI_LCD_Init();
    SysDelay(50);  // the LCD's reset stays low for these 25 ms
    LCD5110_Init();
    LCD5110_CLS();

    PrintBanner();
    MainLoop();
}
