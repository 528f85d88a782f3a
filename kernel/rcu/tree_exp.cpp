// Expedited grace periods: instead of waiting for CPUs to pass quiescent
// states at their own pace, every CPU that is neither idle nor offline is
// asked by cross-call to report one at once. Requests funnel up the tree
// so that one expedited grace period serves everyone who asked before it
// started; each flavour has its own sequence, masks and wait queues.
#include <korva/bug.h>
#include <korva/cpu.h>
#include <korva/jiffies.h>
#include <korva/nmi.h>
#include <korva/panic.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/smp.h>
#include <korva/smp_call.h>
#include <korva/swait.h>
#include <korva/workqueue.h>

#include "tree.h"

workqueue_struct *rcu_gp_wq;
workqueue_struct *rcu_par_gp_wq;

using rcu_exp_work = rcu_exp_work_node;

static bool sync_exp_work_done(rcu_state *rsp, unsigned long s)
{
	if (rcu_seq_done(&rsp->expedited_sequence, s)) {
		// The caller's later accesses must follow the grace period.
		smp_mb();
		return true;
	}
	return false;
}

static bool sync_rcu_preempt_exp_done_unlocked(rcu_node *rnp)
{
	unsigned long flags;
	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	bool ret = sync_rcu_preempt_exp_done(rnp);
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	return ret;
}

// ---------------------------------------------------------------------
// Masks.

// CPUs that came on line since the last expedited grace period join the
// masks here, climbing until an ancestor already had children.
static void sync_exp_reset_tree_hotplug(rcu_state *rsp)
{
	int ncpus = smp_load_acquire(&rsp->ncpus);
	if (likely(ncpus == rsp->ncpus_snap))
		return;
	rsp->ncpus_snap = ncpus;
	rcu_node *rnp;
	rcu_for_each_leaf_node(rsp, rnp) {
		unsigned long flags;
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		if (rnp->expmaskinit == rnp->expmaskinitnext) {
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			continue;
		}
		unsigned long oldmask = rnp->expmaskinit;
		rnp->expmaskinit = rnp->expmaskinitnext;
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		if (oldmask)
			continue;
		unsigned long mask = rnp->grpmask;
		rcu_node *rnp_up = rnp->parent;
		bool done = false;
		while (rnp_up && !done) {
			raw_spin_lock_irqsave_rcu_node(rnp_up, flags);
			if (rnp_up->expmaskinit)
				done = true;
			rnp_up->expmaskinit |= mask;
			raw_spin_unlock_irqrestore_rcu_node(rnp_up, flags);
			mask = rnp_up->grpmask;
			rnp_up = rnp_up->parent;
		}
	}
}

