// PCD8544 LCD on SPI2.
#pragma once

#include "Charger.h"

void SPI_LCD_Init(void);
void LCD5110_Init(void);
void LCD5110_CLS(void);
