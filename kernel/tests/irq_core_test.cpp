// The interrupt core against a fake controller: number allocation, flow
// handlers, requests with forced threading, one-shot masking, interrupt
// control and stuck-line detection.
#include "../irq/internals.h"
#include "../../lib/tests/log_capture.h"
#include <asm/processor.h>
#include <korva/errno.h>
#include <korva/irqflags.h>
#include <korva/jiffies.h>
#include <korva/kthread.h>
#include <korva/moduleparam.h>
#include <korva/sched_attr.h>
#include <korva/ktest.h>
#include <korva/slab.h>
#include <korva/sprintf.h>
#include <korva/string.h>

namespace {

struct fake_chip_log {
	int mask, unmask, ack, eoi, set_type, retrigger, startup;
	int set_type_ret;
};
fake_chip_log fake;

void f_mask(irq_data *) { fake.mask++; }
void f_unmask(irq_data *) { fake.unmask++; }
void f_ack(irq_data *) { fake.ack++; }
void f_eoi(irq_data *) { fake.eoi++; }
int f_retrigger(irq_data *)
{
	fake.retrigger++;
	return 1;
}
int f_set_type(irq_data *, unsigned int)
{
	fake.set_type++;
	return fake.set_type_ret;
}

irq_chip fake_chip = {
	.name = "fake",
	.irq_ack = f_ack,
	.irq_mask = f_mask,
	.irq_unmask = f_unmask,
	.irq_eoi = f_eoi,
	.irq_retrigger = f_retrigger,
	.irq_set_type = f_set_type,
};
irq_chip fake_chip_oneshot_safe = {
	.name = "fake-safe",
	.irq_ack = f_ack,
	.irq_mask = f_mask,
	.irq_unmask = f_unmask,
	.irq_eoi = f_eoi,
	.flags = IRQCHIP_ONESHOT_SAFE,
};

// A fresh number well above the legacy range, with the fake chip.
unsigned int new_irq(irq_flow_handler_t flow, irq_chip *chip = &fake_chip)
{
	memset(&fake, 0, sizeof(fake));
	int irq = irq_alloc_descs(-1, 0x4000, 1, 0);
	if (irq < 0)
		return 0;
	if (chip)
		irq_set_chip_and_handler_name(static_cast<unsigned int>(irq), chip, flow, "fake-flow");
	return static_cast<unsigned int>(irq);
}

// The handler threads (real-time priority 50 and 49) must run only where
// a case says so: the case runs above them and lets them run in
// run_threads. On the host nothing runs them: run_threads makes their
// passes itself.
struct irqs_off {
	irqs_off()
	{
		static const sched_param high = {.sched_priority = 90};
		sched_setscheduler_nocheck(current, SCHED_FIFO, &high);
	}
	~irqs_off()
	{
		static const sched_param normal = {.sched_priority = 0};
		sched_setscheduler_nocheck(current, SCHED_NORMAL, &normal);
	}
};

void run_threads(irq_desc *desc)
{
#ifdef KORVA_HOST
	for (irqaction *a = desc->action; a; a = a->next) {
		irq_thread_run_once(a);
		if (a->secondary)
			irq_thread_run_once(a->secondary);
	}
#else
	static const sched_param low = {.sched_priority = 0}, high = {.sched_priority = 90};
	sched_setscheduler_nocheck(current, SCHED_NORMAL, &low);
	while (atomic_read(&desc->threads_active))
		yield();
	sched_setscheduler_nocheck(current, SCHED_FIFO, &high);
#endif
}

// Delivers one hardware event the way the entry code does.
void fire(unsigned int irq)
{
	unsigned long flags;
	local_irq_save(flags);
	generic_handle_irq(irq);
	local_irq_restore(flags);
}

int calls_a, calls_b;
irqreturn_t count_a(int, void *)
{
	calls_a++;
	return IRQ_HANDLED;
}
irqreturn_t count_b(int, void *)
{
	calls_b++;
	return IRQ_HANDLED;
}
irqreturn_t wake_secondary(int, void *)
{
	calls_a++;
	return IRQ_WAKE_THREAD;
}
irqreturn_t never(int, void *) { return IRQ_NONE; }

} // namespace

