#include "lcd5110.h"

void SPI_LCD_Init(void) {}
void LCD5110_Init(void) {}
void LCD5110_CLS(void) {}
