#pragma once
// The log ring's records and the state shared by the printk files.
#include <korva/percpu.h>
#include <korva/printk.h>
#include <korva/spinlock.h>
#include <korva/types.h>
#include <korva/wait.h>

enum log_flags : u8 {
	LOG_NEWLINE = 2, // the message ended with a newline
	LOG_PREFIX = 4,	 // the message carried a level prefix or a dictionary
	LOG_CONT = 8,	 // a continuation fragment
};

// One record. Dump tools read this layout, so the offsets are fixed.
// Records sit at 4-byte boundaries, which this processor reads cheaply.
struct __attribute__((packed, aligned(4))) printk_log {
	u64 ts_nsec;
	u16 len; // whole record incl. padding; 0 marks a wrap marker
	u16 text_len;
	u16 dict_len;
	u8 facility;
	u8 flags : 5;
	u8 level : 3;
};
static_assert(sizeof(printk_log) == 16 && alignof(printk_log) == 4);
static_assert(__builtin_offsetof(printk_log, len) == 8);
static_assert(__builtin_offsetof(printk_log, text_len) == 10);
static_assert(__builtin_offsetof(printk_log, dict_len) == 12);
static_assert(__builtin_offsetof(printk_log, facility) == 14);

constexpr u32 LOG_ALIGN = 4;
constexpr u32 __LOG_BUF_LEN = 1u << 18;
constexpr size_t LOG_LINE_MAX = 1024 - 32;
constexpr size_t PREFIX_MAX = 32;
constexpr size_t CONSOLE_EXT_LOG_MAX = 8192;

extern char __log_buf[];
extern char *log_buf;
extern u32 log_buf_len;
extern unsigned long new_log_buf_len;
extern u64 log_first_seq, log_next_seq, clear_seq, syslog_seq, console_seq;
extern u32 log_first_idx, log_next_idx, clear_idx, syslog_idx, console_idx;
extern size_t syslog_partial;
extern u64 exclusive_console_stop_seq;
extern bool printk_time;
extern raw_spinlock_t logbuf_lock;
extern int nr_ext_console_drivers;
extern bool __printk_percpu_data_ready;
// syslog(2) readers sleep here until new records arrive.
extern wait_queue_head log_wait;

printk_log *log_from_idx(u32 idx);
u32 log_next(u32 idx);
inline char *log_text(const printk_log *msg)
{
	return reinterpret_cast<char *>(const_cast<printk_log *>(msg)) + sizeof(printk_log);
}
inline char *log_dict(const printk_log *msg) { return log_text(msg) + msg->text_len; }

int log_make_free_space(u32 msg_size);
int log_store(int facility, int level, log_flags flags, u64 ts_nsec, const char *dict,
	      u16 dict_len, const char *text, u16 text_len);
size_t msg_print_text(const printk_log *msg, bool syslog, char *buf, size_t size);
size_t msg_print_ext_header(char *buf, size_t size, const printk_log *msg, u64 seq);
size_t msg_print_ext_body(char *buf, size_t size, const char *dict, size_t dict_len,
			  const char *text, size_t text_len);
int vprintk_store(int facility, int level, const char *dict, size_t dictlen, const char *fmt,
		  va_list args) __printf(5, 0);
void cont_flush(void);
void log_buf_len_update(u64 size);

// printk_context: nesting of printk-safe sections, and the NMI bits.
constexpr int PRINTK_SAFE_CONTEXT_MASK = 0x3fffffff;
constexpr int PRINTK_NMI_DIRECT_CONTEXT_MASK = 0x40000000;
constexpr int PRINTK_NMI_CONTEXT_MASK = static_cast<int>(0x80000000u);
DECLARE_PER_CPU(int, printk_context);
inline void __printk_safe_enter(void) { this_cpu_inc(printk_context); }
inline void __printk_safe_exit(void) { this_cpu_dec(printk_context); }

// logbuf_lock is always taken with interrupts off and inside the safe
// context, so a message produced under it goes to the safe buffer.
struct [[nodiscard]] logbuf_guard {
	unsigned long flags;
	logbuf_guard()
	{
		local_irq_save(flags);
		__printk_safe_enter();
		raw_spin_lock(&logbuf_lock);
	}
	~logbuf_guard()
	{
		raw_spin_unlock(&logbuf_lock);
		__printk_safe_exit();
		local_irq_restore(flags);
	}
	logbuf_guard(const logbuf_guard &) = delete;
	logbuf_guard &operator=(const logbuf_guard &) = delete;
};
inline void logbuf_lock_irqsave(unsigned long &flags)
{
	local_irq_save(flags);
	__printk_safe_enter();
	raw_spin_lock(&logbuf_lock);
}
inline void logbuf_unlock_irqrestore(unsigned long flags)
{
	raw_spin_unlock(&logbuf_lock);
	__printk_safe_exit();
	local_irq_restore(flags);
}
