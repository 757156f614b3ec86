// Bring-up of the LCD from the test itself, through the firmware's own driver:
// the clock tree of the image (APB1 at 36 MHz, so SPI2 runs at its real
// 140.625 kHz), then SPI_LCD_Init, LCD5110_Init and LCD5110_CLS as main calls them.
#pragma once

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "board.h"
#include "clock.h"
#include "gb2312.h"
#include "lcd5110.h"

namespace sim {
// "D 0x5A" for a data byte, "C 0x80" for a command, in test messages.
inline void PrintTo(const LcdByte& b, std::ostream* os) {
    char text[8];
    std::snprintf(text, sizeof text, "%c 0x%02X", b.data ? 'D' : 'C', b.value);
    *os << text;
}
}  // namespace sim

namespace testing_support {

inline void bring_up_lcd() {
    RCC_Configuration();
    SPI_LCD_Init();
    LCD5110_Init();
    LCD5110_CLS();
}

// The start-up screen of the charger: the maker's name, the brand, the product.
inline const std::string kStartScreen[3] = {"  青 禾 坊    ", "   Orvelax    ", " 智能充电器   "};

// As the menu draws it: the cursor hidden, then the three lines.
inline void draw_start_screen() {
    set_cursor(255, 255);
    for (int line = 0; line < 3; ++line)
        display_str(0, static_cast<INT16U>(2 * line), text(gb2312(kStartScreen[line])));
}

}  // namespace testing_support
