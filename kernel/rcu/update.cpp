// Update-side services: synchronous waits, the expediting switches, the
// boot phases, and expedited grace periods.
#define MODULE_PARAM_PREFIX "rcupdate."
#include <korva/bug.h>
#include <korva/completion.h>
#include <korva/cpumask.h>
#include <korva/init.h>
#include <korva/moduleparam.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/smp.h>

#include "tree.h"

int rcu_expedited;
int rcu_normal;
static atomic_t rcu_expedited_nesting = ATOMIC_INIT(1);
module_param(rcu_expedited, int, 0);
module_param(rcu_normal, int, 0);

bool rcu_gp_is_normal(void) { return READ_ONCE(rcu_normal) && rcu_scheduler_active != RCU_SCHEDULER_INIT; }

bool rcu_gp_is_expedited(void)
{
	return rcu_expedited || atomic_read(&rcu_expedited_nesting) || rcu_scheduler_active == RCU_SCHEDULER_INIT;
}

void rcu_expedite_gp(void) { atomic_inc(&rcu_expedited_nesting); }
void rcu_unexpedite_gp(void) { atomic_dec(&rcu_expedited_nesting); }

void rcu_end_inkernel_boot(void)
{
	rcu_unexpedite_gp();
	WRITE_ONCE(rcu_normal, 1);
}

tracepoint __tracepoint_rcu_utilization = {"rcu_utilization", {}};

unsigned long long nr_context_switches(void);

// Called before the first task switch, while only the boot CPU runs.
void rcu_scheduler_starting(void)
{
	WARN_ON(num_online_cpus() != 1);
	WARN_ON(nr_context_switches() > 0);
	rcu_scheduler_active = RCU_SCHEDULER_INIT;
}

// Boot-time self-tests of the update side: none in this kernel.
void rcu_test_sync_prims(void) {}
void rcu_early_boot_tests(void) {}
void do_trace_rcu_torture_read(const char *, rcu_head *, unsigned long, unsigned long, unsigned long) {}

static int __init rcu_set_runtime_mode(void)
{
	rcu_test_sync_prims();
	rcu_scheduler_active = RCU_SCHEDULER_RUNNING;
	return 0;
}
core_initcall(rcu_set_runtime_mode);

void rcupdate_announce_bootup_oddness(void)
{
	if (rcu_normal)
		printk(KERN_INFO "\tNo expedited grace period (rcu_normal).\n");
	else
		printk(KERN_INFO "\tNo expedited grace period (rcu_normal_after_boot).\n");
	if (rcu_cpu_stall_suppress)
		printk(KERN_INFO "\tRCU CPU stall warnings suppressed (rcu_cpu_stall_suppress).\n");
	if (rcu_cpu_stall_timeout != 60)
		printk(KERN_INFO "\tRCU CPU stall warnings timeout set to %d (rcu_cpu_stall_timeout).\n",
		       rcu_cpu_stall_timeout);
	if (rcu_task_stall_timeout != 150000)
		printk(KERN_INFO "\tTasks-RCU CPU stall warnings timeout set to %d (rcu_task_stall_timeout).\n",
		       rcu_task_stall_timeout);
	else
		printk(KERN_INFO "\tTasks RCU enabled.\n");
}

struct rcu_synchronize {
	rcu_head head;
	struct completion completion;
};

static void wakeme_after_rcu(rcu_head *head)
{
	rcu_synchronize *rcu = container_of(head, rcu_synchronize, head);
	complete(&rcu->completion);
}

using call_rcu_func_t = void (*)(rcu_head *, rcu_callback_t);

void __wait_rcu_gp(bool checktiny, int n, call_rcu_func_t *crcu_array, rcu_synchronize *rs_array)
{
	for (int i = 0; i < n; i++) {
		if (checktiny && crcu_array[i] == call_rcu)
			continue;
		int j;
		for (j = 0; j < i; j++)
			if (crcu_array[j] == crcu_array[i])
				break;
		if (j == i) {
			init_completion(&rs_array[i].completion);
			crcu_array[i](&rs_array[i].head, wakeme_after_rcu);
		}
	}
	for (int i = 0; i < n; i++) {
		if (checktiny && crcu_array[i] == call_rcu)
			continue;
		int j;
		for (j = 0; j < i; j++)
			if (crcu_array[j] == crcu_array[i])
				break;
		if (j == i)
			wait_for_completion(&rs_array[i].completion);
	}
}

static void wait_rcu_gp(call_rcu_func_t crcu)
{
	rcu_synchronize rs;
	__wait_rcu_gp(false, 1, &crcu, &rs);
}

static bool rcu_blocking_is_gp(void)
{
	preempt_disable();
	bool ret = num_online_cpus() <= 1;
	preempt_enable();
	return ret;
}

void synchronize_rcu(void)
{
	if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE)
		return;
	if (rcu_gp_is_expedited())
		synchronize_rcu_expedited();
	else
		wait_rcu_gp(call_rcu);
}

void synchronize_sched(void)
{
	if (rcu_blocking_is_gp())
		return;
	if (rcu_gp_is_expedited())
		synchronize_sched_expedited();
	else
		wait_rcu_gp(call_rcu_sched);
}

unsigned long get_state_synchronize_rcu(void)
{
	smp_mb();
	return rcu_seq_snap(&rcu_preempt_state.gp_seq);
}

void cond_synchronize_rcu(unsigned long oldstate)
{
	if (ULONG_CMP_GE(READ_ONCE(rcu_preempt_state.gp_seq), oldstate))
		smp_mb();
	else
		synchronize_rcu();
}

unsigned long get_state_synchronize_sched(void)
{
	smp_mb();
	return rcu_seq_snap(&rcu_sched_state.gp_seq);
}

void cond_synchronize_sched(unsigned long oldstate)
{
	if (ULONG_CMP_GE(READ_ONCE(rcu_sched_state.gp_seq), oldstate))
		smp_mb();
	else
		synchronize_sched();
}

// ---------------------------------------------------------------------
// Expedited grace periods.

void synchronize_sched_expedited(void)
{
	if (rcu_blocking_is_gp())
		return;
	if (rcu_gp_is_normal()) {
		wait_rcu_gp(call_rcu_sched);
		return;
	}
	rcu_expedited_sched();
}

void synchronize_rcu_expedited(void)
{
	if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE)
		return;
	if (rcu_gp_is_normal()) {
		wait_rcu_gp(call_rcu);
		return;
	}
	rcu_expedited_preempt();
}
