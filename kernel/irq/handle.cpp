// The common event path: run the primary handlers and wake handler threads.
#include "internals.h"
#include <korva/bug.h>
#include <asm/processor.h>
#include <korva/irqflags.h>
#include <korva/sched.h>
#include <korva/printk.h>

static void warn_no_thread(unsigned int irq, irqaction *action)
{
	if (test_and_set_bit(IRQTF_WARNED, &action->thread_flags))
		return;
	printk(KERN_WARNING "IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.",
	       irq, action->name);
}

void __irq_wake_thread(irq_desc *desc, irqaction *action)
{
	if (action->thread->flags & PF_EXITING)
		return;
	if (test_and_set_bit(IRQTF_RUNTHREAD, &action->thread_flags))
		return;
	desc->threads_oneshot |= action->thread_mask;
	atomic_inc(&desc->threads_active);
	wake_up_process(action->thread);
}

irqreturn_t __handle_irq_event_percpu(irq_desc *desc)
{
	irqreturn_t retval = IRQ_NONE;
	unsigned int irq = desc->irq_data.irq;

	for (irqaction *action = desc->action; action; action = action->next) {
		irqreturn_t res = action->handler(static_cast<int>(irq), action->dev_id);
		if (WARN_ONCE(!irqs_disabled(), "irq %u handler %pF enabled interrupts\n", irq, action->handler))
			local_irq_disable();
		if (res == IRQ_WAKE_THREAD) {
			if (unlikely(!action->thread_fn))
				warn_no_thread(irq, action);
			else
				__irq_wake_thread(desc, action);
		}
		retval |= res;
	}
	return retval;
}

irqreturn_t handle_irq_event_percpu(irq_desc *desc)
{
	unsigned long ip = irq_regs_ip();
	irqreturn_t retval = __handle_irq_event_percpu(desc);
	desc->random_ip = ip;
	if (!noirqdebug)
		note_interrupt(desc, retval);
	return retval;
}

irqreturn_t handle_irq_event(irq_desc *desc)
{
	istate(desc) &= ~IRQS_PENDING;
	irqd_set(&desc->irq_data, IRQD_IRQ_INPROGRESS);
	raw_spin_unlock(&desc->lock);
	irqreturn_t ret = handle_irq_event_percpu(desc);
	raw_spin_lock(&desc->lock);
	irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);
	return ret;
}
