#include "lcd5110.h"

#include <string.h>

#include "ZIKU.h"

INT8U scr[14][3];
INT8U cursor_x = 0;
INT8U cursor_y = 0;
INT8U cursor_mode = 1;

const INT8U hex2asc[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                           '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
const INT8U hex2asc1[16] = {' ', '1', '2', '3', '4', '5', '6', '7',
                            '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

// The text grid: 14 columns of 6 pixels, 3 lines of two banks.
#define SCR_COLUMNS 14
#define SCR_LINES 3
#define LATIN_GLYPHS 128
#define HANZI_GLYPHS 56

// ---- the controller ---------------------------------------------------------
// PB14 is SPI2's data input on this chip; here it selects data or command, and
// what SPI2 receives on it is thrown away.

void SPI_LCD_Init(void) {
    GPIO_InitTypeDef GPIO_InitStructure;
    SPI_InitTypeDef SPI_InitStructure;

    RCC_APB1PeriphClockCmd(RCC_APB1Periph_SPI2, ENABLE);
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOB, ENABLE);

    GPIO_InitStructure.GPIO_Pin = GPIO_Pin_11 | GPIO_Pin_12;  // reset, chip enable
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_10MHz;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_Out_PP;
    GPIO_Init(GPIOB, &GPIO_InitStructure);
    // Selected for good, and held in reset until LCD5110_Init.
    GPIOB->BRR = GP12;
    GPIOB->BRR = GP11;

    GPIO_InitStructure.GPIO_Pin = GPIO_Pin_13 | GPIO_Pin_15;  // clock, data out
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AF_PP;
    GPIO_Init(GPIOB, &GPIO_InitStructure);

    GPIO_InitStructure.GPIO_Pin = GPIO_Pin_14;  // data/command
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_Out_PP;
    GPIO_Init(GPIOB, &GPIO_InitStructure);

    SPI_InitStructure.SPI_Direction = SPI_Direction_2Lines_FullDuplex;
    SPI_InitStructure.SPI_Mode = SPI_Mode_Master;
    SPI_InitStructure.SPI_DataSize = SPI_DataSize_8b;
    SPI_InitStructure.SPI_CPOL = SPI_CPOL_High;
    SPI_InitStructure.SPI_CPHA = SPI_CPHA_2Edge;
    SPI_InitStructure.SPI_NSS = SPI_NSS_Soft;
    SPI_InitStructure.SPI_BaudRatePrescaler = SPI_BaudRatePrescaler_256;  // 140.625 kHz
    SPI_InitStructure.SPI_FirstBit = SPI_FirstBit_MSB;
    SPI_InitStructure.SPI_CRCPolynomial = 7;
    SPI_Init(SPI2, &SPI_InitStructure);
    SPI_Cmd(SPI2, ENABLE);
}

// Returns only once the eighth bit is out, so the caller may switch the
// data/command line straight away.
INT8U SPI2_SendByte(INT8U byte) {
    while (SPI_I2S_GetFlagStatus(SPI2, SPI_I2S_FLAG_TXE) == RESET) {
    }
    SPI_I2S_SendData(SPI2, byte);
    while (SPI_I2S_GetFlagStatus(SPI2, SPI_I2S_FLAG_RXNE) == RESET) {
    }
    return (INT8U)SPI_I2S_ReceiveData(SPI2);
}

void LCD5110_Init(void) {
    // Reset has been low since SPI_LCD_Init, at least the 25 ms main waits.
    GPIOB->BSRR = GP11;
    GPIOB->BRR = GP14;
    SPI2_SendByte(0x21);  // extended instructions, chip active, horizontal addressing
    SPI2_SendByte(0xC8);  // Vop 0x48: the contrast
    SPI2_SendByte(0x06);  // temperature coefficient 2
    SPI2_SendByte(0x13);  // bias 3
    SPI2_SendByte(0x20);  // back to the basic instructions
    SPI2_SendByte(0x0C);  // display on, normal video
}

void LCD5110_CLS(void) {
    INT16U i;

    GPIOB->BRR = GP14;
    SPI2_SendByte(0x80);
    SPI2_SendByte(0x40);
    GPIOB->BSRR = GP14;
    // 84 columns by 6 banks; the last byte wraps the pointer back to column 0, bank 0.
    for (i = 0; i < 504; i++) SPI2_SendByte(0x00);
}

void LCD_GOTOXY(INT8U x, INT8U y) {
    GPIOB->BRR = GP14;
    SPI2_SendByte((INT8U)(0x80 + x));
    SPI2_SendByte((INT8U)(0x40 + y));
}

// ---- glyphs and text ----------------------------------------------------------

// A code past the font (a byte of 0x80 or more that is not part of a Hanzi)
// draws the blank glyph rather than whatever memory follows the table.
void LCD5110_PUT_ASC12(INT8U x, INT8U y, INT16U index) {
    const INT8U* glyph = ascii[index < LATIN_GLYPHS ? index : 0];
    const INT8U invert = (x == cursor_x && y == cursor_y && cursor_mode != 0) ? 0xFF : 0x00;
    const INT8U px = (INT8U)(6 * x);
    INT8U i;

    LCD_GOTOXY(px, y);
    GPIOB->BSRR = GP14;
    for (i = 0; i < 6; i++) SPI2_SendByte((INT8U)(glyph[i] ^ invert));
    LCD_GOTOXY(px, (INT8U)(y + 1));
    GPIOB->BSRR = GP14;
    for (i = 6; i < 12; i++) SPI2_SendByte((INT8U)(glyph[i] ^ invert));
}

// The cursor marks digits; a Hanzi on its cell is drawn normally.
void LCD5110_PUT_HZK12(INT8U x, INT8U y, INT16U index) {
    const INT8U* glyph = Hzk[index < HANZI_GLYPHS ? index : 0];
    const INT8U px = (INT8U)(6 * x);
    INT8U i;

    LCD_GOTOXY(px, y);
    GPIOB->BSRR = GP14;
    for (i = 0; i < 12; i++) SPI2_SendByte(glyph[i]);
    LCD_GOTOXY(px, (INT8U)(y + 1));
    GPIOB->BSRR = GP14;
    for (i = 12; i < 24; i++) SPI2_SendByte(glyph[i]);
}

// The search stops before the trailing single space, so it covers entries 0 to 54
// and finds the first 电 (17), never its twin at 39.
INT16U gethzindex(const INT8U* buf) {
    const INT16U limit = (INT16U)(strlen((const char*)HzkIndex) - 2);
    INT16U i;
    INT16U n = 0;

    for (i = 0; i < limit; i += 2, n++) {
        if (buf[0] == HzkIndex[i] && buf[1] == HzkIndex[i + 1]) return n;
    }
    return 0;
}

// Draws only the cells whose shadow differs from the text, plus the cursor cell.
// Nothing is drawn outside the 14 x 3 grid: a line whose lower bank would lie
// below bank 5 has no cells, text past column 13 is dropped, and so is a Hanzi
// that would straddle the right edge (half a character reads as a different one).
void display_str(INT16U x, INT16U y, const INT8U* text) {
    const INT8U* p = text;
    INT16U line;
    INT8U c0, c1;

    if (y > 4) return;
    line = (INT16U)(y / 2);
    while (*p != 0 && x < SCR_COLUMNS) {
        c0 = p[0];
        c1 = p[1];
        if (c0 >= 0xA0 && c1 >= 0xA0) {
            if (x + 1 >= SCR_COLUMNS) break;
            if (scr[x][line] != c0 || scr[x + 1][line] != c1) {
                LCD5110_PUT_HZK12((INT8U)x, (INT8U)y, gethzindex(p));
                scr[x][line] = c0;
                scr[x + 1][line] = c1;
            }
            x += 2;
            p += 2;
        } else {
            const INT8U at_cursor = (x == cursor_x && y == cursor_y) ? 1 : 0;
            if (at_cursor) scr[x][line] = 0;
            if (scr[x][line] != c0) {
                LCD5110_PUT_ASC12((INT8U)x, (INT8U)y, c0);
                scr[x][line] = at_cursor ? 1 : c0;
            }
            x += 1;
            p += 1;
        }
    }
}

// ---- number fields and cursor ---------------------------------------------------

// With more decimals than digits (dot > len) the point would stand left of the
// field. Rather than show the digits without a point, which reads as a value
// 10^dot times too large, the value is shown to len decimals, truncated: the
// same field as dot == len (point first, then len digits), nothing written
// outside it. sprfu(5, 4, 3) shows ".000", sprfu(1850, 5, 4) shows ".0185".

void sprfi(INT8U* buf, INT16U num, INT8U dot, INT8U len) {
    INT8U k;
    INT8U i;
    INT8U d;
    INT8U negative = 0;

    k = len;
    if (num >= 0x8000) {
        negative = 1;
        k = (INT8U)(len + 1);
        num = (INT16U)(0x10000 - num);  // the magnitude, 1 to 32768
    }
    if (dot > len) {
        for (i = len; i < dot; i++) num = (INT16U)(num / 10);
        dot = len;
    }
    if (dot == 0) buf[0] = ' ';
    for (i = 1; i <= len; i++) {
        d = (INT8U)(num % 10);
        num = (INT16U)(num / 10);
        buf[k] = (i > dot + 1 && num == 0) ? hex2asc1[d] : hex2asc[d];
        k--;
        if (i == dot) {
            buf[k] = '.';
            k--;
        }
    }
    if (negative) buf[k] = '-';
}

void sprfu(INT8U* buf, INT32U num, INT8U dot, INT8U len) {
    INT8U k;
    INT8U i;
    INT8U d;

    if (dot > len) {
        for (i = len; i < dot; i++) num /= 10;
        dot = len;
    }
    k = (dot != 0) ? len : (INT8U)(len - 1);
    for (i = 1; i <= len; i++) {
        d = (INT8U)(num % 10);
        num /= 10;
        buf[k] = (i > dot + 1 && num == 0) ? hex2asc1[d] : hex2asc[d];
        k--;
        if (i == dot) {
            buf[k] = '.';
            k--;
        }
    }
}

void set_cursor(INT8U x, INT8U y) {
    cursor_x = x;
    cursor_y = y;
}
