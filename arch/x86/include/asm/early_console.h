#pragma once
// The early console's operations, shared with its tests.
#include <korva/console.h>

extern unsigned long early_serial_base;
extern int max_xpos, max_ypos, current_xpos, current_ypos;
extern console early_serial_console, early_vga_console;

int setup_early_printk(char *buf);
void early_serial_init(const char *s);
void early_serial_hw_init(unsigned divisor);
int early_serial_putc(unsigned char ch);
void early_console_register(console *con, int keep_early);
