// Menu screens.
#pragma once

void display_menu(void);
