// Quiescent states: context switches, the tick, idle and user mode as
// extended quiescent states counted in each CPU's dynticks counter, and
// the scans that credit idle or slow CPUs from afar.
#include <korva/bug.h>
#include <korva/cpumask.h>
#include <korva/interrupt.h>
#include <korva/irq_work.h>
#include <korva/jiffies.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/smp.h>

#include "tree.h"

int rcu_dynticks_snap(rcu_dynticks *rdtp)
{
	int snap = atomic_add_return(0, &rdtp->dynticks);
	return snap & ~RCU_DYNTICK_CTRL_MASK;
}

bool rcu_dynticks_in_eqs(int snap) { return !(snap & RCU_DYNTICK_CTRL_CTR); }

static bool rcu_dynticks_in_eqs_since(rcu_dynticks *rdtp, int snap) { return snap != rcu_dynticks_snap(rdtp); }

static bool rcu_dynticks_curr_cpu_in_eqs(void)
{
	rcu_dynticks *rdtp = this_cpu_ptr(&rcu_cpu_dynticks);
	return !(atomic_read(&rdtp->dynticks) & RCU_DYNTICK_CTRL_CTR);
}

static void rcu_dynticks_eqs_enter(void)
{
	rcu_dynticks *rdtp = this_cpu_ptr(&rcu_cpu_dynticks);
	int seq = atomic_add_return(RCU_DYNTICK_CTRL_CTR, &rdtp->dynticks);
	WARN_ON_ONCE(seq & RCU_DYNTICK_CTRL_CTR);
}

static void rcu_dynticks_eqs_exit(void)
{
	rcu_dynticks *rdtp = this_cpu_ptr(&rcu_cpu_dynticks);
	int seq = atomic_add_return(RCU_DYNTICK_CTRL_CTR, &rdtp->dynticks);
	WARN_ON_ONCE(!(seq & RCU_DYNTICK_CTRL_CTR));
	if (seq & RCU_DYNTICK_CTRL_MASK) {
		atomic_and(~RCU_DYNTICK_CTRL_MASK, &rdtp->dynticks);
		smp_mb__after_atomic();
	}
}

void rcu_dynticks_eqs_online(void)
{
	rcu_dynticks *rdtp = this_cpu_ptr(&rcu_cpu_dynticks);
	if (atomic_read(&rdtp->dynticks) & RCU_DYNTICK_CTRL_CTR)
		return;
	atomic_add(RCU_DYNTICK_CTRL_CTR, &rdtp->dynticks);
}

bool rcu_eqs_special_set(int cpu)
{
	rcu_dynticks *rdtp = &per_cpu(rcu_cpu_dynticks, static_cast<unsigned int>(cpu));
	int old, new_;
	do {
		old = atomic_read(&rdtp->dynticks);
		if (old & RCU_DYNTICK_CTRL_CTR)
			return false;
		new_ = old | RCU_DYNTICK_CTRL_MASK;
	} while (atomic_cmpxchg(&rdtp->dynticks, old, new_) != old);
	return true;
}

bool rcu_is_watching(void)
{
	preempt_disable();
	bool ret = !rcu_dynticks_curr_cpu_in_eqs();
	preempt_enable();
	return ret;
}

static void rcu_momentary_dyntick_idle(void)
{
	WRITE_ONCE(this_cpu_ptr(&rcu_cpu_dynticks)->rcu_need_heavy_qs, false);
	int special = atomic_add_return(2 * RCU_DYNTICK_CTRL_CTR, &this_cpu_ptr(&rcu_cpu_dynticks)->dynticks);
	WARN_ON_ONCE(!(special & RCU_DYNTICK_CTRL_CTR));
}

// ---------------------------------------------------------------------
// Extended quiescent states: idle and user mode.

static void rcu_eqs_enter(bool user)
{
	(void)user;
	rcu_dynticks *rdtp = this_cpu_ptr(&rcu_cpu_dynticks);
	WRITE_ONCE(rdtp->dynticks_nmi_nesting, 0);
	WARN_ON_ONCE(rdtp->dynticks_nesting <= 0);
	if (rdtp->dynticks_nesting != 1) {
		rdtp->dynticks_nesting--;
		return;
	}
	for_each_rcu_flavor(rsp)
		do_nocb_deferred_wakeup(this_cpu_ptr(rsp->rda));
	WRITE_ONCE(rdtp->dynticks_nesting, 0);
	rcu_dynticks_eqs_enter();
	current->rcu_tasks_idle_cpu = smp_processor_id();
}

