// The bench image: brings the board up and reports the eight analogue channels
// on the serial port, as fast as the line allows.
#include "ADC.h"
#include "Charger.h"
#include "GPIO.h"
#include "UartDMA.h"
#include "clock.h"
#include "serial.h"
#include "timebase.h"

namespace {

// Hundredths of a volt at the pin on a 3.30 V scale.
INT16U PinCentivolts(INT16U entry) { return (INT16U)((INT32U)entry * 330 / 4096); }

// Whole degrees from the chip's sensor: 1.42 V at 25 C, 4.35 mV per degree.
INT16U ChipDegrees(INT16U entry) {
    const double degrees = (1.42 - (double)entry * 3.3 / 4096) * 1000 / 4.35 + 25;
    return degrees < 0 ? 0 : (INT16U)degrees;
}

void PrintCentivolts(const char* label, INT16U value) {
    LogPrintf(label, value / 100, (value % 100) / 10, value % 10);
}

}  // namespace

// The 5 ms task of this image: one report block, then the LED lines low.
void Logic(void) {
    // Each entry is read once: the DMA keeps overwriting the array meanwhile.
    Temperature_1 = PinCentivolts(ADC_ConvertedValue[0]);
    Temperature_2 = PinCentivolts(ADC_ConvertedValue[1]);
    Current_1 = PinCentivolts(ADC_ConvertedValue[2]);
    Current_2 = PinCentivolts(ADC_ConvertedValue[3]);
    Voltage_1 = PinCentivolts(ADC_ConvertedValue[4]);
    Voltage_2 = PinCentivolts(ADC_ConvertedValue[5]);
    Temperature = ChipDegrees(ADC_ConvertedValue[6]);
    Vref = PinCentivolts(ADC_ConvertedValue[7]);

    PrintCentivolts(" Temperature_1            %d.%d%d  V \r\n", Temperature_1);
    PrintCentivolts(" Temperature_2            %d.%d%d  V \r\n", Temperature_2);
    PrintCentivolts(" Current_1                %d.%d%d  V \r\n", Current_1);
    PrintCentivolts(" Current_2                %d.%d%d  V \r\n", Current_2);
    PrintCentivolts(" Voltage_1                %d.%d%d  V \r\n", Voltage_1);
    PrintCentivolts(" Voltage_2                %d.%d%d  V \r\n", Voltage_2);
    LogPrintf(" STM32 Temperature        %d  C \r\n", Temperature);
    PrintCentivolts(" STM32 Vref               %d.%d%d  V \r\n\n", Vref);

    GPIO_ResetBits(GPIOA, GPIO_Pin_8);
    GPIO_ResetBits(GPIOB, GPIO_Pin_6);
    GPIO_ResetBits(GPIOB, GPIO_Pin_2);
    GPIO_ResetBits(GPIOB, GPIO_Pin_10);
}

int main(void) {
    RCC_Configuration();
    NVIC_Configuration();
    InitGpio();
    InitTimer();
    InitUart();
    InitADC();
    SysDelay(30);  // 15 ms
    PrintBanner();
    MainLoop();
}
