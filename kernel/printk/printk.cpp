// The front door of the kernel log: routing by printk context, storing under
// the log lock, and driving the consoles where that may sleep.
#define MODULE_PARAM_PREFIX "printk."
#include <asm/delay.h>
#include "internal.h"
#include <korva/console.h>
#include <korva/cpumask.h>
#include <korva/init.h>
#include <korva/irq_work.h>
#include <korva/jiffies.h>
#include <korva/kmsg_dump.h>
#include <korva/memblock.h>
#include <korva/nodemask.h>
#include <korva/moduleparam.h>
#include <korva/preempt.h>
#include <korva/ratelimit.h>
#include <korva/sched_clock.h>
#include <korva/string.h>
#include <korva/task_interim.h>
#include <korva/wait.h>

int console_printk[4] = {CONSOLE_LOGLEVEL_DEFAULT, MESSAGE_LOGLEVEL_DEFAULT,
			 CONSOLE_LOGLEVEL_MIN, CONSOLE_LOGLEVEL_DEFAULT};
int printk_delay_msec;
extern bool console_suspend_enabled;

module_param_named(time, printk_time, bool, 0644);
module_param_named(ignore_loglevel, ignore_loglevel, bool, 0644);
module_param_named(always_kmsg_dump, always_kmsg_dump, bool, 0644);
module_param_named(console_suspend, console_suspend_enabled, bool, 0644);
bool __printk_percpu_data_ready;
static bool printk_killswitch;

bool console_may_print_here(void);
int console_trylock_for_printk(void);

// A delay loop, not a clock: the callers wait with interrupts off (the
// panic path among them), where no tick re-stamps the scheduler clock.
void printk_busy_wait_us(unsigned long us)
{
	for (; us >= 1000; us -= 1000)
		udelay(1000);
	udelay(us);
}

static void printk_delay(void)
{
	for (int m = printk_delay_msec; m > 0; m--)
		printk_busy_wait_us(1000);
}

static int early_vprintk(const char *fmt, va_list args)
{
	char buf[512];
	if (!early_console)
		return 0;
	int n = vscnprintf(buf, sizeof(buf), fmt, args);
	early_console->write(early_console, buf, n);
	return n;
}

int early_printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = early_vprintk(fmt, ap);
	va_end(ap);
	return n;
}

void printk_kill(void) { printk_killswitch = true; }

static int __init force_early_printk_setup(char *)
{
	printk_killswitch = true;
	return 0;
}
early_param("force_early_printk", force_early_printk_setup);

int vprintk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt,
		 va_list args)
{
	if (printk_killswitch) {
		early_vprintk(fmt, args);
		return 1;
	}

	bool in_sched = false;
	if (level == LOGLEVEL_SCHED) {
		level = LOGLEVEL_DEFAULT;
		in_sched = true;
	}
	printk_delay();

	int printed_len;
	bool pending_output;
	{
		logbuf_guard g;
		u64 curr_log_seq = log_next_seq;
		printed_len = vprintk_store(facility, level, dict, dictlen, fmt, args);
		pending_output = curr_log_seq != log_next_seq;
	}

	if (pending_output && !in_sched) {
		if (console_may_print_here()) {
			migrate_disable();
			if (console_trylock_for_printk())
				console_unlock();
			migrate_enable();
		} else {
			// The lazy work prints it, should no other printer come.
			defer_console_output();
		}
	}
	if (pending_output)
		wake_up_klogd();
	return printed_len;
}

int printk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk_emit(facility, level, dict, dictlen, fmt, args);
	va_end(args);
	return r;
}

int vprintk_default(const char *fmt, va_list args)
{
	return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, 0, fmt, args);
}

int printk_safe_log_store_nmi(const char *fmt, va_list args);
int printk_safe_log_store_safe(const char *fmt, va_list args);

static int vprintk_func(const char *fmt, va_list args)
{
	int ctx = this_cpu_read(printk_context);

	// An NMI may store directly when the log lock happens to be free.
	if ((ctx & PRINTK_NMI_DIRECT_CONTEXT_MASK) && raw_spin_trylock(&logbuf_lock)) {
		int len = vprintk_store(0, LOGLEVEL_DEFAULT, nullptr, 0, fmt, args);
		raw_spin_unlock(&logbuf_lock);
		defer_console_output();
		return len;
	}
	if (ctx & PRINTK_NMI_CONTEXT_MASK)
		return printk_safe_log_store_nmi(fmt, args);
	if (ctx & PRINTK_SAFE_CONTEXT_MASK)
		return printk_safe_log_store_safe(fmt, args);
	return vprintk_default(fmt, args);
}