KTEST(irq_desc, allocation_limits)
{
	// A run that does not begin at the wanted number is refused, not moved.
	int base = irq_alloc_descs(-1, 0x5000, 4, 0);
	KASSERT_GE(base, 0x5000);
	unsigned int b = static_cast<unsigned int>(base);
	KEXPECT_EQ(irq_alloc_descs(static_cast<int>(b + 1), b + 1, 1, 0), -EEXIST);
	KEXPECT_EQ(irq_alloc_descs(static_cast<int>(b), b + 1, 1, 0), -EINVAL);
	KEXPECT_EQ(irq_alloc_descs(-1, 0, 0, 0), -EINVAL);

	// Free one in the middle: a search for three starting there skips to
	// the first run of three after the taken numbers.
	irq_free_descs(b + 1, 1);
	int r = irq_alloc_descs(-1, b + 1, 3, 0);
	KEXPECT_EQ(r, static_cast<int>(b + 4));
	irq_free_descs(static_cast<unsigned int>(r), 3);

	// The bitmap ends at 532,740: a range crossing it fails even though
	// bits below are free; one ending exactly there grows nr_irqs.
	KEXPECT_EQ(irq_alloc_descs(-1, IRQ_BITMAP_BITS - 2, 3, 0), -ENOMEM);
	int old_nr = nr_irqs;
	r = irq_alloc_descs(static_cast<int>(IRQ_BITMAP_BITS - 3), IRQ_BITMAP_BITS - 3, 3, 0);
	KEXPECT_EQ(r, static_cast<int>(IRQ_BITMAP_BITS - 3));
	KEXPECT_EQ(nr_irqs, static_cast<int>(IRQ_BITMAP_BITS));
	// A range ending beyond nr_irqs frees nothing; freeing never shrinks it.
	irq_free_descs(IRQ_BITMAP_BITS - 3, 4);
	KEXPECT_TRUE(irq_to_desc(IRQ_BITMAP_BITS - 3) != nullptr);
	irq_free_descs(IRQ_BITMAP_BITS - 3, 3);
	KEXPECT_TRUE(irq_to_desc(IRQ_BITMAP_BITS - 3) == nullptr);
	KEXPECT_EQ(nr_irqs, static_cast<int>(IRQ_BITMAP_BITS));
	nr_irqs = old_nr;

	KEXPECT_EQ(generic_handle_irq(b + 1), -EINVAL);
	irq_free_descs(b, 1);
	irq_free_descs(b + 2, 2);
}