static void sync_exp_reset_tree(rcu_state *rsp)
{
	sync_exp_reset_tree_hotplug(rsp);
	rcu_node *rnp;
	rcu_for_each_node_breadth_first(rsp, rnp) {
		unsigned long flags;
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		WARN_ON_ONCE(rnp->expmask);
		rnp->expmask = rnp->expmaskinit;
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
}

// ---------------------------------------------------------------------
// Reporting.

// Called with the node's lock held and interrupts off; releases it.
static void __rcu_report_exp_rnp(rcu_state *rsp, rcu_node *rnp, bool wake, unsigned long flags)
{
	for (;;) {
		if (!sync_rcu_preempt_exp_done(rnp)) {
			if (!rnp->expmask)
				rcu_initiate_boost(rnp, flags);
			else
				raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			return;
		}
		if (!rnp->parent) {
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			if (wake) {
				smp_mb();
				swake_up_one(&rsp->expedited_wq);
			}
			return;
		}
		unsigned long mask = rnp->grpmask;
		raw_spin_unlock_rcu_node(rnp);
		rnp = rnp->parent;
		raw_spin_lock_rcu_node(rnp);
		WARN_ON_ONCE(!(rnp->expmask & mask));
		rnp->expmask &= ~mask;
	}
}

void rcu_report_exp_rnp(rcu_state *rsp, rcu_node *rnp, bool wake)
{
	unsigned long flags;
	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	__rcu_report_exp_rnp(rsp, rnp, wake, flags);
}

static void rcu_report_exp_cpu_mult(rcu_state *rsp, rcu_node *rnp, unsigned long mask, bool wake)
{
	unsigned long flags;
	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	if (!(rnp->expmask & mask)) {
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		return;
	}
	rnp->expmask &= ~mask;
	__rcu_report_exp_rnp(rsp, rnp, wake, flags);
}

void rcu_report_exp_rdp(rcu_state *rsp, rcu_data *rdp, bool wake)
{
	WRITE_ONCE(rdp->cpu_no_qs.b.exp, false);
	rcu_report_exp_cpu_mult(rsp, rdp->mynode, rdp->grpmask, wake);
}

// ---------------------------------------------------------------------
// Handlers, run on the target CPU from the cross-call interrupt.

void sync_sched_exp_handler(void *data)
{
	auto *rsp = static_cast<rcu_state *>(data);
	rcu_data *rdp = this_cpu_ptr(rsp->rda);
	rcu_node *rnp = rdp->mynode;
	if (!(READ_ONCE(rnp->expmask) & rdp->grpmask) || rdp->cpu_no_qs.b.exp)
		return;
	rcu_dynticks *rdtp = this_cpu_ptr(&rcu_cpu_dynticks);
	if (rdtp->dynticks_nesting <= 0 && rdtp->dynticks_nmi_nesting <= 1) {
		// Interrupted idle: that is a quiescent state already.
		rcu_report_exp_rdp(rsp, rdp, true);
		return;
	}
	WRITE_ONCE(rdp->cpu_no_qs.b.exp, true);
	smp_store_release(&rdtp->rcu_urgent_qs, true);
	resched_cpu(smp_processor_id());
}

static void sync_rcu_exp_handler(void *data)
{
	auto *rsp = static_cast<rcu_state *>(data);
	task_struct *t = current;
	// A reader not yet queued reports from its outermost unlock; one
	// already queued is on the blocked list and holds exp_tasks.
	if (t->rcu_read_lock_nesting > 0 && !t->rcu_read_unlock_special.b.blocked) {
		t->rcu_read_unlock_special.b.exp_need_qs = true;
		return;
	}
	rcu_report_exp_rdp(rsp, this_cpu_ptr(rsp->rda), true);
}

// ---------------------------------------------------------------------
// Selection.

static void sync_rcu_exp_select_node_cpus(work_struct *wp)
{
	rcu_exp_work_node *rewp = container_of(wp, rcu_exp_work_node, rew_work);
	rcu_node *rnp = container_of(rewp, rcu_node, rew);
	rcu_state *rsp = rewp->rew_rsp;
	smp_call_func_t func = rewp->rew_func;

	unsigned long flags;
	unsigned long mask_ofl_test = 0;
	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	int cpu;
	for_each_leaf_node_possible_cpu(rnp, cpu) {
		unsigned long mask = leaf_node_cpu_bit(rnp, cpu);
		if (!(rnp->expmask & mask))
			continue;
		rcu_data *rdp = per_cpu_ptr(rsp->rda, static_cast<unsigned int>(cpu));
		rdp->exp_dynticks_snap = rcu_dynticks_snap(rdp->dynticks);
		if (raw_smp_processor_id() == cpu || !(rnp->qsmaskinitnext & mask) ||
		    rcu_dynticks_in_eqs(rdp->exp_dynticks_snap))
			mask_ofl_test |= mask;
	}
	unsigned long mask_ofl_ipi = rnp->expmask & ~mask_ofl_test;
	// Every reader already blocked on this leaf holds the grace period.
	if (rcu_preempt_has_tasks(rnp))
		rnp->exp_tasks = rnp->blkd_tasks.next;
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);

	for_each_leaf_node_possible_cpu(rnp, cpu) {
		unsigned long mask = leaf_node_cpu_bit(rnp, cpu);
		if (!(mask_ofl_ipi & mask))
			continue;
		rcu_data *rdp = per_cpu_ptr(rsp->rda, static_cast<unsigned int>(cpu));
		for (;;) {
			if (rcu_dynticks_snap(rdp->dynticks) != rdp->exp_dynticks_snap) {
				mask_ofl_test |= mask;
				break;
			}
			if (!smp_call_function_single(cpu, func, rsp, 0))
				break;
			raw_spin_lock_irqsave_rcu_node(rnp, flags);
			if (cpu_online(static_cast<unsigned int>(cpu)) && (rnp->expmask & mask)) {
				// Going off line: ask again next jiffy.
				raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
				schedule_timeout_uninterruptible(1);
				continue;
			}
			if (rnp->expmask & mask)
				mask_ofl_test |= mask;
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			break;
		}
	}
	if (mask_ofl_test)
		rcu_report_exp_cpu_mult(rsp, rnp, mask_ofl_test, false);
}

static void sync_rcu_exp_select_cpus(rcu_state *rsp, smp_call_func_t func)
{
	sync_exp_reset_tree(rsp);
	rcu_node *rnp;
	rcu_for_each_leaf_node(rsp, rnp) {
		rnp->exp_need_flush = false;
		if (!READ_ONCE(rnp->expmask))
			continue;
		rnp->rew.rew_func = func;
		rnp->rew.rew_rsp = rsp;
		if (!READ_ONCE(rcu_par_gp_wq) || rcu_scheduler_active != RCU_SCHEDULER_RUNNING ||
		    rcu_is_last_leaf_node(rsp, rnp)) {
			sync_rcu_exp_select_node_cpus(&rnp->rew.rew_work);
			continue;
		}
		INIT_WORK(&rnp->rew.rew_work, sync_rcu_exp_select_node_cpus);
		queue_work_on(rnp->grplo, rcu_par_gp_wq, &rnp->rew.rew_work);
		rnp->exp_need_flush = true;
	}
	rcu_for_each_leaf_node(rsp, rnp) {
		if (rnp->exp_need_flush)
			flush_work(&rnp->rew.rew_work);
	}
}

