#pragma once
// Kernel log: every message starts with a level marker, the byte 0x01 and a
// digit (or 'c' to continue the previous line).
#include <korva/compiler.h>
#include <korva/sprintf.h>
#include <korva/types.h>

#define KERN_SOH "\001"
#define KERN_SOH_ASCII '\001'
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT ""
#define KERN_CONT KERN_SOH "c"

constexpr int LOGLEVEL_DEFAULT = -1;
constexpr int CONSOLE_LOGLEVEL_DEFAULT = 7;
constexpr int MESSAGE_LOGLEVEL_DEFAULT = 4;

KORVA_CLINK int printk(const char *fmt, ...) __printf(1, 2);
int vprintk(const char *fmt, va_list args) __printf(1, 0);
int early_printk(const char *fmt, ...) __printf(1, 2);
__noreturn void panic(const char *fmt, ...) __printf(1, 2);

extern int console_printk[4];
#define console_loglevel (console_printk[0])

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif
#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
#define pr_debug(fmt, ...)                                                                       \
	do {                                                                                     \
		if (0)                                                                           \
			printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__);                           \
	} while (0)

// Index 0..7 of a level marker at the start of text, or -1 when none.
inline int printk_get_level(const char *text)
{
	if (text[0] == KERN_SOH_ASCII && text[1])
		return text[1];
	return 0;
}