KTEST(irq_desc, fresh_descriptor_files)
{
	int irq = irq_alloc_descs(-1, 0x4000, 1, 0);
	KASSERT_GE(irq, 0);
	irq_desc *desc = irq_to_desc(static_cast<unsigned int>(irq));
	static char buf[4096];
	static const struct {
		irq_sysfs_attr attr;
		const char *want;
	} cases[] = {
		{IRQ_ATTR_CHIP_NAME, "none\n"}, {IRQ_ATTR_TYPE, "edge\n"}, {IRQ_ATTR_WAKEUP, "disabled\n"},
		{IRQ_ATTR_NAME, ""},           {IRQ_ATTR_ACTIONS, ""},    {IRQ_ATTR_HWIRQ, ""},
	};
	for (const auto &c : cases) {
		long n = irq_sysfs_show(desc, c.attr, buf);
		buf[n] = '\0';
		KEXPECT_STREQ(buf, c.want);
	}
	KEXPECT_EQ(desc->depth, 1u);
	KEXPECT_TRUE(irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data));

	// Setting IRQ_LEVEL without a trigger type keeps the programmed trigger.
	irqd_set_trigger_type(&desc->irq_data, IRQ_TYPE_EDGE_FALLING);
	irq_modify_status(static_cast<unsigned int>(irq), 0, IRQ_LEVEL);
	KEXPECT_EQ(irqd_get_trigger_type(&desc->irq_data), IRQ_TYPE_EDGE_FALLING);
	KEXPECT_TRUE(irqd_is_level_type(&desc->irq_data));
	long n = irq_sysfs_show(desc, IRQ_ATTR_TYPE, buf);
	buf[n] = '\0';
	KEXPECT_STREQ(buf, "level\n");

	// Per-CPU-device numbers are invisible to the global check and vice versa.
	unsigned long flags;
	KEXPECT_TRUE(__irq_get_desc_lock(static_cast<unsigned int>(irq), &flags, false,
					 IRQ_GET_DESC_CHECK_PERCPU) == nullptr);
	KEXPECT_EQ(irq_set_percpu_devid(static_cast<unsigned int>(irq)), 0);
	KEXPECT_TRUE(__irq_get_desc_lock(static_cast<unsigned int>(irq), &flags, false,
					 IRQ_GET_DESC_CHECK_GLOBAL) == nullptr);
	KEXPECT_EQ(irq_set_irq_type(static_cast<unsigned int>(irq), IRQ_TYPE_LEVEL_HIGH), -EINVAL);
	kfree(desc->percpu_enabled);
	irq_free_desc(static_cast<unsigned int>(irq));
}

KTEST(irq_request, argument_errors)
{
	irqs_off off;
	unsigned int irq = new_irq(handle_fasteoi_irq);
	KASSERT_NE(irq, 0u);
	static const struct {
		unsigned long flags;
		irq_handler_t handler, thread_fn;
		bool cookie;
		int want;
	} cases[] = {
		{IRQRF_SHARED, count_a, nullptr, false, -EINVAL},
		{IRQRF_COND_SUSPEND, count_a, nullptr, true, -EINVAL},
		{IRQRF_SHARED | IRQRF_COND_SUSPEND | IRQRF_NO_SUSPEND, count_a, nullptr, true, -EINVAL},
		{0, nullptr, nullptr, true, -EINVAL},
		// A thread without a primary handler must be one-shot on this chip.
		{0, nullptr, count_a, true, -EINVAL},
	};
	for (const auto &c : cases)
		KEXPECT_EQ(request_threaded_irq(irq, c.handler, c.thread_fn, c.flags, "t", c.cookie ? &fake : nullptr),
			   c.want);
	KEXPECT_TRUE(irq_to_desc(irq)->action == nullptr);
	KEXPECT_EQ(request_irq(IRQ_NOTCONNECTED, count_a, 0, "t", &fake), -ENOTCONN);

	// No controller yet: -ENOSYS.
	int bare = irq_alloc_descs(-1, 0x4000, 1, 0);
	KEXPECT_EQ(request_irq(static_cast<unsigned int>(bare), count_a, 0, "t", &fake), -ENOSYS);
	irq_free_desc(static_cast<unsigned int>(bare));

	// Sharing: both must share and agree on the trigger type.
	KASSERT_EQ(request_irq(irq, count_a, IRQRF_SHARED | IRQ_TYPE_LEVEL_HIGH, "a", &calls_a), 0);
	KEXPECT_EQ(request_irq(irq, count_b, IRQRF_SHARED | IRQ_TYPE_EDGE_RISING, "b", &calls_b), -EBUSY);
	KEXPECT_EQ(request_irq(irq, count_b, IRQ_TYPE_LEVEL_HIGH, "b", &calls_b), -EBUSY);
	KEXPECT_EQ(request_irq(irq, count_b, IRQRF_SHARED | IRQ_TYPE_LEVEL_HIGH, "b", &calls_b), 0);
	KEXPECT_TRUE(free_irq(irq, &fake) == nullptr); // not installed: warns only
	KEXPECT_STREQ(static_cast<const char *>(free_irq(irq, &calls_b)), "b");
	KEXPECT_STREQ(static_cast<const char *>(free_irq(irq, &calls_a)), "a");
	KEXPECT_FALSE(irqd_is_started(&irq_to_desc(irq)->irq_data));
	irq_free_desc(irq);
}

