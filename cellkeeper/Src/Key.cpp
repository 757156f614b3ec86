#include "Key.h"

#include "GPIO.h"
#include "MENU.h"
#include "charge.h"
#include "lcd5110.h"

INT8U menu_ptr;
INT8U para_ptr;
INT8U bit_ptr;
INT8U KeyDly[10];  // consecutive scans that saw each key code; index 0 unused

const INT16U bit_val[5] = {1, 10, 100, 1000, 10000};

// One scan of the 2 x 3 matrix. A row driven low pulls down the column of each
// key that is down on it. Each column test overwrites KeyCode, so with several
// keys down the last one tested wins: ESC, ENTER, RIGHT, LEFT, DOWN, UP, highest
// first.
INT8U ReadKey(void) {
    INT8U KeyCode = 0;

    Row0_0;
    Delay(1);  // lets the row line settle before the columns are read
    if (Col0 == 0) KeyCode = KEY_UP;
    if (Col1 == 0) KeyCode = KEY_DN;
    if (Col2 == 0) KeyCode = KEY_LEFT;
    Row0_1;

    Row1_0;
    Delay(1);
    if (Col0 == 0) KeyCode = KEY_RIGHT;
    if (Col1 == 0) KeyCode = KEY_ENTER;
    if (Col2 == 0) KeyCode = KEY_ESC;
    Row1_1;

    // A key is reported on its second scan (the press), on its 19th (the first
    // repeat) and then on every second scan, the counter swinging between 19
    // and 20. Returning early skips only counters that are already 0: a counter
    // reaches 2 or 19 only after scans in which this pass cleared all others.
    for (INT8U i = 1; i < 10; i++) {
        if (i != KeyCode) {
            KeyDly[i] = 0;
        } else {
            if (KeyDly[i] < 20) {
                KeyDly[i]++;
            } else {
                KeyDly[i] = 19;
            }
            if (KeyDly[i] == 2 || KeyDly[i] == 19) return i;
        }
    }
    return 0;
}

// The list window shows rows disp_ptr and disp_ptr + 1; these keep sel_ptr in it,
// moving it by one row only when the highlight would leave it.
static void scroll_up(void) {
    while (sel_ptr < disp_ptr) disp_ptr--;
}

static void scroll_down(void) {
    while (sel_ptr > disp_ptr + 1) disp_ptr++;
}

static void key_start_screen(INT8U keycode) {
    if (keycode == KEY_ENTER) {
        func_ptr = 0;
        menu_ptr = 1;
        sel_ptr = 0;
        disp_ptr = 0;
    }
}

static void key_main_menu(INT8U keycode) {
    switch (keycode) {
    case KEY_ESC:
        menu_ptr = 0;
        func_ptr = 0;
        break;
    case KEY_ENTER:
        func_ptr = sel_ptr;
        menu_ptr = 2;
        sel_ptr = 0;
        disp_ptr = 0;
        break;
    case KEY_UP:
    case KEY_LEFT:
        if (sel_ptr > 0) sel_ptr--;
        scroll_up();
        break;
    case KEY_DN:
    case KEY_RIGHT:
        if (sel_ptr < 5) sel_ptr++;  // row 6 is the blank row under the last entry
        scroll_down();
        break;
    default: break;
    }
}

static void key_function_menu(INT8U keycode) {
    switch (keycode) {
    case KEY_ESC:
        menu_ptr = 1;
        sel_ptr = func_ptr;
        disp_ptr = func_ptr;
        func1_ptr = 0;
        bit_ptr = 0;
        display_str(0, 4, (const INT8U*)"            ");
        break;
    case KEY_ENTER:
        if (func_ptr == 0 || func_ptr == 1 || func_ptr == 4) {
            para_ptr = 0;
            menu_ptr = 3;
            func1_ptr = sel_ptr;
        } else if (func_ptr == 2) {
            bit_ptr = 0;
            edit_val = para_val;
            menu_ptr = 3;
        }
        // Parameter copy (3) and version (5) have no screen below them.
        break;
    case KEY_UP:
        if (func_ptr == 2) {
            if (para_ptr > 0) para_ptr--;
        } else {
            if (sel_ptr > 0) sel_ptr--;
            scroll_up();
        }
        break;
    case KEY_DN:
        if (func_ptr == 0 || func_ptr == 1) {
            if (sel_ptr < 4) sel_ptr++;
        } else if (func_ptr == 2) {
            if (para_ptr < 3) para_ptr++;
        } else if (func_ptr == 4) {
            if (sel_ptr < 1) sel_ptr++;
        }
        scroll_down();
        break;
    default: break;  // LEFT and RIGHT move nothing in the function menus
    }
}

// The PID editor changes edit_val only. The four PID items are tied to no table
// slot and no controller gain (the gains are fixed when the records are set up),
// so an edited value is stored nowhere and regulates nothing: a number typed on
// the panel never reaches a running charge.
static void key_function_screen(INT8U keycode) {
    switch (keycode) {
    case KEY_ESC:
        // Stops what a charge-function screen was driving before it is left.
        if (func_ptr == 1) ChargeFuncExit();
        menu_ptr = 2;
        break;
    case KEY_ENTER:
        if (func_ptr == 2 && edit_val != para_val) edit_val = para_val;  // discards the edit
        break;
    case KEY_LEFT:
        if (func_ptr == 2) {
            if (bit_ptr < 4) {
                bit_ptr++;
            } else {
                bit_ptr = 0;
            }
        }
        break;
    case KEY_RIGHT:
        if (func_ptr == 2) {
            if (bit_ptr > 0) {
                bit_ptr--;
            } else {
                bit_ptr = 4;
            }
        }
        break;
    case KEY_UP:
        // A step past 65535 is refused; the value stays where it is.
        if (func_ptr == 2 && 65535 - edit_val >= bit_val[bit_ptr]) edit_val += bit_val[bit_ptr];
        break;
    case KEY_DN:
        // A step past 0 stops at 0.
        if (func_ptr == 2) {
            if (bit_val[bit_ptr] > edit_val) {
                edit_val = 0;
            } else {
                edit_val -= bit_val[bit_ptr];
            }
        }
        break;
    default: break;
    }
}

void process_key(INT8U keycode) {
    if (keycode == 0) return;
    switch (menu_ptr) {
    case 0: key_start_screen(keycode); break;
    case 1: key_main_menu(keycode); break;
    case 2: key_function_menu(keycode); break;
    case 3: key_function_screen(keycode); break;
    default: break;
    }
}
