// The task-state dump: one line per task with its state letter, pid and
// flags, then its worker information and stack.
#include <asm/traps.h>
#include <korva/nmi.h>
#include <korva/workqueue.h>
#include "sched.h"

extern raw_spinlock_t tasklist_lock_interim;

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
	// INTERIM (docs/interim.md): no parent links yet, so the parent's
	// pid shows as 0; the unused stack size is not measured here.
	printk(KERN_CONT "%5lu %5d %6d 0x%08lx\n", 0ul, task_pid_nr(p), 0,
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
	// INTERIM (docs/interim.md): the task list is walked under its lock
	// (it is not safe for RCU readers yet), each task its own thread.
	unsigned long flags;
	raw_spin_lock_irqsave(&tasklist_lock_interim, flags);
	for (task_struct *p : list_entries(&init_task.tasks, &task_struct::tasks)) {
		touch_nmi_watchdog();
		touch_all_softlockup_watchdogs();
		if (state_filter_match(state_filter, p))
			sched_show_task(p);
	}
	raw_spin_unlock_irqrestore(&tasklist_lock_interim, flags);
}

void dump_cpu_task(int cpu)
{
	pr_info("Task dump for CPU %d:\n", cpu);
	sched_show_task(cpu_rq(cpu)->curr);
}