KTEST(irq_request, forced_threading)
{
	irqs_off off;
	unsigned int irq = new_irq(handle_fasteoi_irq);
	KASSERT_NE(irq, 0u);
	irq_desc *desc = irq_to_desc(irq);

	// A primary handler with a thread function: primary thread at FIFO 50,
	// secondary at 49, the thread function only after the primary asks.
	KASSERT_EQ(request_threaded_irq(irq, wake_secondary, count_b, 0, "dev", &calls_a), 0);
	irqaction *a = desc->action;
	KASSERT_TRUE(a->thread != nullptr && a->secondary && a->secondary->thread);
	char want[16];
	snprintf(want, sizeof(want), "irq/%u-dev", irq);
	KEXPECT_STREQ(a->thread->comm, want);
	snprintf(want, sizeof(want), "irq/%u-s-dev", irq);
	KEXPECT_STREQ(a->secondary->thread->comm, want);
	KEXPECT_EQ(a->thread->rt_priority, 50u);
	KEXPECT_EQ(a->secondary->thread->rt_priority, 49u);
	KEXPECT_EQ(a->thread->policy, SCHED_FIFO);
	KEXPECT_TRUE(a->flags & IRQRF_ONESHOT);
	KEXPECT_TRUE(istate(desc) & IRQS_ONESHOT);

	calls_a = calls_b = 0;
	fire(irq);
	// The hard-interrupt part only woke the thread and left the line masked.
	KEXPECT_EQ(calls_a, 0);
	KEXPECT_TRUE(irqd_irq_masked(&desc->irq_data));
	KEXPECT_EQ(fake.eoi, 1);
	run_threads(desc);
	KEXPECT_EQ(calls_a, 1);
	KEXPECT_EQ(calls_b, 1);
	KEXPECT_FALSE(irqd_irq_masked(&desc->irq_data));
	KEXPECT_EQ(desc->threads_oneshot, 0ul);
	KEXPECT_EQ(atomic_read(&desc->threads_active), 0);
	free_irq(irq, &calls_a);

	// Excluded from threading: runs in the hard-interrupt part, no thread.
	KASSERT_EQ(request_irq(irq, count_a, IRQRF_NO_THREAD, "hard", &calls_a), 0);
	KEXPECT_TRUE(desc->action->thread == nullptr);
	calls_a = 0;
	fire(irq);
	KEXPECT_EQ(calls_a, 1);
	free_irq(irq, &calls_a);
	irq_free_desc(irq);

	// A one-shot safe controller keeps the line unmasked while the thread runs.
	irq = new_irq(handle_fasteoi_irq, &fake_chip_oneshot_safe);
	desc = irq_to_desc(irq);
	KASSERT_EQ(request_irq(irq, count_a, 0, "safe", &calls_a), 0);
	KEXPECT_FALSE(desc->action->flags & IRQRF_ONESHOT);
	fire(irq);
	KEXPECT_FALSE(irqd_irq_masked(&desc->irq_data));
	run_threads(desc);
	free_irq(irq, &calls_a);
	irq_free_desc(irq);
}

