// Per-CPU side buffers for messages produced where the log lock may be held:
// inside printk's own locked sections (the safe buffer) and in NMIs (the NMI
// buffer). Writers are lock-free; a flush moves the text into the ring.
#include "internal.h"
#include <korva/atomic.h>
#include <korva/cpumask.h>
#include <korva/irq_work.h>
#include <korva/string.h>

struct printk_safe_seq_buf {
	atomic_t len; // bytes used, the trailing NUL not counted
	atomic_t message_lost;
	irq_work work; // the flush
	char buffer[8160];
};

static DEFINE_PER_CPU(printk_safe_seq_buf, safe_print_seq);
static DEFINE_PER_CPU(printk_safe_seq_buf, nmi_print_seq);
static DEFINE_RAW_SPINLOCK(safe_read_lock);
#include <korva/panic.h>

static void queue_flush_work(printk_safe_seq_buf *s)
{
	if (__printk_percpu_data_ready)
		irq_work_queue(&s->work);
}

static int printk_safe_log_store(printk_safe_seq_buf *s, const char *fmt, va_list args)
{
	for (;;) {
		int len = atomic_read(&s->len);
		if (len >= static_cast<int>(sizeof(s->buffer)) - 1) {
			atomic_inc(&s->message_lost);
			queue_flush_work(s);
			return 0;
		}
		// The flush may have reset the buffer: read the data after len.
		if (!len)
			smp_rmb();
		va_list ap;
		va_copy(ap, args);
		int add = vscnprintf(s->buffer + len, sizeof(s->buffer) - len, fmt, ap);
		va_end(ap);
		if (!add)
			return 0;
		if (atomic_cmpxchg(&s->len, len, len + add) != len)
			continue;
		queue_flush_work(s);
		return add;
	}
}

int printk_safe_log_store_nmi(const char *fmt, va_list args)
{
	return printk_safe_log_store(this_cpu_ptr(&nmi_print_seq), fmt, args);
}

int printk_safe_log_store_safe(const char *fmt, va_list args)
{
	return printk_safe_log_store(this_cpu_ptr(&safe_print_seq), fmt, args);
}

static bool is_level_prefix(const char *c)
{
	return c[0] == KERN_SOH_ASCII &&
	       ((c[1] >= '0' && c[1] <= '7') || c[1] == 'c' || c[1] == 'd');
}

static void printk_safe_flush_line(const char *text, int len)
{
	printk_deferred("%.*s", len, text);
}

// Prints the buffer line by line so that each line keeps its own level.
static void printk_safe_flush_buffer(const char *start, size_t len)
{
	const char *c = start, *end = start + len;
	bool header = true;

	while (c < end) {
		if (*c == '\n') {
			printk_safe_flush_line(start, static_cast<int>(c - start + 1));
			start = ++c;
			header = true;
			continue;
		}
		if (c + 1 < end && is_level_prefix(c)) {
			if (header) {
				c += 2;
				continue;
			}
			printk_safe_flush_line(start, static_cast<int>(c - start));
			start = c++;
			header = true;
			continue;
		}
		header = false;
		c++;
	}
	if (start < end && !header) {
		printk_safe_flush_line(start, static_cast<int>(end - start));
		printk_safe_flush_line(KERN_CONT "\n", 3);
	}
}

static void __printk_safe_flush(printk_safe_seq_buf *s)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&safe_read_lock, flags);
	int i = 0;
	for (;;) {
		int len = atomic_read(&s->len);
		if ((i && i >= len) || len > static_cast<int>(sizeof(s->buffer))) {
			printk_deferred("printk_safe_flush: internal error\n");
			len = 0;
		}
		if (!len)
			break;
		smp_rmb();
		printk_safe_flush_buffer(s->buffer + i, len - i);
		i = len;
		if (atomic_cmpxchg(&s->len, len, 0) == len)
			break;
	}
	int lost = atomic_xchg(&s->message_lost, 0);
	if (lost)
		printk_deferred("Lost %d message(s)!\n", lost);
	raw_spin_unlock_irqrestore(&safe_read_lock, flags);
}

void printk_safe_flush(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		__printk_safe_flush(per_cpu_ptr(&nmi_print_seq, cpu));
		__printk_safe_flush(per_cpu_ptr(&safe_print_seq, cpu));
	}
}

static void __printk_safe_flush_work(irq_work *work)
{
	__printk_safe_flush(container_of(work, printk_safe_seq_buf, work));
}

void printk_safe_flush_on_panic(void)
{
	// A holder on another CPU may be stopped for good: break the locks
	// only when this is the only CPU left, else leave the buffers alone.
	if (raw_spin_is_locked(&logbuf_lock)) {
		if (num_online_cpus() > 1)
			return;
		debug_locks_off();
		raw_spin_lock_init(&logbuf_lock);
	}
	if (raw_spin_is_locked(&safe_read_lock)) {
		if (num_online_cpus() > 1)
			return;
		debug_locks_off();
		raw_spin_lock_init(&safe_read_lock);
	}
	printk_safe_flush();
}

void printk_nmi_enter(void)
{
	this_cpu_write(printk_context, this_cpu_read(printk_context) | PRINTK_NMI_CONTEXT_MASK);
}

void printk_nmi_exit(void)
{
	this_cpu_write(printk_context, this_cpu_read(printk_context) & ~PRINTK_NMI_CONTEXT_MASK);
}

void printk_nmi_direct_enter(void)
{
	if (this_cpu_read(printk_context) & PRINTK_NMI_CONTEXT_MASK)
		this_cpu_write(printk_context,
			       this_cpu_read(printk_context) | PRINTK_NMI_DIRECT_CONTEXT_MASK);
}

void printk_nmi_direct_exit(void)
{
	this_cpu_write(printk_context,
		       this_cpu_read(printk_context) & ~PRINTK_NMI_DIRECT_CONTEXT_MASK);
}

void printk_safe_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		init_irq_work(&per_cpu_ptr(&safe_print_seq, cpu)->work, __printk_safe_flush_work);
		init_irq_work(&per_cpu_ptr(&nmi_print_seq, cpu)->work, __printk_safe_flush_work);
	}
	__printk_percpu_data_ready = true;
	printk_safe_flush();
}
