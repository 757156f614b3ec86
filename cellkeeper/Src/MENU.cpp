#include "MENU.h"

#include "ADC.h"
#include "Key.h"
#include "charge.h"
#include "lcd5110.h"
#include "serial.h"

INT8U func_ptr;
INT8U func1_ptr;
INT8U sel_ptr;
INT8U disp_ptr;
INT16U edit_val;
// The value an edit starts from and falls back to. Nothing loads it: the PID
// items have no stored value to start from (see process_key).
INT16U para_val;

// The texts are kept as GB2312 bytes, written as escapes so that no editor or
// compiler can re-encode them; the characters stand in the comment beside each.

const INT8U menu[7][15] = {
    "===\xCF\xB5\xCD\xB3\xB9\xA6\xC4\xDC===",  // ===系统功能===
    "===\xD7\xB4\xCC\xAC\xBC\xE0\xCA\xD3===",  // ===状态监视===
    "===\xB3\xE4\xB5\xE7\xB9\xA6\xC4\xDC===",  // ===充电功能===
    "===PID \xB5\xF7\xD5\xFB===",              // ===PID 调整===
    "===\xB2\xCE\xCA\xFD\xB8\xB4\xD6\xC6===",  // ===参数复制===
    "===\xB2\xE2\xCA\xD4\xB9\xA6\xC4\xDC===",  // ===测试功能===
    "===\xB0\xE6\xB1\xBE\xD0\xC5\xCF\xA2===",  // ===版本信息===
};

// The main menu; row 6 is only ever shown below row 5.
const INT8U menu0[7][15] = {
    "  \xD7\xB4\xCC\xAC\xBC\xE0\xCA\xD3    ",  // "  状态监视    "
    "  \xB3\xE4\xB5\xE7\xB9\xA6\xC4\xDC    ",  // "  充电功能    "
    "  PID \xB5\xF7\xD5\xFB    ",              // "  PID 调整    "
    "  \xB2\xCE\xCA\xFD\xB8\xB4\xD6\xC6    ",  // "  参数复制    "
    "  \xCF\xB5\xCD\xB3\xBD\xC3\xD5\xFD    ",  // "  系统矫正    "
    "  \xB0\xE6\xB1\xBE\xD0\xC5\xCF\xA2    ",  // "  版本信息    "
    "              ",
};

// Status monitor.
const INT8U menu1[5][15] = {
    "  \xB5\xE7\xB3\xD8\xB5\xE7\xD1\xB9    ",  // "  电池电压    "
    "  \xB5\xE7\xB3\xD8\xB5\xE7\xC1\xF7    ",  // "  电池电流    "
    "  \xB5\xE7\xB3\xD8\xCE\xC2\xB6\xC8    ",  // "  电池温度    "
    "  STM32 Vref  ",
    "  \xD0\xBE\xC6\xAC\xCE\xC2\xB6\xC8    ",  // "  芯片温度    "
};

// Charge functions.
const INT8U menu5[5][15] = {
    "  \xB1\xEA\xD7\xBC\xB3\xE4\xB5\xE7    ",  // "  标准充电    "
    "  \xBF\xEC\xCB\xD9\xB3\xE4\xB5\xE7    ",  // "  快速充电    "
    "  \xC4\xDA\xD7\xE8\xBC\xEC\xB2\xE2    ",  // "  内阻检测    "
    "  \xB5\xE7\xB3\xD8\xB7\xC5\xB5\xE7    ",  // "  电池放电    "
    "  \xD0\xDE\xB8\xB4\xB5\xE7\xB3\xD8    ",  // "  修复电池    "
};

// Calibration.
const INT8U menu4[2][15] = {
    "  \xB5\xE7\xD1\xB9\xBD\xC3\xC1\xE3    ",  // "  电压矫零    "
    "  \xB5\xE7\xC1\xF7\xBD\xC3\xC1\xE3    ",  // "  电流矫零    "
};

// PID item names.
const INT8U menu2[4][15] = {
    "\xB5\xE7\xD1\xB9\xBB\xB7 P\xB2\xCE\xCA\xFD  ",  // "电压环 P参数  "
    "\xB5\xE7\xD1\xB9\xBB\xB7 I\xB2\xCE\xCA\xFD  ",  // "电压环 I参数  "
    "\xB5\xE7\xC1\xF7\xBB\xB7 P\xB2\xCE\xCA\xFD  ",  // "电流环 P参数  "
    "\xB5\xE7\xC1\xF7\xBB\xB7 I\xB2\xCE\xCA\xFD  ",  // "电流环 I参数  "
};

