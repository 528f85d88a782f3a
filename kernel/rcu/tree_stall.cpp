// CPU stall warnings: the tick checks each flavour's grace period against
// a deadline and the first CPU past it reports who is still waited for.
#define MODULE_PARAM_PREFIX "rcupdate."
#include <korva/bug.h>
#include <korva/cpumask.h>
#include <korva/init.h>
#include <korva/jiffies.h>
#include <korva/moduleparam.h>
#include <korva/nmi.h>
#include <korva/notifier.h>
#include <korva/panic.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/smp.h>

#include "tree.h"

int rcu_cpu_stall_suppress;
// The "panic_on_rcu_stall" row: every report ends in a panic.
int sysctl_panic_on_rcu_stall;
int rcu_cpu_stall_timeout = 60;
module_param(rcu_cpu_stall_suppress, int, 0644);
module_param(rcu_cpu_stall_timeout, int, 0644);

int rcu_jiffies_till_stall_check(void)
{
	int till_stall_check = READ_ONCE(rcu_cpu_stall_timeout);
	if (till_stall_check < 3) {
		WRITE_ONCE(rcu_cpu_stall_timeout, 3);
		till_stall_check = 3;
	} else if (till_stall_check > 300) {
		WRITE_ONCE(rcu_cpu_stall_timeout, 300);
		till_stall_check = 300;
	}
	return till_stall_check * static_cast<int>(HZ);
}

void record_gp_stall_check_time(rcu_state *rsp)
{
	unsigned long j = jiffies;
	unsigned long j1 = static_cast<unsigned long>(rcu_jiffies_till_stall_check());
	rsp->gp_start = j;
	smp_mb();
	WRITE_ONCE(rsp->jiffies_stall, j + j1);
	rsp->jiffies_resched = j + j1 / 2;
	rsp->n_force_qs_gpstart = READ_ONCE(rsp->n_force_qs);
}

void rcu_cpu_stall_reset(void)
{
	for_each_rcu_flavor(rsp)
		WRITE_ONCE(rsp->jiffies_stall, jiffies + (ULONG_MAX >> 1));
}

void rcu_sysrq_start(void)
{
	if (!rcu_cpu_stall_suppress)
		rcu_cpu_stall_suppress = 2;
}

void rcu_sysrq_end(void)
{
	if (rcu_cpu_stall_suppress == 2)
		rcu_cpu_stall_suppress = 0;
}

// Once a panic runs, its own output matters more than stall reports.
static int rcu_panic(notifier_block *, unsigned long, void *)
{
	rcu_cpu_stall_suppress = 1;
	return NOTIFY_DONE;
}

static notifier_block rcu_panic_block = {rcu_panic, nullptr, 0};

static int __init check_cpu_stall_init(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &rcu_panic_block);
	return 0;
}
early_initcall(check_cpu_stall_init);

static void panic_on_rcu_stall(void)
{
	if (sysctl_panic_on_rcu_stall)
		panic("RCU Stall\n");
}