KTEST(irq_flow, shared_level_line_unmasks_after_both_threads)
{
	irqs_off off;
	unsigned int irq = new_irq(handle_level_irq);
	KASSERT_NE(irq, 0u);
	irq_desc *desc = irq_to_desc(irq);
	KASSERT_EQ(request_threaded_irq(irq, nullptr, count_a, IRQRF_SHARED | IRQRF_ONESHOT, "a", &calls_a), 0);
	KASSERT_EQ(request_threaded_irq(irq, nullptr, count_b, IRQRF_SHARED | IRQRF_ONESHOT, "b", &calls_b), 0);
	irqaction *a = desc->action, *b = a->next;
	KEXPECT_NE(a->thread_mask, b->thread_mask);
	calls_a = calls_b = 0;
	fire(irq);
	KEXPECT_EQ(desc->threads_oneshot, a->thread_mask | b->thread_mask);
	KEXPECT_TRUE(irqd_irq_masked(&desc->irq_data));
	// Only one thread has run: still masked.
	irq_thread_run_once(a);
	KEXPECT_TRUE(irqd_irq_masked(&desc->irq_data));
	run_threads(desc);
	KEXPECT_FALSE(irqd_irq_masked(&desc->irq_data));
	KEXPECT_EQ(calls_a, 1);
	KEXPECT_EQ(calls_b, 1);
	free_irq(irq, &calls_a);
	free_irq(irq, &calls_b);
	irq_free_desc(irq);
}

// A handler thread that dies while the line waits for it: its exit
// callback finishes the event, so the line is unmasked and nobody waits.
KTEST(irq_request, dying_thread_releases_its_oneshot_line)
{
	irqs_off off;
	unsigned int irq = new_irq(handle_level_irq);
	KASSERT_NE(irq, 0u);
	irq_desc *desc = irq_to_desc(irq);
	KASSERT_EQ(request_threaded_irq(irq, nullptr, count_a, IRQRF_ONESHOT, "dying", &calls_a), 0);
	irqaction *a = desc->action;
	calls_a = 0;
	fire(irq);
	KEXPECT_TRUE(irqd_irq_masked(&desc->irq_data));
	KEXPECT_EQ(atomic_read(&desc->threads_active), 1);
	unsigned int saved = current->flags;
	current->flags |= PF_EXITING;
	irq_thread_dtor(a);
	current->flags = saved;
	KEXPECT_EQ(calls_a, 0);
	KEXPECT_EQ(atomic_read(&desc->threads_active), 0);
	KEXPECT_EQ(desc->threads_oneshot, 0ul);
	KEXPECT_FALSE(irqd_irq_masked(&desc->irq_data));
	KEXPECT_FALSE(test_bit(IRQTF_RUNTHREAD, &a->thread_flags));
	free_irq(irq, &calls_a);
	irq_free_desc(irq);
}

KTEST(irq_flow, edge_arriving_while_busy_reruns)
{
	irqs_off off;
	unsigned int irq = new_irq(handle_edge_irq);
	KASSERT_NE(irq, 0u);
	irq_desc *desc = irq_to_desc(irq);
	KASSERT_EQ(request_irq(irq, count_a, IRQRF_NO_THREAD, "e", &calls_a), 0);
	// Another CPU is running the handlers: the event is remembered.
	irqd_set(&desc->irq_data, IRQD_IRQ_INPROGRESS);
	calls_a = 0;
	fire(irq);
	KEXPECT_TRUE(istate(desc) & IRQS_PENDING);
	KEXPECT_TRUE(irqd_irq_masked(&desc->irq_data));
	KEXPECT_EQ(calls_a, 0);
	irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);
	// The next event unmasks and runs the handlers.
	fire(irq);
	KEXPECT_EQ(calls_a, 1);
	KEXPECT_FALSE(irqd_irq_masked(&desc->irq_data));

	// Lazy disable: the line stays unmasked until an event finds it
	// disabled; enabling replays the lost edge through the chip.
	disable_irq_nosync(irq);
	KEXPECT_FALSE(irqd_irq_masked(&desc->irq_data));
	fire(irq);
	KEXPECT_TRUE(istate(desc) & IRQS_PENDING);
	enable_irq(irq);
	KEXPECT_EQ(fake.retrigger, 1);
	KEXPECT_TRUE(istate(desc) & IRQS_REPLAY);
	// A second resend while one is outstanding does nothing.
	istate(desc) |= IRQS_PENDING;
	check_irq_resend(desc);
	KEXPECT_EQ(fake.retrigger, 1);
	free_irq(irq, &calls_a);
	irq_free_desc(irq);
}