static void rcu_eqs_exit(bool user)
{
	(void)user;
	rcu_dynticks *rdtp = this_cpu_ptr(&rcu_cpu_dynticks);
	long oldval = rdtp->dynticks_nesting;
	WARN_ON_ONCE(oldval < 0);
	if (oldval) {
		rdtp->dynticks_nesting++;
		return;
	}
	current->rcu_tasks_idle_cpu = -1;
	rcu_dynticks_eqs_exit();
	WRITE_ONCE(rdtp->dynticks_nesting, 1);
	WRITE_ONCE(rdtp->dynticks_nmi_nesting, DYNTICK_IRQ_NONIDLE);
}

void rcu_idle_enter(void)
{
	WARN_ON_ONCE(!irqs_disabled());
	rcu_eqs_enter(false);
}

void rcu_idle_exit(void)
{
	unsigned long flags;
	local_irq_save(flags);
	rcu_eqs_exit(false);
	local_irq_restore(flags);
}

void rcu_user_enter(void)
{
	WARN_ON_ONCE(!irqs_disabled());
	rcu_eqs_enter(true);
}

void rcu_user_exit(void) { rcu_eqs_exit(true); }

// ---------------------------------------------------------------------
// Interrupts and NMIs.

void rcu_nmi_enter(void)
{
	rcu_dynticks *rdtp = this_cpu_ptr(&rcu_cpu_dynticks);
	long incby = 2;
	WARN_ON_ONCE(rdtp->dynticks_nmi_nesting < 0);
	if (rcu_dynticks_curr_cpu_in_eqs()) {
		rcu_dynticks_eqs_exit();
		incby = 1;
	}
	WRITE_ONCE(rdtp->dynticks_nmi_nesting, rdtp->dynticks_nmi_nesting + incby);
	barrier();
}

void rcu_nmi_exit(void)
{
	rcu_dynticks *rdtp = this_cpu_ptr(&rcu_cpu_dynticks);
	WARN_ON_ONCE(rdtp->dynticks_nmi_nesting <= 0);
	WARN_ON_ONCE(rcu_dynticks_curr_cpu_in_eqs());
	if (rdtp->dynticks_nmi_nesting != 1) {
		WRITE_ONCE(rdtp->dynticks_nmi_nesting, rdtp->dynticks_nmi_nesting - 2);
		return;
	}
	WRITE_ONCE(rdtp->dynticks_nmi_nesting, 0);
	rcu_dynticks_eqs_enter();
}

void rcu_irq_enter(void)
{
	rcu_dynticks *rdtp = this_cpu_ptr(&rcu_cpu_dynticks);
	if (rdtp->dynticks_nmi_nesting == 0)
		current->rcu_tasks_idle_cpu = -1;
	rcu_nmi_enter();
}

void rcu_irq_exit(void)
{
	rcu_dynticks *rdtp = this_cpu_ptr(&rcu_cpu_dynticks);
	rcu_nmi_exit();
	if (rdtp->dynticks_nmi_nesting == 0)
		current->rcu_tasks_idle_cpu = smp_processor_id();
}

void rcu_irq_enter_irqson(void)
{
	unsigned long flags;
	local_irq_save(flags);
	rcu_irq_enter();
	local_irq_restore(flags);
}

void rcu_irq_exit_irqson(void)
{
	unsigned long flags;
	local_irq_save(flags);
	rcu_irq_exit();
	local_irq_restore(flags);
}

bool rcu_is_cpu_rrupt_from_idle(void)
{
	rcu_dynticks *rdtp = this_cpu_ptr(&rcu_cpu_dynticks);
	return rdtp->dynticks_nesting <= 0 && rdtp->dynticks_nmi_nesting <= 1;
}

// ---------------------------------------------------------------------
// Quiescent states noticed on the CPU itself.

void rcu_sched_qs(void)
{
	rcu_data *rdp = this_cpu_ptr(&rcu_sched_data);
	if (!READ_ONCE(rdp->cpu_no_qs.s))
		return;
	WRITE_ONCE(rdp->cpu_no_qs.b.norm, false);
	if (!READ_ONCE(rdp->cpu_no_qs.b.exp))
		return;
	WRITE_ONCE(rdp->cpu_no_qs.b.exp, false);
	rcu_report_exp_rdp(&rcu_sched_state, rdp, true);
}

