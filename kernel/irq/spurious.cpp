// Detection of interrupt lines that fire with nobody handling them.
#define MODULE_PARAM_PREFIX "spurious."
#include "internals.h"
#include <korva/bug.h>
#include <korva/init.h>
#include <asm/processor.h>
#include <korva/irqflags.h>
#include <korva/jiffies.h>
#include <korva/moduleparam.h>
#include <korva/printk.h>
#include <korva/smp.h>
#include <korva/timer.h>

bool noirqdebug;
int irqfixup;
// "irqfixup" and "irqpoll" are refused in this configuration; these two
// are the way to switch the misrouted pass on, or detection off.
// INTERIM (docs/interim.md): no /sys/module/spurious/parameters files yet.
module_param(noirqdebug, bool, 0644);
module_param(irqfixup, int, 0644);
static atomic_t irq_poll_active;
static int irq_poll_cpu;
static int bogus_budget = 100;

constexpr unsigned int SPURIOUS_WINDOW = 100000;
constexpr unsigned int SPURIOUS_DISABLE = 99900;
constexpr unsigned long UNHANDLED_GAP = 25; // HZ / 10
constexpr int SPURIOUS_DEFERRED = 0x80000000;

bool irq_wait_for_poll(irq_desc *desc)
{
	if (WARN_ONCE(irq_poll_cpu == smp_processor_id(), "irq poll in progress on cpu %d for irq %d\n",
		      smp_processor_id(), desc->irq_data.irq))
		return false;
	do {
		raw_spin_unlock(&desc->lock);
		while (irqd_irq_inprogress(&desc->irq_data))
			cpu_relax();
		raw_spin_lock(&desc->lock);
	} while (irqd_irq_inprogress(&desc->irq_data));
	return !irqd_irq_disabled(&desc->irq_data) && desc->action;
}

static bool try_one_irq(irq_desc *desc, bool force)
{
	bool ret = false;
	raw_spin_lock(&desc->lock);
	irqaction *action;
	if (irq_settings_has(desc, IRQ_PER_CPU) || irq_settings_has(desc, IRQ_NESTED_THREAD) ||
	    irq_settings_has(desc, IRQ_IS_POLLED))
		goto out;
	if (irqd_irq_disabled(&desc->irq_data) && !force)
		goto out;
	action = desc->action;
	if (!action || !(action->flags & IRQRF_SHARED) || (action->flags & IRQRF_TIMER))
		goto out;
	if (irqd_irq_inprogress(&desc->irq_data)) {
		istate(desc) |= IRQS_PENDING;
		goto out;
	}
	istate(desc) |= IRQS_POLL_INPROGRESS;
	do {
		if (handle_irq_event(desc) == IRQ_HANDLED)
			ret = true;
		action = desc->action;
	} while ((istate(desc) & IRQS_PENDING) && action);
	istate(desc) &= ~IRQS_POLL_INPROGRESS;
out:
	raw_spin_unlock(&desc->lock);
	return ret;
}

static bool misrouted_irq(unsigned int irq)
{
	bool ok = false;
	if (atomic_inc_return(&irq_poll_active) == 1) {
		irq_poll_cpu = smp_processor_id();
		unsigned int i;
		for_each_active_irq(i) {
			if (!i || i == irq)
				continue;
			irq_desc *desc = irq_to_desc(i);
			if (desc && try_one_irq(desc, false))
				ok = true;
		}
	}
	atomic_dec(&irq_poll_active);
	return ok;
}

constexpr unsigned long POLL_SPURIOUS_IRQ_INTERVAL = 25; // HZ / 10

static void poll_spurious_irqs_timer(timer_list *);
static timer_list poll_spurious_irq_timer = {{}, 0, poll_spurious_irqs_timer, 0};

// The body of the poll timer: polls every line disabled by detection.
void poll_spurious_irqs(void)
{
	if (atomic_inc_return(&irq_poll_active) == 1) {
		irq_poll_cpu = smp_processor_id();
		unsigned int i;
		for_each_active_irq(i) {
			irq_desc *desc = irq_to_desc(i);
			if (!i || !desc || !(READ_ONCE(istate(desc)) & IRQS_SPURIOUS_DISABLED))
				continue;
			unsigned long flags;
			local_irq_save(flags);
			try_one_irq(desc, true);
			local_irq_restore(flags);
		}
	}
	atomic_dec(&irq_poll_active);
}

