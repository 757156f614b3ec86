#include "GPIO.h"

#include "Charger.h"

// The PWM, keypad, backlight and LCD pins are left in their reset state
// (floating inputs): this image drives nothing but the LED lines.
void InitGpio(void) {
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOA | RCC_APB2Periph_GPIOB, ENABLE);

    GPIO_InitTypeDef init;
    init.GPIO_Pin = GPIO_Pin_2 | GPIO_Pin_3 | GPIO_Pin_4 | GPIO_Pin_5;
    init.GPIO_Speed = GPIO_Speed_50MHz;
    init.GPIO_Mode = GPIO_Mode_AIN;
    GPIO_Init(GPIOA, &init);

    init.GPIO_Pin = GPIO_Pin_0 | GPIO_Pin_1;
    GPIO_Init(GPIOB, &init);

    init.GPIO_Pin = GPIO_Pin_8;
    init.GPIO_Mode = GPIO_Mode_Out_PP;
    GPIO_Init(GPIOA, &init);

    init.GPIO_Pin = GPIO_Pin_2 | GPIO_Pin_6 | GPIO_Pin_10;
    GPIO_Init(GPIOB, &init);

    init.GPIO_Pin = GPIO_Pin_9;  // USART1 TX
    init.GPIO_Mode = GPIO_Mode_AF_PP;
    GPIO_Init(GPIOA, &init);

    init.GPIO_Pin = GPIO_Pin_10;  // USART1 RX, never read
    init.GPIO_Mode = GPIO_Mode_IN_FLOATING;
    GPIO_Init(GPIOA, &init);
}