void rcu_preempt_qs(void)
{
	rcu_data *rdp = this_cpu_ptr(&rcu_preempt_data);
	if (READ_ONCE(rdp->cpu_no_qs.s)) {
		WRITE_ONCE(rdp->cpu_no_qs.b.norm, false);
		barrier();
		WRITE_ONCE(current->rcu_read_unlock_special.b.need_qs, false);
	}
}

static void rcu_bh_qs(void)
{
	unsigned long flags;
	local_irq_save(flags);
	rcu_preempt_qs();
	local_irq_restore(flags);
}

void rcu_request_urgent_qs_task(task_struct *t)
{
	int cpu = task_cpu(t);
	if (!READ_ONCE(t->on_cpu))
		return;
	smp_store_release(&per_cpu(rcu_cpu_dynticks, static_cast<unsigned int>(cpu)).rcu_urgent_qs, true);
}

void rcu_note_context_switch(bool preempt)
{
	barrier();
	trace_rcu_utilization("Start context switch");
	rcu_sched_qs();
	rcu_preempt_note_context_switch(preempt);
	rcu_dynticks *rdtp = this_cpu_ptr(&rcu_cpu_dynticks);
	if (smp_load_acquire(&rdtp->rcu_urgent_qs)) {
		WRITE_ONCE(rdtp->rcu_urgent_qs, false);
		if (unlikely(READ_ONCE(rdtp->rcu_need_heavy_qs)))
			rcu_momentary_dyntick_idle();
		rdtp->rcu_qs_ctr++;
		if (!preempt)
			WRITE_ONCE(current->rcu_tasks_holdout, 0);
	}
	trace_rcu_utilization("End context switch");
}

void rcu_all_qs(void)
{
	rcu_dynticks *rdtp = this_cpu_ptr(&rcu_cpu_dynticks);
	if (!READ_ONCE(rdtp->rcu_urgent_qs))
		return;
	preempt_disable();
	rdtp = this_cpu_ptr(&rcu_cpu_dynticks);
	if (!smp_load_acquire(&rdtp->rcu_urgent_qs)) {
		preempt_enable();
		return;
	}
	WRITE_ONCE(rdtp->rcu_urgent_qs, false);
	if (unlikely(READ_ONCE(rdtp->rcu_need_heavy_qs))) {
		unsigned long flags;
		local_irq_save(flags);
		rcu_momentary_dyntick_idle();
		local_irq_restore(flags);
	}
	if (unlikely(READ_ONCE(this_cpu_ptr(&rcu_sched_data)->cpu_no_qs.b.exp)))
		rcu_sched_qs();
	rdtp->rcu_qs_ctr++;
	preempt_enable();
}

void rcu_check_callbacks(int user)
{
	trace_rcu_utilization("Start scheduler-tick");
	for_each_rcu_flavor(rsp)
		this_cpu_ptr(rsp->rda)->ticks_this_gp++;
	if (user || rcu_is_cpu_rrupt_from_idle()) {
		rcu_sched_qs();
		rcu_bh_qs();
		rcu_all_qs();
		WRITE_ONCE(current->rcu_tasks_holdout, 0);
	} else if (!current->softirq_nestcnt) {
		rcu_bh_qs();
	}
	rcu_preempt_check_callbacks();
	rcu_dynticks *rdtp = this_cpu_ptr(&rcu_cpu_dynticks);
	if (smp_load_acquire(&rdtp->rcu_urgent_qs)) {
		if (!rcu_is_cpu_rrupt_from_idle() && !user) {
			set_tsk_thread_flag(current, TIF_NEED_RESCHED);
			set_preempt_need_resched();
		}
		WRITE_ONCE(rdtp->rcu_urgent_qs, false);
	}
	if (rcu_pending())
		invoke_rcu_core();
	trace_rcu_utilization("End scheduler-tick");
}

// ---------------------------------------------------------------------
// Credit from afar: the grace-period kthread's scans.

int dyntick_save_progress_counter(rcu_data *rdp)
{
	rdp->dynticks_snap = rcu_dynticks_snap(rdp->dynticks);
	if (rcu_dynticks_in_eqs(rdp->dynticks_snap)) {
		rcu_gpnum_ovf(rdp->mynode, rdp);
		return 1;
	}
	return 0;
}

