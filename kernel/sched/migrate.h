#pragma once
// Migrate-disable with the running task passed in: the inline forms that
// migrate_disable() and migrate_enable() are, for the sleeping-lock fast
// paths, which take and drop a pin on every lock and unlock. p must be the
// running task. Nested calls touch the run-queue count only once.
#include "sched.h"

// The allowed CPUs changed while the task was pinned: restore its mask and
// let the stopper move it if this CPU is no longer allowed. Called with
// preemption disabled.
void migrate_enable_update(task_struct *p);

// migrate_disable's state changes alone, for a caller that has preemption
// off already and enables it again itself.
__always_inline void __migrate_disable_preempt_off(task_struct *p)
{
	if (p->migrate_disable) {
		p->migrate_disable++;
		return;
	}
	p->migrate_disable = 1;
	this_cpu_inc(runqueues.nr_pinned);
	p->thread_info.preempt_lazy_count++;
	// The trap form of the warning: no call, so the inline pin costs its
	// callers no register saves.
	WARN_ON_ONCE(p->pinned_on_cpu >= 0);
	p->pinned_on_cpu = smp_processor_id();
}

__always_inline void __migrate_disable(task_struct *p)
{
	if (p->migrate_disable) {
		p->migrate_disable++;
		return;
	}
	preempt_disable();
	p->migrate_disable = 1;
	this_cpu_inc(runqueues.nr_pinned);
	p->thread_info.preempt_lazy_count++;
	WARN_ONCE(p->pinned_on_cpu >= 0, "pinned_on_cpu >= 0");
	p->pinned_on_cpu = smp_processor_id();
	// The lazy count just taken holds off lazy requests: only an
	// immediate one can be due here.
	barrier();
	if (unlikely(__preempt_count_dec_and_test()))
		preempt_schedule();
}

__always_inline void __migrate_enable(task_struct *p)
{
	if (unlikely(p->migrate_disable != 1)) {
		WARN_ON_ONCE(p->migrate_disable <= 0);
		if (p->migrate_disable > 1) {
			p->migrate_disable--;
			return;
		}
	}
	preempt_disable();
	p->pinned_on_cpu = -1;
	p->migrate_disable = 0;
	this_cpu_dec(runqueues.nr_pinned);
	if (unlikely(p->migrate_disable_scheduled))
		migrate_enable_update(p);
	barrier();
	p->thread_info.preempt_lazy_count--;
	// preempt_enable, with the lazy request read through p.
	barrier();
	if (unlikely(__preempt_count_dec_and_test()))
		preempt_schedule();
	else if (unlikely(test_tsk_need_resched_lazy(p)))
		preempt_lazy_check();
}

// migrate_enable for fast paths that keep nothing live across a call: the
// outermost release's state changes inline, and what is left (a nested
// pin, a mask narrowed while switched out, a due reschedule) is returned
// for migrate_enable_finish, which the caller calls in tail position.
enum migrate_enable_left : int {
	MIGRATE_ENABLE_DONE,
	MIGRATE_ENABLE_NESTED,
	MIGRATE_ENABLE_UPDATE,
	MIGRATE_ENABLE_RESCHED,
	MIGRATE_ENABLE_LAZY,
};
void migrate_enable_finish(task_struct *p, int left);

__always_inline int __migrate_enable_split(task_struct *p)
{
	if (unlikely(p->migrate_disable != 1))
		return MIGRATE_ENABLE_NESTED;
	preempt_disable();
	p->pinned_on_cpu = -1;
	p->migrate_disable = 0;
	this_cpu_dec(runqueues.nr_pinned);
	if (unlikely(p->migrate_disable_scheduled))
		return MIGRATE_ENABLE_UPDATE;
	barrier();
	p->thread_info.preempt_lazy_count--;
	barrier();
	if (unlikely(__preempt_count_dec_and_test()))
		return MIGRATE_ENABLE_RESCHED;
	if (unlikely(test_tsk_need_resched_lazy(p)))
		return MIGRATE_ENABLE_LAZY;
	return MIGRATE_ENABLE_DONE;
}