// PID value labels; the value goes into columns 6 to 11.
const INT8U menu3[4][15] = {
    "F0: P=        ",
    "F1: I=        ",
    "F2: P=        ",
    "F3: I=        ",
};

const INT8U para_dotx[4] = {2, 2, 2, 2};  // decimals of each PID item's value

// Copies a row or template, terminator included, into the line buffer.
static void LoadLine(INT8U* buf, const INT8U* text) {
    while ((*buf++ = *text++) != 0) {
    }
}

static void DrawText(INT8U bank, const char* text) { display_str(0, bank, (const INT8U*)text); }

// Two consecutive rows of a list from disp_ptr on; the highlighted row carries
// "=>" in place of its two leading spaces.
static void DrawList(const INT8U (*rows)[15]) {
    INT8U buf[17];
    for (INT8U k = 0; k < 2; k++) {
        const INT8U r = disp_ptr + k;
        LoadLine(buf, rows[r]);
        if (r == sel_ptr) {
            buf[0] = '=';
            buf[1] = '>';
        }
        display_str(0, 2 + 2 * k, buf);
    }
}

// The cursor covers the digit of weight 10^bit_ptr: right of the point it stands
// at column 11 - bit_ptr, left of it one column further left. Browsing puts it on
// the item-name line, editing on the value.
static void DrawPid(void) {
    INT8U buf[17];
    const INT8U dot = para_dotx[para_ptr];
    const INT8U column = bit_ptr < dot ? 11 - bit_ptr : 10 - bit_ptr;
    set_cursor(column, menu_ptr == 2 ? 4 : 2);
    LoadLine(buf, menu3[para_ptr]);
    sprfu(&buf[6], edit_val, dot, 5);
    display_str(0, 2, buf);
    display_str(0, 4, menu2[para_ptr]);
}

// A template with one number field, drawn on one line.
static void DrawSigned(INT8U bank, const char* text, INT8U column, INT16U value, INT8U dot) {
    INT8U buf[17];
    LoadLine(buf, (const INT8U*)text);
    sprfi(&buf[column], value, dot, 4);
    display_str(0, bank, buf);
}

static void DrawUnsigned(INT8U bank, const char* text, INT8U column, INT32U value, INT8U dot,
                         INT8U len) {
    INT8U buf[17];
    LoadLine(buf, (const INT8U*)text);
    sprfu(&buf[column], value, dot, len);
    display_str(0, bank, buf);
}

static void DrawStatus(void) {
    switch (func1_ptr) {
        case 0:  // battery voltage
            DrawSigned(2, "V1:         V ", 5, status[0], 3);
            DrawSigned(4, "V2:         V ", 5, status[20], 3);
            break;
        case 1:  // battery current
            DrawSigned(2, "I1:         A ", 5, status[1], 3);
            DrawSigned(4, "I2:         A ", 5, status[21], 3);
            break;
        case 2:  // battery temperature: the sensor input's voltage
            DrawUnsigned(2, "T1:        V ", 5, status[2], 3, 4);
            DrawUnsigned(4, "T2:        V ", 5, status[22], 3, 4);
            break;
        case 3:
            DrawText(2, "STM32 Vref:  ");
            DrawUnsigned(4, "           V ", 5, Vref, 3, 4);
            break;
        case 4:                                                    // chip temperature
            DrawText(2, "\xD0\xBE\xC6\xAC\xCE\xC2\xB6\xC8:    ");  // "芯片温度:    "
            DrawUnsigned(4, "           C ", 7, Temperature, 1, 3);
            break;
        default: break;
    }
}

// Neither screen changes a zero offset: they show the readings the fixed offsets
// give.
static void DrawCalibration(void) {
    switch (func1_ptr) {
        case 0:  // voltage zeroing
            DrawSigned(2, "V1:        V ", 5, status[0], 3);
            DrawSigned(4, "V2:        V ", 5, status[20], 3);
            break;
        case 1:  // current zeroing, on a fresh measurement every pass
            GetChargeMeasure();
            DrawSigned(2, "I1:        A ", 4, status[1], 3);
            DrawSigned(4, "I2:        A ", 4, status[21], 3);
            break;
        default: break;
    }
}

// Millivolts in columns 0 to 3, the current (signed, as given) in columns 6 to 11.
static void DrawBayLine(INT8U bank, INT16U millivolts, INT16U current) {
    INT8U buf[17];
    LoadLine(buf, (const INT8U*)"    mV      mA");
    sprfu(&buf[0], millivolts, 0, 4);
    sprfi(&buf[6], current, 0, 4);
    display_str(0, bank, buf);
}