int vprintk(const char *fmt, va_list args) { return vprintk_func(fmt, args); }

int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk_func(fmt, args);
	va_end(args);
	return r;
}

int vprintk_deferred(const char *fmt, va_list args)
{
	int r = vprintk_emit(0, LOGLEVEL_SCHED, nullptr, 0, fmt, args);
	defer_console_output();
	return r;
}

int printk_deferred(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk_deferred(fmt, args);
	va_end(args);
	return r;
}

// Bit 0: wake the log readers; bit 1: run the consoles.
DEFINE_PER_CPU(int, printk_pending);
constexpr int PRINTK_PENDING_WAKEUP = 1, PRINTK_PENDING_OUTPUT = 2;

static void wake_up_klogd_work_func(irq_work *)
{
	int pending = xchg(this_cpu_ptr(&printk_pending), 0);
	if ((pending & PRINTK_PENDING_OUTPUT) && console_trylock())
		console_unlock();
	if (pending & PRINTK_PENDING_WAKEUP)
		wake_up_interruptible(&log_wait);
}

// Lazy: runs from the next tick's timer soft interrupt, in a task that may
// sleep on the console lock and the wait queue's lock.
static DEFINE_PER_CPU(irq_work, wake_up_klogd_work) = {IRQ_WORK_LAZY, {nullptr},
							 wake_up_klogd_work_func};

static void queue_printk_pending(int bit)
{
	if (!__printk_percpu_data_ready)
		return;
	preempt_guard g;
	// An NMI may set its bit between our read and write: one atomic or.
	__atomic_fetch_or(this_cpu_ptr(&printk_pending), bit, __ATOMIC_RELAXED);
	irq_work_queue(this_cpu_ptr(&wake_up_klogd_work));
}

void wake_up_klogd(void) { queue_printk_pending(PRINTK_PENDING_WAKEUP); }
void defer_console_output(void) { queue_printk_pending(PRINTK_PENDING_OUTPUT); }

static ratelimit_state printk_ratelimit_state = RATELIMIT_STATE_INIT(5 * HZ, 10);

int __printk_ratelimit(const char *func) { return ___ratelimit(&printk_ratelimit_state, func); }

bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs)
{
	unsigned long elapsed = jiffies - *caller_jiffies;
	unsigned long interval = (interval_msecs * HZ + 999) / 1000;
	if (*caller_jiffies && elapsed <= interval)
		return false;
	*caller_jiffies = jiffies;
	return true;
}

constexpr unsigned __LOG_CPU_MAX_BUF_LEN = 1u << 12;

static void __init log_buf_add_cpu(void)
{
	unsigned possible = cpumask_weight(cpu_possible_mask);
	if (possible <= 1)
		return;
	unsigned cpu_extra = (possible - 1) * __LOG_CPU_MAX_BUF_LEN;
	// Below half the static ring the contributions fit as they are.
	if (cpu_extra <= __LOG_BUF_LEN / 2)
		return;
	pr_info("log_buf_len individual max cpu contribution: %d bytes\n", __LOG_CPU_MAX_BUF_LEN);
	pr_info("log_buf_len total cpu_extra contributions: %d bytes\n", cpu_extra);
	pr_info("log_buf_len min size: %d bytes\n", __LOG_BUF_LEN);
	log_buf_len_update(cpu_extra + __LOG_BUF_LEN);
}

void printk_safe_init(void);

void __init setup_log_buf(int early)
{
	if (!early)
		printk_safe_init();
	if (log_buf != __log_buf)
		return;
	if (!early && !new_log_buf_len)
		log_buf_add_cpu();
	if (!new_log_buf_len)
		return;

	char *new_log_buf = static_cast<char *>(memblock_virt_alloc_try_nid_nopanic(
		new_log_buf_len, LOG_ALIGN, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE));
	// Too large a request for this machine is no reason to stop it: the
	// static ring serves, early as late.
	if (!new_log_buf) {
		pr_err("log_buf_len: %lu bytes not available\n", new_log_buf_len);
		return;
	}

	u32 free;
	{
		logbuf_guard g;
		log_buf_len = static_cast<u32>(new_log_buf_len);
		log_buf = new_log_buf;
		new_log_buf_len = 0;
		free = __LOG_BUF_LEN - log_next_idx;
		memcpy(log_buf, __log_buf, __LOG_BUF_LEN);
	}
	pr_info("log_buf_len: %u bytes\n", log_buf_len);
	pr_info("early log buf free: %u(%u%%)\n", free, (free * 100) / __LOG_BUF_LEN);
}

