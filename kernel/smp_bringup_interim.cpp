// INTERIM (docs/interim.md): the least generic bring-up, until the
// processor hot-plug state machine and cross-calls exist: smp_init forks an
// idle task for every present processor and starts it with __cpu_up, then
// puts its runqueue on line; the hot-plug state hooks the architecture code
// calls record only a processor's death; the cross-call handlers find
// nothing queued. Everything here is weak, so the real definitions replace
// it.
#include "sched/sched.h"
#include <asm/boot_layout.h>
#include <asm/smp.h>
#include <asm/switch_to.h>
#include <korva/compiler.h>
#include <korva/init.h>
#include <korva/kstrtox.h>
#include <korva/printk.h>
#include <korva/sched_clock.h>
#include <korva/slab.h>
#include <korva/smp.h>
#include <korva/string.h>

#undef pr_fmt
#define pr_fmt(fmt) "smp: " fmt

__weak unsigned int setup_max_cpus = NR_CPUS;

static int __init maxcpus_interim(char *str)
{
	int v = 0;
	get_option(&str, &v);
	if (v >= 0)
		setup_max_cpus = static_cast<unsigned int>(v);
	return 0;
}
early_param("maxcpus", maxcpus_interim);

static task_struct *idle_tasks[NR_CPUS];
static bool cpu_dead_reported[NR_CPUS];

__weak task_struct *fork_idle(int cpu)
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
	init_idle(p, cpu);
	return p;
}

__weak int cpu_check_up_prepare(int) { return 0; }
__weak void cpu_set_state_online(int) {}
__weak int notify_cpu_starting(unsigned int) { return 0; }
__weak void idle_task_exit(void) {}

__weak bool cpu_report_death(void)
{
	__atomic_store_n(&cpu_dead_reported[smp_processor_id()], true, __ATOMIC_RELEASE);
	return true;
}

__weak bool cpu_wait_death(unsigned int cpu, int seconds)
{
	u64 deadline = sched_clock() + static_cast<u64>(seconds) * 1000000000ull;
	while (!__atomic_load_n(&cpu_dead_reported[cpu], __ATOMIC_ACQUIRE)) {
		if (sched_clock() > deadline)
			return false;
		cpu_relax();
	}
	cpu_dead_reported[cpu] = false;
	return true;
}

__weak void generic_smp_call_function_interrupt(void) {}
__weak void generic_smp_call_function_single_interrupt(void) {}

// The runqueue of a processor that came up joins the scheduler.
static void sched_cpu_online_interim(unsigned int cpu)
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
}

__weak int cpu_up(unsigned int cpu)
{
	if (cpu >= nr_cpu_ids || !cpumask_test_cpu(cpu, cpu_present_mask))
		return -22;
	if (cpu_online(cpu))
		return 0;
	if (!idle_tasks[cpu])
		idle_tasks[cpu] = fork_idle(static_cast<int>(cpu));
	else
		init_idle(idle_tasks[cpu], static_cast<int>(cpu));
	if (!idle_tasks[cpu])
		return -12;
	int ret = __cpu_up(cpu, idle_tasks[cpu]);
	if (ret)
		return ret;
	sched_cpu_online_interim(cpu);
	return 0;
}

__weak void smp_init(void)
{
	pr_info("Bringing up secondary CPUs ...\n");
	unsigned int cpu;
	for_each_cpu(cpu, cpu_present_mask) {
		if (num_online_cpus() >= setup_max_cpus)
			break;
		if (!cpu_online(cpu))
			cpu_up(cpu);
	}
	// One node until the node masks follow the processors.
	unsigned int ncpus = num_online_cpus();
	pr_info("Brought up %d node%s, %d CPU%s\n", 1, "", ncpus, ncpus > 1 ? "s" : "");
	smp_cpus_done(setup_max_cpus);
}
