// Context tracking: transitions recorded on every CPU, RCU told only on
// tracked ones, nothing from interrupt context, repeated entries and
// recursive transitions skipped.
#include <asm/processor.h>
#include <korva/context_tracking.h>
#include <korva/ktest.h>
#include <korva/mm_struct.h>
#include <korva/preempt.h>
#include <korva/rcupdate.h>
#include <korva/sched.h>

#include "../rcu/tree.h"

namespace {
// Runs body on this CPU with interrupts off, as a task that has a user
// address space, restoring the CPU's tracking record afterwards.
template <typename F> void on_this_cpu(F body)
{
	static mm_struct fake_mm;
	mm_struct *mm = current->mm;
	current->mm = &fake_mm;
	local_irq_disable();
	context_tracking saved = *this_cpu_ptr(&cpu_context_tracking);
	body(this_cpu_ptr(&cpu_context_tracking), this_cpu_ptr(&rcu_cpu_dynticks));
	*this_cpu_ptr(&cpu_context_tracking) = saved;
	local_irq_enable();
	current->mm = mm;
}
} // namespace

KTEST(context_tracking, inactive_cpu_records_only)
{
	on_this_cpu([](context_tracking *ct, rcu_dynticks *d) {
		ct->active = false;
		long nesting = d->dynticks_nesting;
		__context_tracking_enter(CONTEXT_USER);
		KEXPECT_EQ(ct->state, CONTEXT_USER);
		KEXPECT_EQ(d->dynticks_nesting, nesting);
		__context_tracking_exit(CONTEXT_USER);
		KEXPECT_EQ(ct->state, CONTEXT_KERNEL);
	});
}

KTEST(context_tracking, active_cpu_tells_rcu_once)
{
	on_this_cpu([](context_tracking *ct, rcu_dynticks *d) {
		ct->active = true;
		ct->state = CONTEXT_KERNEL;
		__context_tracking_enter(CONTEXT_USER);
		KEXPECT_EQ(d->dynticks_nesting, 0);
		KEXPECT_FALSE(rcu_is_watching());
		int snap = atomic_read(&d->dynticks);
		// A second entry without an exit changes nothing.
		__context_tracking_enter(CONTEXT_USER);
		KEXPECT_EQ(atomic_read(&d->dynticks), snap);
		__context_tracking_exit(CONTEXT_USER);
		KEXPECT_TRUE(rcu_is_watching());
		KEXPECT_EQ(d->dynticks_nesting, 1);
		KEXPECT_EQ(ct->state, CONTEXT_KERNEL);
	});
}

KTEST(context_tracking, interrupt_and_recursion_skip)
{
	on_this_cpu([](context_tracking *ct, rcu_dynticks *) {
		ct->active = false;
		ct->state = CONTEXT_KERNEL;
		__preempt_count_add(HARDIRQ_OFFSET);
		context_tracking_enter(CONTEXT_USER);
		__preempt_count_sub(HARDIRQ_OFFSET);
		KEXPECT_EQ(ct->state, CONTEXT_KERNEL);
		ct->recursion = 1;
		__context_tracking_enter(CONTEXT_USER);
		KEXPECT_EQ(ct->state, CONTEXT_KERNEL);
		KEXPECT_EQ(ct->recursion, 1);
		ct->recursion = 0;
	});
}
