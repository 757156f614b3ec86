// PCD8544 LCD on SPI2, the text layer with its cell shadow and cursor, and the
// fixed-point number fields.
#pragma once

#include "Charger.h"

extern INT8U scr[14][3];  // last byte drawn in each character cell
extern INT8U cursor_x, cursor_y, cursor_mode;
extern const INT8U hex2asc[16];
extern const INT8U hex2asc1[16];

void SPI_LCD_Init(void);
INT8U SPI2_SendByte(INT8U byte);
void LCD5110_Init(void);
void LCD5110_CLS(void);
void LCD_GOTOXY(INT8U x, INT8U y);
void LCD5110_PUT_ASC12(INT8U x, INT8U y, INT16U index);
void LCD5110_PUT_HZK12(INT8U x, INT8U y, INT16U index);
INT16U gethzindex(const INT8U* buf);
void display_str(INT16U x, INT16U y, const INT8U* text);
void sprfi(INT8U* buf, INT16U num, INT8U dot, INT8U len);
void sprfu(INT8U* buf, INT32U num, INT8U dot, INT8U len);
void set_cursor(INT8U x, INT8U y);