// Asks each CPU the leaf still waits for to print its own stack.
static void rcu_dump_cpu_stacks(rcu_state *rsp)
{
	rcu_node *rnp;
	rcu_for_each_leaf_node(rsp, rnp) {
		unsigned long flags;
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		cpumask mask;
		cpumask_clear(&mask);
		int cpu;
		for_each_leaf_node_possible_cpu(rnp, cpu) {
			if (rnp->qsmask & leaf_node_cpu_bit(rnp, cpu))
				cpumask_set_cpu(static_cast<unsigned int>(cpu), &mask);
		}
		if (!cpumask_empty(&mask))
			arch_trigger_cpumask_backtrace(&mask, false);
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
}

static void rcu_print_detail_task_stall_rnp(rcu_node *rnp)
{
	unsigned long flags;
	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	if (!rcu_preempt_blocked_readers_cgp(rnp)) {
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		return;
	}
	for (list_head *p = rnp->gp_tasks; p != &rnp->blkd_tasks; p = p->next) {
		touch_nmi_watchdog();
		sched_show_task(container_of(p, task_struct, rcu_node_entry));
	}
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
}

static void rcu_print_detail_task_stall(rcu_state *rsp)
{
	if (rsp != &rcu_preempt_state)
		return;
	rcu_node *rnp = rcu_get_root(rsp);
	rcu_print_detail_task_stall_rnp(rnp);
	rcu_for_each_leaf_node(rsp, rnp) {
		if (rnp != rcu_get_root(rsp))
			rcu_print_detail_task_stall_rnp(rnp);
	}
}

// INTERIM (docs/interim.md): no trace buffer exists to dump on the first
// kick.
static void rcu_stall_kick_kthreads(rcu_state *rsp)
{
	if (!rcu_kick_kthreads)
		return;
	unsigned long j = READ_ONCE(rsp->jiffies_kick_kthreads);
	if (ULONG_CMP_LT(jiffies, j) || !rsp->gp_kthread ||
	    (!rcu_gp_in_progress(rsp) && !READ_ONCE(rsp->gp_flags)))
		return;
	WARN_ONCE(1, "Kicking %s grace-period kthread\n", rsp->name);
	wake_up_process(rsp->gp_kthread);
	WRITE_ONCE(rsp->jiffies_kick_kthreads, j + HZ);
}

static const char *const gp_state_names[] = {"RCU_GP_IDLE", "RCU_GP_WAIT_GPS", "RCU_GP_DONE_GPS",
					    "RCU_GP_ONOFF", "RCU_GP_INIT", "RCU_GP_WAIT_FQS",
					    "RCU_GP_DOING_FQS", "RCU_GP_CLEANUP", "RCU_GP_CLEANED"};

static void rcu_check_gp_kthread_starvation(rcu_state *rsp)
{
	unsigned long gpa = READ_ONCE(rsp->gp_activity);
	unsigned long j = jiffies - gpa;
	if (j <= 2 * HZ)
		return;
	int st = rsp->gp_state;
	task_struct *t = rsp->gp_kthread;
	printk(KERN_ERR "rcu: %s kthread starved for %ld jiffies! g%ld f%#x %s(%d) ->state=%#lx ->cpu=%d\n",
	       rsp->name, static_cast<long>(j), static_cast<long>(rsp->gp_seq), rsp->gp_flags,
	       st >= 0 && st <= RCU_GP_CLEANED ? gp_state_names[st] : "???", st,
	       t ? static_cast<unsigned long>(t->state) : ~0ul, t ? task_cpu(t) : -1);
	if (t) {
		printk(KERN_ERR "rcu: RCU grace-period kthread stack dump:\n");
		sched_show_task(t);
		wake_up_process(t);
	}
}

static unsigned long rcu_get_n_cbs(rcu_state *rsp)
{
	unsigned long n = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		n += static_cast<unsigned long>(rcu_segcblist_n_cbs(&per_cpu_ptr(rsp->rda, cpu)->cblist));
	return n;
}

static void print_cpu_stall_info(rcu_state *rsp, int cpu)
{
	touch_nmi_watchdog();
	rcu_data *rdp = per_cpu_ptr(rsp->rda, static_cast<unsigned int>(cpu));
	rcu_node *rnp = rdp->mynode;
	rcu_dynticks *rdtp = rdp->dynticks;
	unsigned long behind = rcu_seq_ctr(rsp->gp_seq) - rcu_seq_ctr(rdp->gp_seq);
	char fast_no_hz[1] = {0};
	unsigned long iwd = rcu_seq_ctr(rnp->gp_seq - rdp->rcu_iw_gp_seq);
	char iw = rdp->rcu_iw_pending ? static_cast<char>('0' + (iwd > 9 ? 9 : iwd)) : (iwd ? '!' : '.');
	printk(KERN_ERR "rcu: \t%d-%c%c%c%c: (%lu %s) idle=%03x/%ld/%#lx softirq=%u/%u fqs=%ld %s\n", cpu,
	       cpu_online(static_cast<unsigned int>(cpu)) ? '.' : 'O', (rnp->qsmaskinit & rdp->grpmask) ? '.' : 'o',
	       (rnp->qsmaskinitnext & rdp->grpmask) ? '.' : 'N', iw, behind ? behind : rdp->ticks_this_gp,
	       behind ? "GPs behind" : "ticks this GP", rcu_dynticks_snap(rdtp) & 0xfff, rdtp->dynticks_nesting,
	       static_cast<unsigned long>(rdtp->dynticks_nmi_nesting), static_cast<unsigned>(rdp->softirq_snap), 0u,
	       static_cast<long>(READ_ONCE(rsp->n_force_qs) - rsp->n_force_qs_gpstart), fast_no_hz);
}

static void rcu_stall_push_deadline(rcu_state *rsp)
{
	rcu_node *rnp = rcu_get_root(rsp);
	unsigned long flags;
	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	if (ULONG_CMP_GE(jiffies, READ_ONCE(rsp->jiffies_stall)))
		WRITE_ONCE(rsp->jiffies_stall,
			   jiffies + 3 * static_cast<unsigned long>(rcu_jiffies_till_stall_check()) + 3);
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
}

static void print_other_cpu_stall(rcu_state *rsp, unsigned long gp_seq)
{
	rcu_stall_kick_kthreads(rsp);
	if (rcu_cpu_stall_suppress)
		return;
	int ndetected = 0;
	printk(KERN_ERR "rcu: INFO: %s detected stalls on CPUs/tasks:\n", rsp->name);
	rcu_node *rnp;
	rcu_for_each_leaf_node(rsp, rnp) {
		unsigned long flags;
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		if (rsp == &rcu_preempt_state && rcu_preempt_blocked_readers_cgp(rnp)) {
			printk(KERN_ERR "rcu: \tTasks blocked on level-%d rcu_node (CPUs %d-%d):", rnp->level,
			       rnp->grplo, rnp->grphi);
			for (list_head *p = rnp->gp_tasks; p != &rnp->blkd_tasks; p = p->next) {
				task_struct *t = container_of(p, task_struct, rcu_node_entry);
				printk(KERN_CONT " P%d", t->pid);
				ndetected++;
			}
			printk(KERN_CONT "\n");
		}
		if (rnp->qsmask) {
			int cpu;
			for_each_leaf_node_possible_cpu(rnp, cpu) {
				if (rnp->qsmask & leaf_node_cpu_bit(rnp, cpu)) {
					print_cpu_stall_info(rsp, cpu);
					ndetected++;
				}
			}
		}
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
	printk(KERN_ERR "rcu: \t(detected by %d, t=%ld jiffies, g=%ld, q=%lu)\n", smp_processor_id(),
	       static_cast<long>(jiffies - rsp->gp_start), static_cast<long>(rsp->gp_seq), rcu_get_n_cbs(rsp));
	if (ndetected) {
		rcu_dump_cpu_stacks(rsp);
		rcu_print_detail_task_stall(rsp);
	} else {
		if (READ_ONCE(rsp->gp_seq) != gp_seq) {
			printk(KERN_ERR "rcu: INFO: Stall ended before state dump start\n");
		} else {
			printk(KERN_ERR
			       "rcu: All QSes seen, last %s kthread activity %ld (%ld-%ld), jiffies_till_next_fqs=%ld, root ->qsmask %#lx\n",
			       rsp->name, static_cast<long>(jiffies - READ_ONCE(rsp->gp_activity)),
			       static_cast<long>(jiffies), static_cast<long>(READ_ONCE(rsp->gp_activity)),
			       static_cast<long>(jiffies_till_next_fqs), rcu_get_root(rsp)->qsmask);
			sched_show_task(current);
		}
	}
	rcu_stall_push_deadline(rsp);
	rcu_check_gp_kthread_starvation(rsp);
	panic_on_rcu_stall();
	force_quiescent_state(rsp);
}

static void print_cpu_stall(rcu_state *rsp)
{
	rcu_stall_kick_kthreads(rsp);
	if (rcu_cpu_stall_suppress)
		return;
	printk(KERN_ERR "rcu: INFO: %s self-detected stall on CPU\n", rsp->name);
	rcu_data *rdp = this_cpu_ptr(rsp->rda);
	rcu_node *rnp = rdp->mynode;
	unsigned long flags;
	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	print_cpu_stall_info(rsp, smp_processor_id());
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	printk(KERN_ERR "rcu: \t (t=%lu jiffies g=%ld q=%lu)\n", jiffies - rsp->gp_start,
	       static_cast<long>(rsp->gp_seq), rcu_get_n_cbs(rsp));
	rcu_check_gp_kthread_starvation(rsp);
	rcu_dump_cpu_stacks(rsp);
	rcu_stall_push_deadline(rsp);
	panic_on_rcu_stall();
	resched_cpu(smp_processor_id());
}

void check_cpu_stall(rcu_state *rsp, rcu_data *rdp)
{
	if ((rcu_cpu_stall_suppress && !rcu_kick_kthreads) || !rcu_gp_in_progress(rsp))
		return;
	rcu_stall_kick_kthreads(rsp);
	unsigned long gs1 = READ_ONCE(rsp->gp_seq);
	smp_rmb();
	unsigned long js = READ_ONCE(rsp->jiffies_stall);
	smp_rmb();
	unsigned long gps = READ_ONCE(rsp->gp_start);
	smp_rmb();
	unsigned long gs2 = READ_ONCE(rsp->gp_seq);
	unsigned long j = jiffies;
	if (gs1 != gs2 || ULONG_CMP_LT(j, js) || ULONG_CMP_GE(gps, js))
		return;
	rcu_node *rnp = rdp->mynode;
	unsigned long jn = j + 3 * static_cast<unsigned long>(rcu_jiffies_till_stall_check()) + 3;
	if (rcu_gp_in_progress(rsp) && (READ_ONCE(rnp->qsmask) & rdp->grpmask) &&
	    __sync_bool_compare_and_swap(&rsp->jiffies_stall, js, jn)) {
		print_cpu_stall(rsp);
	} else if (rcu_gp_in_progress(rsp) && ULONG_CMP_GE(j, js + 2) &&
		   __sync_bool_compare_and_swap(&rsp->jiffies_stall, js, jn)) {
		print_other_cpu_stall(rsp, gs2);
	}
}

// Where each flavour's grace-period kthread waits, and which nodes and CPUs
// still ask for a grace period beyond the current one.
void show_rcu_gp_kthreads(void)
{
	for_each_rcu_flavor(rsp)
	{
		task_struct *t = READ_ONCE(rsp->gp_kthread);
		printk(KERN_INFO "rcu: %s: wait state: %d ->state: %#lx\n", rsp->name, READ_ONCE(rsp->gp_state),
		       t ? static_cast<unsigned long>(READ_ONCE(t->state)) : ~0ul);
		unsigned long gp_seq = READ_ONCE(rsp->gp_seq);
		rcu_node *rnp;
		rcu_for_each_node_breadth_first(rsp, rnp) {
			if (ULONG_CMP_GE(gp_seq, READ_ONCE(rnp->gp_seq_needed)))
				continue;
			printk(KERN_INFO "rcu: \trcu_node %d:%d ->gp_seq %lu ->gp_seq_needed %lu\n", rnp->grplo,
			       rnp->grphi, READ_ONCE(rnp->gp_seq), READ_ONCE(rnp->gp_seq_needed));
			if (!rcu_is_leaf_node(rnp))
				continue;
			int cpu;
			for_each_leaf_node_possible_cpu(rnp, cpu) {
				rcu_data *rdp = per_cpu_ptr(rsp->rda, static_cast<unsigned int>(cpu));
				if (READ_ONCE(rdp->gpwrap) || ULONG_CMP_GE(gp_seq, READ_ONCE(rdp->gp_seq_needed)))
					continue;
				printk(KERN_INFO "rcu: \tcpu %d ->gp_seq_needed %lu\n", cpu, READ_ONCE(rdp->gp_seq_needed));
			}
		}
	}
}