// Once armed it keeps polling for the rest of the boot: a line disabled by
// detection is only ever re-enabled by a driver.
static void poll_spurious_irqs_timer(timer_list *)
{
	poll_spurious_irqs();
	mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

static void __report_bad_irq(irq_desc *desc, irqreturn_t action_ret)
{
	unsigned int irq = desc->irq_data.irq;
	if (action_ret & ~(IRQ_HANDLED | IRQ_WAKE_THREAD))
		pr_err("irq event %d: bogus return value %x\n", irq, action_ret);
	else
		pr_err("irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
	dump_stack();
	pr_err("handlers:\n");
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	for (irqaction *a = desc->action; a; a = a->next) {
		printk(KERN_ERR "[<%p>] %pf", a->handler, a->handler);
		if (a->thread_fn)
			printk(KERN_CONT " threaded [<%p>] %pf", a->thread_fn, a->thread_fn);
		printk(KERN_CONT "\n");
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
}

void note_interrupt(irq_desc *desc, irqreturn_t action_ret)
{
	unsigned int irq = desc->irq_data.irq;
	if ((istate(desc) & IRQS_POLL_INPROGRESS) || irq_settings_has(desc, IRQ_IS_POLLED))
		return;

	if (action_ret & ~(IRQ_HANDLED | IRQ_WAKE_THREAD)) {
		if (bogus_budget > 0) {
			bogus_budget--;
			__report_bad_irq(desc, action_ret);
		}
		return;
	}

	if (action_ret & IRQ_WAKE_THREAD) {
		if (action_ret == IRQ_WAKE_THREAD) {
			if (!(desc->threads_handled_last & SPURIOUS_DEFERRED)) {
				desc->threads_handled_last |= SPURIOUS_DEFERRED;
				return;
			}
			int handled = atomic_read(&desc->threads_handled) | SPURIOUS_DEFERRED;
			if (handled != desc->threads_handled_last) {
				action_ret = IRQ_HANDLED;
				desc->threads_handled_last = handled;
			} else {
				action_ret = IRQ_NONE;
			}
		} else {
			desc->threads_handled_last &= ~SPURIOUS_DEFERRED;
		}
	}

	if (unlikely(action_ret == IRQ_NONE)) {
		if (time_after(jiffies, desc->last_unhandled + UNHANDLED_GAP))
			desc->irqs_unhandled = 1;
		else
			desc->irqs_unhandled++;
		desc->last_unhandled = jiffies;
	}

	if (unlikely(irqfixup)) {
		bool try_poll = action_ret == IRQ_NONE ||
				(irqfixup >= 2 && (irq == 0 || (desc->action && (desc->action->flags & IRQRF_IRQPOLL))));
		if (try_poll && misrouted_irq(irq) && action_ret == IRQ_NONE)
			desc->irqs_unhandled -= 1;
	}

	if (likely(++desc->irq_count < SPURIOUS_WINDOW))
		return;
	desc->irq_count = 0;
	if (unlikely(desc->irqs_unhandled > SPURIOUS_DISABLE)) {
		__report_bad_irq(desc, action_ret);
		printk(KERN_EMERG "Disabling IRQ #%d\n", irq);
		istate(desc) |= IRQS_SPURIOUS_DISABLED;
		desc->depth++;
		irq_disable(desc);
		mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
	}
	desc->irqs_unhandled = 0;
}

static int __init noirqdebug_setup(char *)
{
	noirqdebug = true;
	pr_info("IRQ lockup detection disabled\n");
	return 1;
}
__setup("noirqdebug", noirqdebug_setup);

static int __init irqfixup_setup(char *)
{
	pr_warn("irqfixup boot option not supported w/ CONFIG_PREEMPT_RT_BASE\n");
	return 1;
}
__setup("irqfixup", irqfixup_setup);

static int __init irqpoll_setup(char *)
{
	pr_warn("irqpoll boot option not supported w/ CONFIG_PREEMPT_RT_BASE\n");
	return 1;
}
__setup("irqpoll", irqpoll_setup);
