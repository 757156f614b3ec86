// Menu screens and the charge-function screens that run the charge functions.
#pragma once

#include "Charger.h"

extern INT8U func_ptr, func1_ptr, sel_ptr, disp_ptr;
extern INT16U edit_val, para_val;

void display_menu(void);