// ---------------------------------------------------------------------
// Waiting, stall reports and the wake-up.

// Sleeps on expedited_wq for up to timeout jiffies or until the root is
// done; returns true when the root is done.
static bool rcu_exp_wait_root(rcu_state *rsp, long timeout)
{
	rcu_node *rnp_root = rcu_get_root(rsp);
	swait_queue wait;
	wait.task = current;
	INIT_LIST_HEAD(&wait.task_list);
	for (;;) {
		prepare_to_swait_exclusive(&rsp->expedited_wq, &wait, TASK_UNINTERRUPTIBLE);
		if (sync_rcu_preempt_exp_done_unlocked(rnp_root))
			break;
		if (timeout <= 0)
			break;
		timeout = schedule_timeout(timeout);
	}
	finish_swait(&rsp->expedited_wq, &wait);
	return sync_rcu_preempt_exp_done_unlocked(rnp_root);
}

static void synchronize_sched_expedited_wait(rcu_state *rsp)
{
	unsigned long jiffies_stall = static_cast<unsigned long>(rcu_jiffies_till_stall_check());
	unsigned long jiffies_start = jiffies;
	rcu_node *rnp_root = rcu_get_root(rsp);
	for (;;) {
		if (rcu_exp_wait_root(rsp, static_cast<long>(jiffies_stall)))
			return;
		if (rcu_cpu_stall_suppress)
			continue;
		if (sysctl_panic_on_rcu_stall)
			panic("RCU Stall\n");
		printk(KERN_ERR "rcu: INFO: %s detected expedited stalls on CPUs/tasks: {", rsp->name);
		int ndetected = 0;
		rcu_node *rnp;
		rcu_for_each_leaf_node(rsp, rnp) {
			if (rsp == &rcu_preempt_state && rnp->exp_tasks) {
				for (list_head *p = rnp->exp_tasks; p != &rnp->blkd_tasks; p = p->next) {
					printk(KERN_CONT " P%d", container_of(p, task_struct, rcu_node_entry)->pid);
					ndetected++;
				}
			}
			int cpu;
			for_each_leaf_node_possible_cpu(rnp, cpu) {
				unsigned long mask = leaf_node_cpu_bit(rnp, cpu);
				if (!(READ_ONCE(rnp->expmask) & mask))
					continue;
				ndetected++;
				printk(KERN_CONT " %d-%c%c%c", cpu, cpu_online(static_cast<unsigned int>(cpu)) ? '.' : 'O',
				       (rnp->expmaskinit & mask) ? '.' : 'o', (rnp->expmaskinitnext & mask) ? '.' : 'N');
			}
		}
		printk(KERN_CONT " } %lu jiffies s: %lu root: %#lx/%c\n", jiffies - jiffies_start,
		       rsp->expedited_sequence, READ_ONCE(rnp_root->expmask), rnp_root->exp_tasks ? 'T' : '.');
		if (ndetected) {
			printk(KERN_ERR "rcu: blocking rcu_node structures:");
			rcu_for_each_node_breadth_first(rsp, rnp) {
				if (rnp == rnp_root || sync_rcu_preempt_exp_done_unlocked(rnp))
					continue;
				printk(KERN_CONT " l=%u:%d-%d:%#lx/%c", rnp->level, rnp->grplo, rnp->grphi,
				       READ_ONCE(rnp->expmask), rnp->exp_tasks ? 'T' : '.');
			}
			printk(KERN_CONT "\n");
		}
		rcu_for_each_leaf_node(rsp, rnp) {
			cpumask mask;
			cpumask_clear(&mask);
			int cpu;
			for_each_leaf_node_possible_cpu(rnp, cpu) {
				if (READ_ONCE(rnp->expmask) & leaf_node_cpu_bit(rnp, cpu))
					cpumask_set_cpu(static_cast<unsigned int>(cpu), &mask);
			}
			if (!cpumask_empty(&mask))
				arch_trigger_cpumask_backtrace(&mask, false);
		}
		jiffies_stall = 3 * static_cast<unsigned long>(rcu_jiffies_till_stall_check()) + 3;
	}
}