KTEST(irq_control, depth_and_wake)
{
	irqs_off off;
	unsigned int irq = new_irq(handle_fasteoi_irq);
	KASSERT_NE(irq, 0u);
	irq_desc *desc = irq_to_desc(irq);
	irq_set_status_flags(irq, IRQ_NOAUTOEN);
	KASSERT_EQ(request_irq(irq, count_a, IRQRF_NO_THREAD, "n", &calls_a), 0);
	KEXPECT_EQ(desc->depth, 1u);
	KEXPECT_FALSE(irqd_is_started(&desc->irq_data));
	enable_irq(irq);
	KEXPECT_TRUE(irqd_is_started(&desc->irq_data));
	disable_irq(irq);
	disable_irq(irq);
	enable_irq(irq);
	KEXPECT_EQ(desc->depth, 1u);
	enable_irq(irq);
	KEXPECT_EQ(desc->depth, 0u);
	enable_irq(irq); // unbalanced: warns, stays 0
	KEXPECT_EQ(desc->depth, 0u);

	// Wake arming: the chip has no set-wake and does not skip it.
	KEXPECT_EQ(irq_set_irq_wake(irq, 1), -ENXIO);
	KEXPECT_EQ(desc->wake_depth, 0u);
	KEXPECT_EQ(irq_set_irq_wake(irq, 0), 0); // unbalanced: warns
	fake_chip.flags |= IRQCHIP_SKIP_SET_WAKE;
	KEXPECT_EQ(irq_set_irq_wake(irq, 1), 0);
	KEXPECT_TRUE(irqd_test(&desc->irq_data, IRQD_WAKEUP_STATE));
	KEXPECT_EQ(irq_set_irq_wake(irq, 0), 0);
	fake_chip.flags &= ~IRQCHIP_SKIP_SET_WAKE;
	free_irq(irq, &calls_a);
	irq_free_desc(irq);
}

KTEST(irq_flow, trigger_programming)
{
	irqs_off off;
	unsigned int irq = new_irq(handle_fasteoi_irq);
	KASSERT_NE(irq, 0u);
	irq_desc *desc = irq_to_desc(irq);
	KEXPECT_EQ(irq_set_irq_type(irq, IRQ_TYPE_LEVEL_LOW), 0);
	KEXPECT_TRUE(irqd_is_level_type(&desc->irq_data));
	KEXPECT_TRUE(desc->status_use_accessors & IRQ_LEVEL);
	fake.set_type_ret = -EIO;
	KEXPECT_EQ(irq_set_irq_type(irq, IRQ_TYPE_EDGE_RISING), -EIO);
	KEXPECT_EQ(irqd_get_trigger_type(&desc->irq_data), IRQ_TYPE_LEVEL_LOW);
	fake.set_type_ret = 0;
	// A level line never resends.
	istate(desc) |= IRQS_PENDING;
	check_irq_resend(desc);
	KEXPECT_FALSE(istate(desc) & IRQS_PENDING);
	KEXPECT_EQ(fake.retrigger, 0);
	irq_free_desc(irq);
}