// A resistance result is shown once and then cleared from its slot, so each
// line shows the latest test only.
static void DrawResistance(INT8U bank, INT8U present, const char* format, INT16U* result) {
    char buf[17] = {0};
    if (present != 0) {
        FormatText(buf, format, (int)*result);
        *result = 0;
    } else {
        FormatText(buf, "  Not input  ");
    }
    display_str(0, bank, (const INT8U*)buf);
}

static void DrawNotFinished(void) {
    DrawText(2, "\xB9\xA6\xC4\xDC\xCE\xB4\xCD\xEA\xB3\xC9..  ");  // "功能未完成..  "
    DrawText(4, "              ");
}

// The charge functions have no task of their own: their screens step them once
// per pass for as long as they are open.
static void DrawChargeFunction(void) {
    // The standard-charge and discharge screens share one refresh divider: the
    // numbers are redrawn on one pass in 11. Neither counter restarts when a
    // screen opens.
    static INT8U LCD_ShowTimer = 10;
    static INT8U timecount = 0;

    switch (func1_ptr) {
        case 0:  // standard charge
            Bat0_State_Machine();
            Bat1_State_Machine();
            if (LCD_ShowTimer == 0) {
                DrawBayLine(2, status[0], status[1]);
                DrawBayLine(4, status[20], status[21]);
                LCD_ShowTimer = 10;
            } else {
                LCD_ShowTimer--;
            }
            break;
        case 2:  // internal-resistance test, on one pass in 18
            if (timecount <= 16) {
                timecount++;
            } else {
                timecount = 0;
                const INT8U bay0 = Bat0_Insert_Test();
                if (bay0 != 0) Bat0_Recharge_Test();
                DrawResistance(2, bay0, "bat0:%4d Omh", &status[6]);
                const INT8U bay1 = Bat1_Insert_Test();
                if (bay1 != 0) Bat1_Recharge_Test();
                DrawResistance(4, bay1, "bat1:%4d Omh", &status[26]);
            }
            break;
        // Discharge. The current field shows the discharge current, the reading
        // negated: 180 mA out of the cell reads 180 (its one's complement read 179,
        // and no current "-   1"); a charge current, the insertion probe's,
        // shows with a minus.
        case 3:
            Bat0_Discharge_Machine();
            Bat1_Discharge_Machine();
            if (LCD_ShowTimer == 0) {
                DrawBayLine(2, status[0], (INT16U)(0 - status[1]));
                DrawBayLine(4, status[20], (INT16U)(0 - status[21]));
                LCD_ShowTimer = 10;
            } else {
                LCD_ShowTimer--;
            }
            break;
        case 1:  // fast charge and battery repair are not started from here
        case 4: DrawNotFinished(); break;
        default: break;
    }
}

void display_menu(void) {
    switch (menu_ptr) {
        case 0:  // start screen
            set_cursor(255, 255);
            DrawText(0, "  \xC7\xE0 \xBA\xCC \xB7\xBB    ");  // "  青 禾 坊    "
            DrawText(2, "   Orvelax    ");
            DrawText(4, " \xD6\xC7\xC4\xDC\xB3\xE4\xB5\xE7\xC6\xF7   ");  // " 智能充电器   "
            break;
        case 1:  // main menu
            set_cursor(255, 255);
            display_str(0, 0, menu[0]);
            DrawList(menu0);
            break;
        case 2:  // the function menu or screen of the chosen main entry
            if (func_ptr > 5) break;
            display_str(0, 0, menu[func_ptr + 1]);
            switch (func_ptr) {
                case 0: DrawList(menu1); break;
                case 1: DrawList(menu5); break;
                case 2: DrawPid(); break;
                case 3: break;  // parameter copy: the title only
                case 4: DrawList(menu4); break;
                case 5:
                    DrawText(2, "\xD3\xB2\xBC\xFE: V1.00 ");  // "硬件: V1.00 "
                    DrawText(4, "\xC8\xED\xBC\xFE: V0.07");   // "软件: V0.07"
                    break;
                default: break;
            }
            break;
        case 3:  // function screens keep their menu's title on bank 0
            switch (func_ptr) {
                case 0: DrawStatus(); break;
                case 1: DrawChargeFunction(); break;
                case 2: DrawPid(); break;
                case 4: DrawCalibration(); break;
                default: break;
            }
            break;
        default: break;
    }
}
