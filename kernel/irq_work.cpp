// irq_work: lock-free per-CPU lists of callbacks. Hard-irq works run from
// the self-interrupt; all others from the timer soft interrupt.
#include <asm/processor.h>
#include <korva/atomic.h>
#include <korva/bug.h>
#include <korva/interrupt.h>
#include <korva/irq_work.h>
#include <korva/percpu.h>
#include <korva/preempt.h>
#include <korva/smp.h>
#include <korva/tick_sched.h>
#include <asm/smp.h>

static DEFINE_PER_CPU(llist_head, raised_list);
static DEFINE_PER_CPU(llist_head, lazy_list);

// Host programs have no self-interrupt.
__weak void arch_irq_work_raise(void) {}
__weak bool arch_irq_work_has_interrupt(void) { return false; }

static bool irq_work_claim(irq_work *work)
{
	unsigned long flags = READ_ONCE(work->flags) & ~IRQ_WORK_PENDING;
	for (;;) {
		unsigned long nflags = flags | IRQ_WORK_FLAGS;
		unsigned long oflags = cmpxchg(&work->flags, flags, nflags);
		if (oflags == flags)
			return true;
		if (oflags & IRQ_WORK_PENDING)
			return false;
		flags = oflags;
		cpu_relax();
	}
}

static llist_head *list_for(irq_work *work, unsigned int cpu)
{
	bool hard = (work->flags & IRQ_WORK_HARD_IRQ) && !(work->flags & IRQ_WORK_LAZY);
	return hard ? &per_cpu(raised_list, cpu) : &per_cpu(lazy_list, cpu);
}

static void irq_work_queue_local(irq_work *work)
{
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	if (llist_add(&work->llnode, list_for(work, cpu))) {
		if (!(work->flags & IRQ_WORK_LAZY) || tick_nohz_tick_stopped())
			arch_irq_work_raise();
	}
}

bool irq_work_queue(irq_work *work)
{
	if (!irq_work_claim(work))
		return false;
	preempt_disable();
	irq_work_queue_local(work);
	preempt_enable();
	return true;
}

bool irq_work_queue_on(irq_work *work, int cpu)
{
	WARN_ON_ONCE(!cpu_online(static_cast<unsigned int>(cpu)));
	if (!irq_work_claim(work))
		return false;
	preempt_disable();
	if (cpu != smp_processor_id()) {
		WARN_ON_ONCE(in_nmi());
		if (llist_add(&work->llnode, list_for(work, static_cast<unsigned int>(cpu))))
			arch_send_call_function_single_ipi(cpu);
	} else {
		irq_work_queue_local(work);
	}
	preempt_enable();
	return true;
}

bool irq_work_needs_cpu(void)
{
	if (llist_empty(this_cpu_ptr(&raised_list)) && llist_empty(this_cpu_ptr(&lazy_list)))
		return false;
	WARN_ON_ONCE(!cpu_online(static_cast<unsigned int>(smp_processor_id())));
	return true;
}

static void irq_work_run_list(llist_head *list)
{
	if (llist_empty(list))
		return;
	llist_node *llnode = llist_del_all(list);
	while (llnode) {
		irq_work *work = container_of(llnode, irq_work, llnode);
		llnode = llist_next(llnode);
		unsigned long flags = work->flags & ~IRQ_WORK_PENDING;
		xchg(&work->flags, flags);
		work->func(work);
		cmpxchg(&work->flags, flags, flags & ~IRQ_WORK_BUSY);
	}
}

void irq_work_run(void)
{
	irq_work_run_list(this_cpu_ptr(&raised_list));
	if (!llist_empty(this_cpu_ptr(&lazy_list)))
		raise_softirq(TIMER_SOFTIRQ);
}

void irq_work_tick(void)
{
	llist_head *raised = this_cpu_ptr(&raised_list);
	if (!llist_empty(raised) && !arch_irq_work_has_interrupt())
		irq_work_run_list(raised);
}

bool irq_work_lazy_pending(void) { return !llist_empty(this_cpu_ptr(&lazy_list)); }

void irq_work_tick_soft(void) { irq_work_run_list(this_cpu_ptr(&lazy_list)); }

void irq_work_sync(irq_work *work)
{
	while (READ_ONCE(work->flags) & IRQ_WORK_BUSY)
		cpu_relax();
}
