// Menu screens and the charge-function screens that run the charge functions.
#pragma once

#include "Charger.h"

extern INT8U func_ptr, func1_ptr, sel_ptr, disp_ptr;
extern INT16U edit_val, para_val;

// The screen texts, GB2312, one zero-terminated row of up to 14 bytes each.
extern const INT8U menu[7][15];
extern const INT8U menu0[7][15];
extern const INT8U menu1[5][15];
extern const INT8U menu5[5][15];
extern const INT8U menu4[2][15];
extern const INT8U menu2[4][15];
extern const INT8U menu3[4][15];
extern const INT8U para_dotx[4];

void display_menu(void);
