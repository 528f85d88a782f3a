// The task-state dump: one line per task with its state letter, pid and
// flags, then its worker information and stack.
#include <asm/traps.h>
#include <korva/nmi.h>
#include <korva/workqueue.h>
#include "sched.h"
#include <korva/sched/task.h>


// "I" for an idle sleep (uninterruptible, not counted as load); else the
// letter of the highest state bit, running first.
char task_state_to_char(const task_struct *p)
{
	static const char letters[] = "RSDTtXZPI";
	unsigned long state = static_cast<unsigned long>(READ_ONCE(p->state)) & 0x7f;
	if (READ_ONCE(p->state) == TASK_IDLE)
		return 'I';
	unsigned idx = state ? 64u - static_cast<unsigned>(__builtin_clzl(state)) : 0;
	return letters[idx];
}

void sched_show_task(task_struct *p)
{
	printk(KERN_INFO "%-15.15s %c", p->comm, task_state_to_char(p));
	if (p->state == TASK_RUNNING)
		printk(KERN_CONT "  running task    ");
	int ppid = 0;
	rcu_read_lock();
	if (pid_alive(p))
		ppid = task_pid_nr(rcu_dereference(p->real_parent));
	rcu_read_unlock();
	// INTERIM (docs/interim.md): the unused stack size is not measured here.
	printk(KERN_CONT "%5lu %5d %6d 0x%08lx\n", 0ul, task_pid_nr(p), ppid,
	       static_cast<unsigned long>(READ_ONCE(p->thread_info.flags)));
	print_worker_info(KERN_INFO, p);
	show_stack(p, nullptr);
}

// A filter of exactly uninterruptible leaves out idle sleepers.
static bool state_filter_match(unsigned long state_filter, const task_struct *p)
{
	if (!state_filter)
		return true;
	unsigned long state = static_cast<unsigned long>(READ_ONCE(p->state));
	if (!(state & state_filter))
		return false;
	if (state_filter == static_cast<unsigned long>(TASK_UNINTERRUPTIBLE) &&
	    state == static_cast<unsigned long>(TASK_IDLE))
		return false;
	return true;
}

void show_state_filter(unsigned long state_filter)
{
	printk(KERN_INFO "  task                        PC stack   pid father\n");
	rcu_read_lock();
	task_struct *g, *p;
	for_each_process_thread(g, p) {
		touch_nmi_watchdog();
		touch_all_softlockup_watchdogs();
		if (state_filter_match(state_filter, p))
			sched_show_task(p);
	}
	rcu_read_unlock();
}

void dump_cpu_task(int cpu)
{
	pr_info("Task dump for CPU %d:\n", cpu);
	sched_show_task(cpu_rq(cpu)->curr);
}