static void rcu_exp_wait_wake(rcu_state *rsp, unsigned long s)
{
	synchronize_sched_expedited_wait(rsp);
	rcu_seq_end(&rsp->expedited_sequence);
	smp_mb();
	mutex_lock(&rsp->exp_wake_mutex);
	rcu_node *rnp;
	rcu_for_each_node_breadth_first(rsp, rnp) {
		if (ULONG_CMP_LT(READ_ONCE(rnp->exp_seq_rq), s)) {
			unsigned long flags;
			raw_spin_lock_irqsave(&rnp->exp_lock, flags);
			if (ULONG_CMP_LT(rnp->exp_seq_rq, s))
				rnp->exp_seq_rq = s;
			raw_spin_unlock_irqrestore(&rnp->exp_lock, flags);
		}
		smp_mb();
		wake_up_all(&rnp->exp_wq[rcu_seq_ctr(s) & 0x3]);
	}
	mutex_unlock(&rsp->exp_wake_mutex);
}

static void rcu_exp_sel_wait_wake(rcu_state *rsp, smp_call_func_t func, unsigned long s)
{
	sync_rcu_exp_select_cpus(rsp, func);
	rcu_exp_wait_wake(rsp, s);
}

static void wait_rcu_exp_gp(work_struct *wp)
{
	rcu_exp_work *rewp = container_of(wp, rcu_exp_work, rew_work);
	rcu_exp_sel_wait_wake(rewp->rew_rsp, rewp->rew_func, rewp->rew_s);
}

// ---------------------------------------------------------------------
// The funnel and the driver.

// Returns true when others did the work meanwhile; false with exp_mutex
// held when this caller must run the grace period.
static bool exp_funnel_lock(rcu_state *rsp, unsigned long s)
{
	rcu_data *rdp = per_cpu_ptr(rsp->rda, static_cast<unsigned int>(raw_smp_processor_id()));
	rcu_node *rnp = rdp->mynode;
	rcu_node *rnp_root = rcu_get_root(rsp);

	if (ULONG_CMP_LT(READ_ONCE(rnp->exp_seq_rq), s) &&
	    (rnp == rnp_root || ULONG_CMP_LT(READ_ONCE(rnp_root->exp_seq_rq), s)) && mutex_trylock(&rsp->exp_mutex))
		goto fastpath;

	for (; rnp; rnp = rnp->parent) {
		if (sync_exp_work_done(rsp, s))
			return true;
		unsigned long flags;
		raw_spin_lock_irqsave(&rnp->exp_lock, flags);
		if (ULONG_CMP_GE(rnp->exp_seq_rq, s)) {
			raw_spin_unlock_irqrestore(&rnp->exp_lock, flags);
			wait_event(rnp->exp_wq[rcu_seq_ctr(s) & 0x3], sync_exp_work_done(rsp, s));
			return true;
		}
		rnp->exp_seq_rq = s;
		raw_spin_unlock_irqrestore(&rnp->exp_lock, flags);
	}
	mutex_lock(&rsp->exp_mutex);
fastpath:
	if (sync_exp_work_done(rsp, s)) {
		mutex_unlock(&rsp->exp_mutex);
		return true;
	}
	rcu_seq_start(&rsp->expedited_sequence);
	WARN_ON_ONCE(rcu_seq_state(rsp->expedited_sequence) != 1);
	return false;
}

static void _synchronize_rcu_expedited(rcu_state *rsp, smp_call_func_t func)
{
	smp_mb();
	unsigned long s = rcu_seq_snap(&rsp->expedited_sequence);
	if (exp_funnel_lock(rsp, s))
		return;

	if (rcu_scheduler_active == RCU_SCHEDULER_INIT || !READ_ONCE(rcu_gp_wq)) {
		// One task runs: nobody else could serve the work item.
		rcu_exp_sel_wait_wake(rsp, func, s);
	} else {
		rcu_exp_work rew;
		rew.rew_func = func;
		rew.rew_rsp = rsp;
		rew.rew_s = s;
		INIT_WORK_ONSTACK(&rew.rew_work, wait_rcu_exp_gp);
		queue_work(rcu_gp_wq, &rew.rew_work);
		rcu_node *rnp = rcu_get_root(rsp);
		wait_event(rnp->exp_wq[rcu_seq_ctr(s) & 0x3], sync_exp_work_done(rsp, s));
		// The work item lives on this stack: it must be finished with.
		flush_work(&rew.rew_work);
	}
	mutex_unlock(&rsp->exp_mutex);
}

void rcu_expedited_sched(void) { _synchronize_rcu_expedited(&rcu_sched_state, sync_sched_exp_handler); }
void rcu_expedited_preempt(void) { _synchronize_rcu_expedited(&rcu_preempt_state, sync_rcu_exp_handler); }

unsigned long rcu_exp_batches_completed(void) { return READ_ONCE(rcu_preempt_state.expedited_sequence); }
unsigned long rcu_exp_batches_completed_sched(void) { return READ_ONCE(rcu_sched_state.expedited_sequence); }