// A line disabled for being stuck is reported with the handlers and the
// stack that took the interrupt.
KTEST(irq_spurious, disable_threshold)
{
	irqs_off off;
	static const struct {
		unsigned int unhandled;
		bool disabled;
	} cases[] = {{99901, true}, {99900, false}};
	static log_capture cap;
	for (const auto &c : cases) {
		cap.start();
		unsigned int irq = new_irq(handle_fasteoi_irq);
		KASSERT_NE(irq, 0u);
		irq_desc *desc = irq_to_desc(irq);
		KASSERT_EQ(request_irq(irq, never, IRQRF_NO_THREAD, "stuck", &calls_a), 0);
		irqaction *action = desc->action;
		// Drive the accounting directly: the first unhandled events, then
		// handled ones up to the end of the window.
		for (unsigned int i = 0; i < 100000; i++)
			note_interrupt(desc, i < c.unhandled ? IRQ_NONE : IRQ_HANDLED);
		KEXPECT_EQ(static_cast<bool>(istate(desc) & IRQS_SPURIOUS_DISABLED), c.disabled);
		KEXPECT_EQ(desc->depth, c.disabled ? 1u : 0u);
		KEXPECT_EQ(desc->irq_count, 0u);
		KEXPECT_EQ(desc->irqs_unhandled, 0u);
		KEXPECT_TRUE(desc->action == action);
		free_irq(irq, &calls_a);
		irq_free_desc(irq);
		cap.stop();
		KEXPECT_EQ(cap.has("nobody cared"), c.disabled);
		KEXPECT_EQ(cap.has("Call Trace:"), c.disabled);
		KEXPECT_EQ(cap.has("handlers:"), c.disabled);
	}
}

#ifdef KORVA_HOST
extern "C" const kernel_param __start_korva_param[], __stop_korva_param[];
#define __start___param __start_korva_param
#define __stop___param __stop_korva_param
#endif

// The command-line forms of the two switches reach the detection code:
// "spurious.irqfixup=1" turns the misrouted pass on.
KTEST(irq_spurious, parameters_set_the_switches)
{
	bool saved_noirqdebug = noirqdebug;
	int saved_irqfixup = irqfixup;
	char args[] = "spurious.irqfixup=1 spurious.noirqdebug=1";
	char *err = parse_args("test", args, __start___param,
			       static_cast<unsigned>(__stop___param - __start___param), -32768, 32767, nullptr, nullptr);
	KEXPECT_TRUE(err == nullptr);
	KEXPECT_EQ(irqfixup, 1);
	KEXPECT_TRUE(noirqdebug);
	char off[] = "spurious.irqfixup=0 spurious.noirqdebug=0";
	parse_args("test", off, __start___param, static_cast<unsigned>(__stop___param - __start___param), -32768,
		   32767, nullptr, nullptr);
	KEXPECT_EQ(irqfixup, 0);
	KEXPECT_FALSE(noirqdebug);
	noirqdebug = saved_noirqdebug;
	irqfixup = saved_irqfixup;
}

KTEST(irq_spurious, deferred_thread_accounting)
{
	irqs_off off;
	unsigned int irq = new_irq(handle_fasteoi_irq);
	KASSERT_NE(irq, 0u);
	irq_desc *desc = irq_to_desc(irq);
	unsigned long saved = jiffies;
	// Only the deferral starts on the first threaded event.
	note_interrupt(desc, IRQ_WAKE_THREAD);
	KEXPECT_EQ(desc->irq_count, 0u);
	// No thread handled anything since: unhandled.
	note_interrupt(desc, IRQ_WAKE_THREAD);
	KEXPECT_EQ(desc->irqs_unhandled, 1u);
	atomic_inc(&desc->threads_handled);
	note_interrupt(desc, IRQ_WAKE_THREAD);
	KEXPECT_EQ(desc->irqs_unhandled, 1u);
	// Unhandled events far apart restart the count at 1.
	jiffies += 26;
	note_interrupt(desc, IRQ_NONE);
	KEXPECT_EQ(desc->irqs_unhandled, 1u);
	// A bogus result is reported and not counted.
	unsigned int count = desc->irq_count;
	note_interrupt(desc, 5);
	KEXPECT_EQ(desc->irq_count, count);
	// Lines polled by their driver are never counted.
	irq_set_status_flags(irq, IRQ_IS_POLLED);
	note_interrupt(desc, IRQ_NONE);
	KEXPECT_EQ(desc->irq_count, count);
	jiffies = saved;
	irq_free_desc(irq);
}
