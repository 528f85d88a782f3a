// Idle tasks of secondary processors and the scheduler's hot-plug steps.
//
// INTERIM (docs/interim.md): an idle task is a copy of the initial task with
// its own stack, until task creation proper exists; the activate step only
// puts the runqueue on line (no scheduling domains, no balancing on the way
// down).
#include "sched.h"
#include <asm/boot_layout.h>
#include <asm/switch_to.h>
#include <korva/cpuhotplug.h>
#include <korva/slab.h>
#include <korva/string.h>

task_struct *fork_idle(int cpu)
{
	auto *p = static_cast<task_struct *>(kmalloc(sizeof(task_struct), GFP_KERNEL));
	void *stack = kmalloc(THREAD_SIZE, GFP_KERNEL);
	if (!p || !stack) {
		kfree(p);
		kfree(stack);
		return nullptr;
	}
	arch_dup_task_struct(p, &init_task);
	memset(stack, 0, THREAD_SIZE);
	p->stack = stack;
	p->thread_info.flags = 0;
	p->thread_info.preempt_lazy_count = 0;
	atomic_set(&p->usage, 1);
	p->flags = PF_KTHREAD;
	p->pid = p->tgid = 0;
	raw_spin_lock_init(&p->pi_lock);
	p->wake_q.next = nullptr;
	p->wake_q_sleeper.next = nullptr;
	p->wake_entry.next = nullptr;
	p->pi_blocked_on = nullptr;
	p->pi_top_task = nullptr;
	p->migrate_disable = 0;
	p->pinned_on_cpu = -1;
	INIT_LIST_HEAD(&p->tasks);
	rcu_copy_process(p);
	init_idle(p, cpu);
	return p;
}

int sched_cpu_activate(unsigned int cpu)
{
	cpumask_set_cpu(cpu, &__cpu_active_mask);
	rq *rq = cpu_rq(cpu);
	unsigned long flags;
	raw_spin_lock_irqsave(&rq->lock, flags);
	if (!rq->online) {
		rq->online = 1;
		for_each_class(c) {
			if (c->rq_online)
				c->rq_online(rq);
		}
	}
	raw_spin_unlock_irqrestore(&rq->lock, flags);
	return 0;
}

int sched_cpu_deactivate(unsigned int cpu)
{
	cpumask_clear_cpu(cpu, &__cpu_active_mask);
	rq *rq = cpu_rq(cpu);
	unsigned long flags;
	raw_spin_lock_irqsave(&rq->lock, flags);
	if (rq->online) {
		for_each_class(c) {
			if (c->rq_offline)
				c->rq_offline(rq);
		}
		rq->online = 0;
	}
	raw_spin_unlock_irqrestore(&rq->lock, flags);
	return 0;
}

// The dying processor's idle task holds no memory map yet: nothing to drop.
void idle_task_exit(void) {}
