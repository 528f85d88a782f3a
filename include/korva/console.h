#pragma once
// Consoles: the output devices the kernel log is written to.
#include <korva/types.h>

enum : short {
	CON_PRINTBUFFER = 1, // replay the stored log when registered
	CON_CONSDEV = 2,     // preferred console, the one behind /dev/console
	CON_ENABLED = 4,
	CON_BOOT = 8,	     // early console, replaced by a real one
	CON_ANYTIME = 16,    // may print on a CPU that is not online yet
	CON_BRL = 32,
	CON_EXTENDED = 64, // receives the extended rendering
};

struct tty_driver;

struct console {
	char name[16];
	void (*write)(console *con, const char *text, unsigned n);
	int (*read)(console *con, char *buf, unsigned n);
	tty_driver *(*device)(console *con, int *index);
	void (*unblank)(void);
	int (*setup)(console *con, char *options);
	int (*match)(console *con, char *name, int idx, char *options);
	short flags;
	short index;
	int cflag;
	unsigned ispeed;
	unsigned ospeed;
	void *data;
	console *next;
};

void register_console(console *con);
int unregister_console(console *con);
int add_preferred_console(const char *name, int idx, char *options);
extern console *console_drivers;
extern console *early_console;

void console_lock(void);
int console_trylock(void);
void console_unlock(void);
int is_console_locked(void);
void console_conditional_schedule(void);
void console_stop(console *con);
void console_start(console *con);
void console_unblank(void);
void console_flush_on_panic(void);
void suspend_console(void);
void resume_console(void);
tty_driver *console_device(int *index);
