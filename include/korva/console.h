#pragma once
// Console drivers as the log sees them.
#include <korva/types.h>

enum : short {
	CON_PRINTBUFFER = 1,
	CON_CONSDEV = 2,
	CON_ENABLED = 4,
	CON_BOOT = 8,
};

struct console {
	char name[16];
	void (*write)(console *con, const char *text, unsigned n);
	short flags;
	short index;
	void *data;
	console *next;
};

void register_console(console *con);
int unregister_console(console *con);
extern console *console_drivers;