static void rcu_iw_handler(irq_work *iwp)
{
	rcu_data *rdp = container_of(iwp, rcu_data, rcu_iw);
	rcu_node *rnp = rdp->mynode;
	raw_spin_lock_rcu_node(rnp);
	if (!WARN_ON_ONCE(!rdp->rcu_iw_pending)) {
		rdp->rcu_iw_gp_seq = rnp->gp_seq;
		rdp->rcu_iw_pending = false;
	}
	raw_spin_unlock_rcu_node(rnp);
}

int rcu_implicit_dynticks_qs(rcu_data *rdp)
{
	rcu_state *rsp = rdp->rsp;
	rcu_node *rnp = rdp->mynode;
	unsigned long gs = READ_ONCE(rsp->gp_start);
	unsigned long jtsq = READ_ONCE(jiffies_till_sched_qs);
	rcu_dynticks *rdtp = rdp->dynticks;

	if (rcu_dynticks_in_eqs_since(rdtp, rdp->dynticks_snap)) {
		rdp->dynticks_fqs++;
		rcu_gpnum_ovf(rnp, rdp);
		return 1;
	}
	bool late = ULONG_CMP_GE(jiffies, gs + jtsq);
	if (late && READ_ONCE(rdp->rcu_qs_ctr_snap) != READ_ONCE(rdtp->rcu_qs_ctr) &&
	    rcu_seq_current(&rdp->gp_seq) == rnp->gp_seq && !rdp->gpwrap) {
		rcu_gpnum_ovf(rnp, rdp);
		return 1;
	} else if (late) {
		smp_store_release(&rdtp->rcu_urgent_qs, true);
	}

	if (!(rdp->grpmask & rcu_rnp_online_cpus(rnp)) && time_after(jiffies, rsp->gp_start + HZ)) {
		WARN_ON(1);
		printk(KERN_INFO "rcu: %s: grp: %d-%d level: %d ->gp_seq %ld ->completedqs %ld\n",
		       "rcu_implicit_dynticks_qs", rnp->grplo, rnp->grphi, rnp->level, static_cast<long>(rnp->gp_seq),
		       static_cast<long>(rnp->completedqs));
		for (rcu_node *rnp1 = rnp; rnp1; rnp1 = rnp1->parent)
			printk(KERN_INFO
			       "rcu: %s: %d:%d ->qsmask %#lx ->qsmaskinit %#lx ->qsmaskinitnext %#lx ->rcu_gp_init_mask %#lx\n",
			       "rcu_implicit_dynticks_qs", rnp1->grplo, rnp1->grphi, rnp1->qsmask, rnp1->qsmaskinit,
			       rnp1->qsmaskinitnext, rnp1->rcu_gp_init_mask);
		bool onl = (rdp->grpmask & rcu_rnp_online_cpus(rnp)) != 0;
		printk(KERN_INFO "rcu: %s %d: %c online: %ld(%d) offline: %ld(%d)\n", "rcu_implicit_dynticks_qs",
		       rdp->cpu, onl ? 'o' : '.', static_cast<long>(rdp->rcu_onl_gp_seq), rdp->rcu_onl_gp_flags,
		       static_cast<long>(rdp->rcu_ofl_gp_seq), rdp->rcu_ofl_gp_flags);
		return 1;
	}

	if (!READ_ONCE(rdtp->rcu_need_heavy_qs) &&
	    (time_after(jiffies, rsp->gp_start + jtsq) || time_after(jiffies, rsp->jiffies_resched))) {
		WRITE_ONCE(rdtp->rcu_need_heavy_qs, true);
		smp_store_release(&rdtp->rcu_urgent_qs, true);
		rsp->jiffies_resched += jtsq;
	}

	if (jiffies - rsp->gp_start > static_cast<unsigned long>(rcu_jiffies_till_stall_check()) / 2) {
		resched_cpu(rdp->cpu);
		if (!rdp->rcu_iw_pending && rdp->rcu_iw_gp_seq != rnp->gp_seq && (rnp->ffmask & rdp->grpmask)) {
			init_irq_work(&rdp->rcu_iw, rcu_iw_handler);
			rdp->rcu_iw.flags = IRQ_WORK_HARD_IRQ;
			rdp->rcu_iw_pending = true;
			rdp->rcu_iw_gp_seq = rnp->gp_seq;
			irq_work_queue_on(&rdp->rcu_iw, rdp->cpu);
		}
	}
	return 0;
}
