#pragma once
// Warnings and bug traps.
//
// INTERIM (docs/interim.md): until the bug table and trap handling exist,
// WARN prints the report inline and BUG panics; the call sites keep their
// final form.
#include <korva/printk.h>

void __warn_printk(const char *fmt, ...) __printf(1, 2);
void __warn(const char *file, int line);

#define WARN(cond, fmt, ...)                                                                     \
	({                                                                                       \
		bool __ret_warn = !!(cond);                                                      \
		if (unlikely(__ret_warn)) {                                                      \
			__warn_printk(fmt, ##__VA_ARGS__);                                       \
			__warn(__FILE__, __LINE__);                                              \
		}                                                                                \
		__ret_warn;                                                                      \
	})
#define WARN_ON(cond) WARN(cond, "%s", "")
#define WARN_ONCE(cond, fmt, ...)                                                                \
	({                                                                                       \
		static bool __warned;                                                            \
		bool __ret_once = !!(cond);                                                      \
		if (unlikely(__ret_once) && !__warned) {                                         \
			__warned = true;                                                         \
			WARN(1, fmt, ##__VA_ARGS__);                                             \
		}                                                                                \
		__ret_once;                                                                      \
	})
#define WARN_ON_ONCE(cond) WARN_ONCE(cond, "%s", "")
#define BUG() panic("kernel BUG at %s:%d!", __FILE__, __LINE__)
#define BUG_ON(cond)                                                                             \
	do {                                                                                     \
		if (unlikely(cond))                                                              \
			BUG();                                                                   \
	} while (0)
