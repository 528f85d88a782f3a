// Interrupt polling. Each CPU's list is touched only on that CPU with
// interrupts off; handlers only append, only the soft interrupt takes from
// the head.
#include <asm/processor.h>
#include <korva/bug.h>
#include <korva/cpuhotplug.h>
#include <korva/init.h>
#include <korva/interrupt.h>
#include <korva/irq_poll.h>
#include <korva/irqflags.h>
#include <korva/jiffies.h>
#include <korva/percpu.h>
#include <korva/preempt.h>
#include <korva/string.h>
#include <korva/timer.h>

void irq_poll_softirq(softirq_action *);

unsigned int irq_poll_budget = 256;

static DEFINE_PER_CPU(list_head, blk_cpu_iopoll);

// The soft interrupt runs in a thread here: give way if that became due.
static void irq_poll_resched_check()
{
	preempt_disable();
	preempt_enable();
}

void irq_poll_init(irq_poll *iop, int weight, irq_poll_fn *poll_fn)
{
	memset(iop, 0, sizeof(*iop));
	INIT_LIST_HEAD(&iop->list);
	iop->weight = weight;
	iop->poll = poll_fn;
}

void irq_poll_sched(irq_poll *iop)
{
	if (test_bit(IRQ_POLL_F_DISABLE, &iop->state))
		return;
	if (test_and_set_bit(IRQ_POLL_F_SCHED, &iop->state))
		return;
	unsigned long flags;
	local_irq_save(flags);
	list_add_tail(&iop->list, this_cpu_ptr(&blk_cpu_iopoll));
	raise_softirq_irqoff(IRQ_POLL_SOFTIRQ);
	local_irq_restore(flags);
	irq_poll_resched_check();
}

static void __irq_poll_complete(irq_poll *iop)
{
	list_del(&iop->list);
	smp_mb__before_atomic();
	clear_bit(IRQ_POLL_F_SCHED, &iop->state);
}

void irq_poll_complete(irq_poll *iop)
{
	unsigned long flags;
	local_irq_save(flags);
	__irq_poll_complete(iop);
	local_irq_restore(flags);
	irq_poll_resched_check();
}

void irq_poll_softirq(softirq_action *)
{
	list_head *list = this_cpu_ptr(&blk_cpu_iopoll);
	int budget = static_cast<int>(irq_poll_budget);
	unsigned long start_time = jiffies;

	local_irq_disable();
	while (!list_empty(list)) {
		// Bounded by the budget and by one tick, so that polling cannot
		// starve the other soft interrupts.
		if (budget <= 0 || jiffies != start_time) {
			__raise_softirq_irqoff(IRQ_POLL_SOFTIRQ);
			break;
		}
		local_irq_enable();
		irq_poll *iop = list_entry(list->next, irq_poll, list);
		int weight = iop->weight;
		int work = 0;
		if (test_bit(IRQ_POLL_F_SCHED, &iop->state))
			work = iop->poll(iop, weight);
		budget -= work;
		local_irq_disable();
		// Below its weight the driver completed and unlinked itself;
		// otherwise the instance is still ours.
		if (work >= weight) {
			if (test_bit(IRQ_POLL_F_DISABLE, &iop->state))
				__irq_poll_complete(iop);
			else
				list_move_tail(&iop->list, list);
		}
	}
	local_irq_enable();
	irq_poll_resched_check();
}

void irq_poll_disable(irq_poll *iop)
{
	set_bit(IRQ_POLL_F_DISABLE, &iop->state);
	while (test_and_set_bit(IRQ_POLL_F_SCHED, &iop->state))
		msleep(1);
	clear_bit(IRQ_POLL_F_DISABLE, &iop->state);
}

void irq_poll_enable(irq_poll *iop)
{
	BUG_ON(!test_bit(IRQ_POLL_F_SCHED, &iop->state));
	smp_mb__before_atomic();
	clear_bit(IRQ_POLL_F_SCHED, &iop->state);
}

int irq_poll_cpu_dead(unsigned int cpu)
{
	// The dead CPU's instances go to the end of this CPU's list.
	local_irq_disable();
	list_splice_tail_init(&per_cpu(blk_cpu_iopoll, cpu), this_cpu_ptr(&blk_cpu_iopoll));
	__raise_softirq_irqoff(IRQ_POLL_SOFTIRQ);
	local_irq_enable();
	return 0;
}

static int __init irq_poll_setup(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		INIT_LIST_HEAD(&per_cpu(blk_cpu_iopoll, cpu));
	open_softirq(IRQ_POLL_SOFTIRQ, irq_poll_softirq);
	cpuhp_setup_state_nocalls(CPUHP_IRQ_POLL_DEAD, "irq_poll:dead", nullptr, irq_poll_cpu_dead);
	return 0;
}
subsys_initcall(irq_poll_setup);
