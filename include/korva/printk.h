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

constexpr int LOGLEVEL_SCHED = -2; // from inside the scheduler: no console work here
constexpr int LOGLEVEL_DEFAULT = -1;
constexpr int LOGLEVEL_EMERG = 0;
constexpr int LOGLEVEL_WARNING = 4;
constexpr int LOGLEVEL_INFO = 6;
constexpr int LOGLEVEL_DEBUG = 7;
constexpr int CONSOLE_LOGLEVEL_SILENT = 0;
constexpr int CONSOLE_LOGLEVEL_MIN = 1;
constexpr int CONSOLE_LOGLEVEL_QUIET = 4;
constexpr int CONSOLE_LOGLEVEL_DEFAULT = 7;
constexpr int CONSOLE_LOGLEVEL_DEBUG = 10;
constexpr int CONSOLE_LOGLEVEL_MOTORMOUTH = 15;
constexpr int MESSAGE_LOGLEVEL_DEFAULT = 4;

KORVA_CLINK int printk(const char *fmt, ...) __printf(1, 2);
int vprintk(const char *fmt, va_list args) __printf(1, 0);
int vprintk_default(const char *fmt, va_list args) __printf(1, 0);
int vprintk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt,
		 va_list args) __printf(5, 0);
int printk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, ...)
	__printf(5, 6);
int printk_deferred(const char *fmt, ...) __printf(1, 2);
int vprintk_deferred(const char *fmt, va_list args) __printf(1, 0);
int early_printk(const char *fmt, ...) __printf(1, 2);
__noreturn void panic(const char *fmt, ...) __printf(1, 2);

void setup_log_buf(int early);
void console_init(void);
void printk_safe_flush(void);
void printk_safe_flush_on_panic(void);
void printk_nmi_enter(void);
void printk_nmi_exit(void);
void printk_nmi_direct_enter(void);
void printk_nmi_direct_exit(void);
void printk_kill(void);
void wake_up_klogd(void);
void defer_console_output(void);
int __printk_ratelimit(const char *func);
#define printk_ratelimit() __printk_ratelimit(__func__)
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);
void dump_stack(void);
void dump_stack_print_info(const char *log_lvl);
void show_regs_print_info(const char *log_lvl);
void dump_stack_set_arch_desc(const char *fmt, ...) __printf(1, 2);
char *log_buf_addr_get(void);
u32 log_buf_len_get(void);

// console level, default message level, minimum and default console level
extern int console_printk[4];
#define console_loglevel (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])
extern int oops_in_progress;
extern bool ignore_loglevel;
extern int dmesg_restrict;
extern int printk_delay_msec;

inline void console_silent(void) { console_loglevel = CONSOLE_LOGLEVEL_SILENT; }
inline void console_verbose(void)
{
	if (console_loglevel)
		console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
}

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
#define printk_deferred_once(fmt, ...)                                                           \
	({                                                                                       \
		static bool __print_once;                                                        \
		if (!__print_once) {                                                             \
			__print_once = true;                                                     \
			printk_deferred(fmt, ##__VA_ARGS__);                                     \
		}                                                                                \
	})
// Every debug statement is a dynamic-debug site, off until a query or
// "dyndbg=" switches it on.
#define pr_debug(fmt, ...) dynamic_pr_debug(fmt, ##__VA_ARGS__)

// Index 0..7 of a level marker at the start of text, or -1 when none.
inline int printk_get_level(const char *text)
{
	if (text[0] == KERN_SOH_ASCII && text[1])
		return text[1];
	return 0;
}

#include <korva/dynamic_debug.h>
