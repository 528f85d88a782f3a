// Tree RCU: the flavours, the combining tree, start-up, and the
// grace-period kthreads with the funnel of grace-period requests and the
// reporting of quiescent states up the tree.
#define MODULE_PARAM_PREFIX "rcutree."
#include <korva/bug.h>
#include <korva/cpumask.h>
#include <korva/init.h>
#include <korva/jiffies.h>
#include <korva/kernel.h>
#include <korva/kstrtox.h>
#include <korva/kthread.h>
#include <korva/moduleparam.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/sched/isolation.h>
#include <korva/sched_attr.h>
#include <korva/smp.h>
#include <korva/tick_nohz_full.h>

#include "tree.h"

LIST_HEAD(rcu_struct_flavors);
DEFINE_PER_CPU(rcu_data, rcu_sched_data);
DEFINE_PER_CPU(rcu_data, rcu_preempt_data);
DEFINE_PER_CPU(rcu_data, rcu_bh_data);
DEFINE_PER_CPU(rcu_dynticks, rcu_cpu_dynticks) = {
	.dynticks_nesting = 1,
	.dynticks_nmi_nesting = DYNTICK_IRQ_NONIDLE,
	.dynticks = ATOMIC_INIT(RCU_DYNTICK_CTRL_CTR),
	.rcu_need_heavy_qs = false,
	.rcu_qs_ctr = 0,
	.rcu_urgent_qs = false,
};

rcu_state rcu_sched_state = {
	.rda = &rcu_sched_data,
	.call = call_rcu_sched,
	.gp_seq = RCU_GP_SEQ_INIT,
	.name = "rcu_sched",
	.abbr = 's',
};
rcu_state rcu_preempt_state = {
	.rda = &rcu_preempt_data,
	.call = call_rcu,
	.gp_seq = RCU_GP_SEQ_INIT,
	.name = "rcu_preempt",
	.abbr = 'p',
};
// Kept for its name only: every "bh" operation uses the preemptible flavour.
rcu_state rcu_bh_state = {
	.rda = &rcu_bh_data,
	.call = call_rcu,
	.gp_seq = RCU_GP_SEQ_INIT,
	.name = "rcu_bh",
	.abbr = 'b',
};

int rcu_num_lvls = RCU_NUM_LVLS;
int rcu_num_nodes = RCU_MAX_NODES;
int num_rcu_lvl[RCU_NUM_LVLS] = {1, 8, 512};
int rcu_scheduler_active;
int rcu_scheduler_fully_active;

// Boot parameters of the tree.
constexpr unsigned long RCU_JIFFIES_TILL_FORCE_QS_UNSET = ~0ul;
constexpr unsigned long RCU_JIFFIES_FQS_DIV = 256;
constexpr unsigned long RCU_FQS_MAX = HZ;
unsigned long jiffies_till_first_fqs = RCU_JIFFIES_TILL_FORCE_QS_UNSET;
unsigned long jiffies_till_next_fqs = RCU_JIFFIES_TILL_FORCE_QS_UNSET;
unsigned long jiffies_till_sched_qs = HZ / 10;
bool rcu_kick_kthreads;
long blimit = 10;
static long qhimark = 10000;
static long qlowmark = 100;
static int gp_preinit_delay;
static int gp_init_delay;
static int gp_cleanup_delay;
int kthread_prio = 1;
static int rcu_fanout_leaf = RCU_FANOUT_LEAF_DEFAULT;
static bool rcu_fanout_exact;
static bool dump_tree;
int rcu_nocb_leader_stride = -1;

static int param_set_first_fqs_jiffies(const char *val, const kernel_param *kp)
{
	unsigned long j;
	int ret = kstrtoul(val, 0, &j);
	if (!ret)
		WRITE_ONCE(*static_cast<unsigned long *>(kp->arg), j > RCU_FQS_MAX ? RCU_FQS_MAX : j);
	return ret;
}
static int param_set_next_fqs_jiffies(const char *val, const kernel_param *kp)
{
	unsigned long j;
	int ret = kstrtoul(val, 0, &j);
	if (!ret)
		WRITE_ONCE(*static_cast<unsigned long *>(kp->arg), j > RCU_FQS_MAX ? RCU_FQS_MAX : (j ?: 1));
	return ret;
}
static const kernel_param_ops first_fqs_jiffies_ops = {0, param_set_first_fqs_jiffies, param_get_ulong, nullptr};
static const kernel_param_ops next_fqs_jiffies_ops = {0, param_set_next_fqs_jiffies, param_get_ulong, nullptr};
module_param_cb(jiffies_till_first_fqs, &first_fqs_jiffies_ops, &jiffies_till_first_fqs, 0644);
module_param_cb(jiffies_till_next_fqs, &next_fqs_jiffies_ops, &jiffies_till_next_fqs, 0644);
module_param(jiffies_till_sched_qs, ulong, 0444);
module_param(rcu_kick_kthreads, bool, 0644);
module_param(blimit, long, 0444);
module_param(qhimark, long, 0444);
module_param(qlowmark, long, 0444);
module_param(gp_preinit_delay, int, 0444);
module_param(gp_init_delay, int, 0444);
module_param(gp_cleanup_delay, int, 0444);
module_param(kthread_prio, int, 0644);
module_param(rcu_fanout_leaf, int, 0444);
module_param(rcu_fanout_exact, bool, 0444);
module_param(dump_tree, bool, 0444);
module_param(rcu_nocb_leader_stride, int, 0444);

long rcu_qhimark(void) { return qhimark; }
long rcu_qlowmark(void) { return qlowmark; }

unsigned long rcu_get_gp_seq(void) { return READ_ONCE(rcu_preempt_state.gp_seq); }
unsigned long rcu_sched_get_gp_seq(void) { return READ_ONCE(rcu_sched_state.gp_seq); }
int rcu_get_gp_kthreads_prio(void) { return kthread_prio; }
unsigned long rcu_rnp_online_cpus(rcu_node *rnp) { return READ_ONCE(rnp->qsmaskinitnext); }

void rcutorture_get_gp_data(int test_type, int *flags, unsigned long *gp_seq)
{
	rcu_state *rsp = test_type == 0 ? &rcu_preempt_state : test_type == 2 ? &rcu_sched_state : nullptr;
	if (!rsp)
		return;
	*flags = READ_ONCE(rsp->gp_flags);
	*gp_seq = rcu_seq_current(&rsp->gp_seq);
}

// ---------------------------------------------------------------------
// Waiting on the flavour's simple wait queue.

template <typename Cond> static long rcu_swait(swait_queue_head *q, Cond cond, long timeout)
{
	swait_queue w;
	w.task = nullptr;
	INIT_LIST_HEAD(&w.task_list);
	long left = timeout;
	for (;;) {
		prepare_to_swait_exclusive(q, &w, TASK_IDLE);
		if (cond())
			break;
		if (!left)
			break;
		left = schedule_timeout(left);
	}
	finish_swait(q, &w);
	return left;
}

// ---------------------------------------------------------------------
// Requests for grace periods.

bool rcu_start_this_gp(rcu_node *rnp, rcu_data *rdp, unsigned long c)
{
	bool ret = false;
	rcu_state *rsp = rdp->rsp;
	rcu_node *rnp_root;

	for (rnp_root = rnp;; rnp_root = rnp_root->parent) {
		if (rnp_root != rnp)
			raw_spin_lock_rcu_node(rnp_root);
		if (ULONG_CMP_GE(rnp_root->gp_seq_needed, c) || rcu_seq_started(&rnp_root->gp_seq, c) ||
		    (rnp != rnp_root && rcu_seq_state(rcu_seq_current(&rnp_root->gp_seq))))
			goto unlock_out;
		rnp_root->gp_seq_needed = c;
		if (rcu_seq_state(rcu_seq_current(&rnp->gp_seq)))
			goto unlock_out;
		if (rnp_root != rnp && rnp_root->parent != nullptr)
			raw_spin_unlock_rcu_node(rnp_root);
		if (!rnp_root->parent)
			break;
	}
	if (rcu_gp_in_progress(rsp))
		goto unlock_out;
	WRITE_ONCE(rsp->gp_flags, rsp->gp_flags | GP_FLAG_START);
	rsp->gp_req_activity = jiffies;
	if (!rsp->gp_kthread)
		goto unlock_out;
	ret = true;
unlock_out:
	if (ULONG_CMP_LT(c, rnp_root->gp_seq_needed)) {
		rnp->gp_seq_needed = rnp_root->gp_seq_needed;
		rdp->gp_seq_needed = rnp_root->gp_seq_needed;
	}
	if (rnp != rnp_root)
		raw_spin_unlock_rcu_node(rnp_root);
	return ret;
}

static bool rcu_future_gp_cleanup(rcu_node *rnp)
{
	bool needmore = ULONG_CMP_LT(rnp->gp_seq, rnp->gp_seq_needed);
	if (!needmore)
		rnp->gp_seq_needed = rnp->gp_seq;
	return needmore;
}

void rcu_gp_kthread_wake(rcu_state *rsp)
{
	if ((current == rsp->gp_kthread && !in_interrupt() && !current->softirq_nestcnt) ||
	    !READ_ONCE(rsp->gp_flags) || !rsp->gp_kthread)
		return;
	swake_up_one(&rsp->gp_wq);
}

bool rcu_accelerate_cbs(rcu_state *rsp, rcu_node *rnp, rcu_data *rdp)
{
	if (!rcu_segcblist_pend_cbs(&rdp->cblist))
		return false;
	unsigned long c = rcu_seq_snap(&rsp->gp_seq);
	if (rcu_segcblist_accelerate(&rdp->cblist, c))
		return rcu_start_this_gp(rnp, rdp, c);
	return false;
}

void rcu_accelerate_cbs_unlocked(rcu_state *rsp, rcu_node *rnp, rcu_data *rdp)
{
	unsigned long c = rcu_seq_snap(&rsp->gp_seq);
	if (!rdp->gpwrap && ULONG_CMP_GE(rdp->gp_seq_needed, c)) {
		(void)rcu_segcblist_accelerate(&rdp->cblist, c);
		return;
	}
	raw_spin_lock_rcu_node(rnp);
	bool needwake = rcu_accelerate_cbs(rsp, rnp, rdp);
	raw_spin_unlock_rcu_node(rnp);
	if (needwake)
		rcu_gp_kthread_wake(rsp);
}

bool rcu_advance_cbs(rcu_state *rsp, rcu_node *rnp, rcu_data *rdp)
{
	if (!rcu_segcblist_pend_cbs(&rdp->cblist))
		return false;
	rcu_segcblist_advance(&rdp->cblist, rnp->gp_seq);
	return rcu_accelerate_cbs(rsp, rnp, rdp);
}

void rcu_gpnum_ovf(rcu_node *rnp, rcu_data *rdp)
{
	constexpr unsigned long quarter = ULONG_MAX / 4;
	if (ULONG_CMP_LT(rdp->gp_seq + quarter, rnp->gp_seq))
		WRITE_ONCE(rdp->gpwrap, true);
	if (ULONG_CMP_LT(rdp->rcu_iw_gp_seq + quarter, rnp->gp_seq))
		rdp->rcu_iw_gp_seq = rnp->gp_seq + quarter;
}

bool __note_gp_changes(rcu_state *rsp, rcu_node *rnp, rcu_data *rdp)
{
	bool ret;
	if (rdp->gp_seq == rnp->gp_seq)
		return false;
	if (rcu_seq_completed_gp(rdp->gp_seq, rnp->gp_seq) || unlikely(READ_ONCE(rdp->gpwrap)))
		ret = rcu_advance_cbs(rsp, rnp, rdp);
	else
		ret = rcu_accelerate_cbs(rsp, rnp, rdp);
	if (rcu_seq_new_gp(rdp->gp_seq, rnp->gp_seq) || unlikely(READ_ONCE(rdp->gpwrap))) {
		bool need_gp = (rnp->qsmask & rdp->grpmask) != 0;
		rdp->cpu_no_qs.b.norm = need_gp;
		rdp->rcu_qs_ctr_snap = per_cpu(rcu_cpu_dynticks, static_cast<unsigned int>(rdp->cpu)).rcu_qs_ctr;
		rdp->core_needs_qs = need_gp;
		rdp->ticks_this_gp = 0;
		rdp->softirq_snap = 0;
	}
	rdp->gp_seq = rnp->gp_seq;
	if (ULONG_CMP_GE(rnp->gp_seq_needed, rdp->gp_seq_needed) || rdp->gpwrap)
		rdp->gp_seq_needed = rnp->gp_seq_needed;
	WRITE_ONCE(rdp->gpwrap, false);
	rcu_gpnum_ovf(rnp, rdp);
	return ret;
}

void note_gp_changes(rcu_state *rsp, rcu_data *rdp)
{
	unsigned long flags;
	local_irq_save(flags);
	rcu_node *rnp = rdp->mynode;
	if ((rdp->gp_seq == rcu_seq_current(&rnp->gp_seq) && !unlikely(READ_ONCE(rdp->gpwrap))) ||
	    !raw_spin_trylock_rcu_node(rnp)) {
		local_irq_restore(flags);
		return;
	}
	bool needwake = __note_gp_changes(rsp, rnp, rdp);
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	if (needwake)
		rcu_gp_kthread_wake(rsp);
}

// ---------------------------------------------------------------------
// Reporting quiescent states up the tree.

void rcu_report_qs_rsp(rcu_state *rsp, unsigned long flags)
{
	WARN_ON_ONCE(!rcu_gp_in_progress(rsp));
	WRITE_ONCE(rsp->gp_flags, READ_ONCE(rsp->gp_flags) | GP_FLAG_FQS);
	raw_spin_unlock_irqrestore_rcu_node(rcu_get_root(rsp), flags);
	rcu_gp_kthread_wake(rsp);
}

void rcu_report_qs_rnp(unsigned long mask, rcu_state *rsp, rcu_node *rnp, unsigned long gps, unsigned long flags)
{
	unsigned long oldmask = 0;
	for (;;) {
		if ((!(rnp->qsmask & mask) && mask) || rnp->gp_seq != gps) {
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			return;
		}
		WARN_ON_ONCE(oldmask);
		WARN_ON_ONCE(!rcu_is_leaf_node(rnp) && rsp == &rcu_preempt_state &&
			     rcu_preempt_blocked_readers_cgp(rnp));
		WRITE_ONCE(rnp->qsmask, rnp->qsmask & ~mask);
		if (rnp->qsmask != 0 || (rsp == &rcu_preempt_state && rcu_preempt_blocked_readers_cgp(rnp))) {
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			return;
		}
		rnp->completedqs = rnp->gp_seq;
		mask = rnp->grpmask;
		if (!rnp->parent)
			break;
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		rcu_node *rnp_c = rnp;
		rnp = rnp->parent;
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		oldmask = rnp_c->qsmask;
	}
	rcu_report_qs_rsp(rsp, flags);
}

void rcu_report_unblock_qs_rnp(rcu_state *rsp, rcu_node *rnp, unsigned long flags)
{
	if (WARN_ON_ONCE(rsp != &rcu_preempt_state) || rnp->qsmask != 0 || rcu_preempt_blocked_readers_cgp(rnp)) {
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		return;
	}
	rnp->completedqs = rnp->gp_seq;
	rcu_node *rnp_p = rnp->parent;
	if (!rnp_p) {
		rcu_report_qs_rsp(rsp, flags);
		return;
	}
	unsigned long gps = rnp->gp_seq;
	unsigned long mask = rnp->grpmask;
	raw_spin_unlock_rcu_node(rnp);
	raw_spin_lock_rcu_node(rnp_p);
	rcu_report_qs_rnp(mask, rsp, rnp_p, gps, flags);
}

void force_quiescent_state(rcu_state *rsp)
{
	unsigned long flags;
	rcu_node *rnp_old = nullptr;
	rcu_node *rnp = this_cpu_ptr(rsp->rda)->mynode;
	for (; rnp; rnp = rnp->parent) {
		bool ret = (READ_ONCE(rsp->gp_flags) & GP_FLAG_FQS) || !raw_spin_trylock(&rnp->fqslock);
		if (rnp_old)
			raw_spin_unlock(&rnp_old->fqslock);
		if (ret)
			return;
		rnp_old = rnp;
	}
	rcu_node *root = rcu_get_root(rsp);
	raw_spin_lock_irqsave_rcu_node(root, flags);
	raw_spin_unlock(&rnp_old->fqslock);
	if (READ_ONCE(rsp->gp_flags) & GP_FLAG_FQS) {
		raw_spin_unlock_irqrestore_rcu_node(root, flags);
		return;
	}
	WRITE_ONCE(rsp->gp_flags, READ_ONCE(rsp->gp_flags) | GP_FLAG_FQS);
	raw_spin_unlock_irqrestore_rcu_node(root, flags);
	rcu_gp_kthread_wake(rsp);
}

void rcu_sched_force_quiescent_state(void) { force_quiescent_state(&rcu_sched_state); }
void rcu_force_quiescent_state(void) {}

// ---------------------------------------------------------------------
// The grace-period kthread.

static void rcu_gp_slow(rcu_state *rsp, int delay)
{
	if (delay > 0 && !(rcu_seq_ctr(rsp->gp_seq) % (static_cast<unsigned long>(rcu_num_nodes) * 3 * delay)))
		schedule_timeout_uninterruptible(delay);
}

static void rcu_init_new_rnp(rcu_node *rnp_leaf)
{
	rcu_node *rnp = rnp_leaf;
	if (rnp->wait_blkd_tasks)
		return;
	for (;;) {
		unsigned long mask = rnp->grpmask;
		rnp = rnp->parent;
		if (!rnp)
			break;
		raw_spin_lock_rcu_node(rnp);
		unsigned long oldmask = rnp->qsmaskinit;
		rnp->qsmaskinit |= mask;
		raw_spin_unlock_rcu_node(rnp);
		if (oldmask)
			return;
	}
}

void rcu_cleanup_dead_rnp(rcu_node *rnp_leaf)
{
	if (WARN_ON_ONCE(rnp_leaf->qsmaskinit) || WARN_ON_ONCE(rcu_preempt_has_tasks(rnp_leaf)))
		return;
	for (rcu_node *rnp = rnp_leaf;;) {
		unsigned long mask = rnp->grpmask;
		rnp = rnp->parent;
		if (!rnp)
			break;
		raw_spin_lock_rcu_node(rnp);
		rnp->qsmaskinit &= ~mask;
		WARN_ON_ONCE(rnp->qsmask);
		if (rnp->qsmaskinit) {
			raw_spin_unlock_rcu_node(rnp);
			return;
		}
		raw_spin_unlock_rcu_node(rnp);
	}
}

static bool rcu_gp_init(rcu_state *rsp)
{
	rcu_node *rnp = rcu_get_root(rsp);

	WRITE_ONCE(rsp->gp_activity, jiffies);
	raw_spin_lock_irq_rcu_node(rnp);
	if (!READ_ONCE(rsp->gp_flags)) {
		raw_spin_unlock_irq_rcu_node(rnp);
		return false;
	}
	WRITE_ONCE(rsp->gp_flags, 0);
	if (WARN_ON_ONCE(rcu_gp_in_progress(rsp))) {
		raw_spin_unlock_irq_rcu_node(rnp);
		return false;
	}
	record_gp_stall_check_time(rsp);
	rcu_seq_start(&rsp->gp_seq);
	raw_spin_unlock_irq_rcu_node(rnp);

	// Hot-plug changes since the last grace period, leaf by leaf.
	rsp->gp_state = RCU_GP_ONOFF;
	rcu_for_each_leaf_node(rsp, rnp) {
		local_irq_disable();
		raw_spin_lock(&rsp->ofl_lock);
		raw_spin_lock_rcu_node(rnp);
		if (rnp->qsmaskinit == rnp->qsmaskinitnext && !rnp->wait_blkd_tasks) {
			raw_spin_unlock_rcu_node(rnp);
			raw_spin_unlock(&rsp->ofl_lock);
			local_irq_enable();
			continue;
		}
		unsigned long oldmask = rnp->qsmaskinit;
		rnp->qsmaskinit = rnp->qsmaskinitnext;
		if (!oldmask != !rnp->qsmaskinit) {
			if (!oldmask)
				rcu_init_new_rnp(rnp);
			else if (rcu_preempt_has_tasks(rnp))
				rnp->wait_blkd_tasks = true;
			else
				rcu_cleanup_dead_rnp(rnp);
		}
		if (rnp->wait_blkd_tasks && (!rcu_preempt_has_tasks(rnp) || rnp->qsmaskinit)) {
			rnp->wait_blkd_tasks = false;
			if (!rnp->qsmaskinit)
				rcu_cleanup_dead_rnp(rnp);
		}
		raw_spin_unlock_rcu_node(rnp);
		raw_spin_unlock(&rsp->ofl_lock);
		local_irq_enable();
	}
	rcu_gp_slow(rsp, gp_preinit_delay);

	rsp->gp_state = RCU_GP_INIT;
	rcu_for_each_node_breadth_first(rsp, rnp) {
		unsigned long flags;
		rcu_gp_slow(rsp, gp_init_delay);
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		rcu_data *rdp = this_cpu_ptr(rsp->rda);
		if (rsp == &rcu_preempt_state) {
			if (WARN_ON_ONCE(rcu_preempt_blocked_readers_cgp(rnp)))
				dump_blkd_tasks(rsp, rnp, 10);
			if (rcu_preempt_has_tasks(rnp) && (rnp->qsmaskinit || rnp->wait_blkd_tasks))
				rnp->gp_tasks = rnp->blkd_tasks.next;
		}
		WARN_ON_ONCE(rnp->qsmask);
		WRITE_ONCE(rnp->qsmask, rnp->qsmaskinit);
		WRITE_ONCE(rnp->gp_seq, rsp->gp_seq);
		if (rnp == rdp->mynode)
			(void)__note_gp_changes(rsp, rnp, rdp);
		rcu_preempt_boost_start_gp(rnp);
		unsigned long mask = rnp->qsmask & ~rnp->qsmaskinitnext;
		rnp->rcu_gp_init_mask = mask;
		if ((mask || rnp->wait_blkd_tasks) && rcu_is_leaf_node(rnp))
			rcu_report_qs_rnp(mask, rsp, rnp, rnp->gp_seq, flags);
		else
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		current->rcu_tasks_holdout = 0;
		WRITE_ONCE(rsp->gp_activity, jiffies);
	}
	return true;
}

static bool rcu_gp_fqs_check_wake(rcu_state *rsp, int *gfp)
{
	rcu_node *rnp = rcu_get_root(rsp);
	*gfp = READ_ONCE(rsp->gp_flags);
	if (*gfp & GP_FLAG_FQS)
		return true;
	if (!READ_ONCE(rnp->qsmask) && !rcu_preempt_blocked_readers_cgp(rnp))
		return true;
	return false;
}

static void force_qs_rnp(rcu_state *rsp, int (*f)(rcu_data *rsp))
{
	rcu_node *rnp;
	rcu_for_each_leaf_node(rsp, rnp) {
		unsigned long flags;
		unsigned long mask = 0;
		current->rcu_tasks_holdout = 0;
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		if (rnp->qsmask == 0) {
			if (rsp != &rcu_preempt_state || rcu_preempt_blocked_readers_cgp(rnp)) {
				rcu_initiate_boost(rnp, flags);
				continue;
			}
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			continue;
		}
		int cpu;
		for_each_leaf_node_possible_cpu(rnp, cpu) {
			unsigned long bit = leaf_node_cpu_bit(rnp, cpu);
			if ((rnp->qsmask & bit) != 0) {
				if (f(per_cpu_ptr(rsp->rda, static_cast<unsigned int>(cpu))))
					mask |= bit;
			}
		}
		if (mask)
			rcu_report_qs_rnp(mask, rsp, rnp, rnp->gp_seq, flags);
		else
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
}

static void rcu_gp_fqs(rcu_state *rsp, bool first_time)
{
	rcu_node *rnp = rcu_get_root(rsp);
	WRITE_ONCE(rsp->gp_activity, jiffies);
	rsp->n_force_qs++;
	if (first_time)
		force_qs_rnp(rsp, dyntick_save_progress_counter);
	else
		force_qs_rnp(rsp, rcu_implicit_dynticks_qs);
	if (READ_ONCE(rsp->gp_flags) & GP_FLAG_FQS) {
		raw_spin_lock_irq_rcu_node(rnp);
		WRITE_ONCE(rsp->gp_flags, READ_ONCE(rsp->gp_flags) & ~GP_FLAG_FQS);
		raw_spin_unlock_irq_rcu_node(rnp);
	}
}

static void rcu_gp_cleanup(rcu_state *rsp)
{
	bool needgp = false;
	rcu_node *rnp = rcu_get_root(rsp);

	WRITE_ONCE(rsp->gp_activity, jiffies);
	raw_spin_lock_irq_rcu_node(rnp);
	unsigned long gp_duration = jiffies - rsp->gp_start;
	if (gp_duration > rsp->gp_max)
		rsp->gp_max = gp_duration;
	raw_spin_unlock_irq_rcu_node(rnp);

	unsigned long new_gp_seq = rsp->gp_seq;
	rcu_seq_end(&new_gp_seq);
	rcu_for_each_node_breadth_first(rsp, rnp) {
		raw_spin_lock_irq_rcu_node(rnp);
		if (WARN_ON_ONCE(rsp == &rcu_preempt_state && rcu_preempt_blocked_readers_cgp(rnp)))
			dump_blkd_tasks(rsp, rnp, 10);
		WARN_ON_ONCE(rnp->qsmask);
		WRITE_ONCE(rnp->gp_seq, new_gp_seq);
		rcu_data *rdp = this_cpu_ptr(rsp->rda);
		if (rnp == rdp->mynode)
			needgp = __note_gp_changes(rsp, rnp, rdp) || needgp;
		needgp = rcu_future_gp_cleanup(rnp) || needgp;
		swait_queue_head *sq = &rnp->nocb_gp_wq[rcu_seq_ctr(rnp->gp_seq) & 0x1];
		raw_spin_unlock_irq_rcu_node(rnp);
		// Orders the new gp_seq before the look at the queue: a waiter
		// queues itself before it reads gp_seq.
		smp_mb();
		if (swait_active(sq))
			swake_up_all(sq);
		current->rcu_tasks_holdout = 0;
		WRITE_ONCE(rsp->gp_activity, jiffies);
		rcu_gp_slow(rsp, gp_cleanup_delay);
	}
	rnp = rcu_get_root(rsp);
	raw_spin_lock_irq_rcu_node(rnp);
	rcu_seq_end(&rsp->gp_seq);
	rsp->gp_state = RCU_GP_IDLE;
	rcu_data *rdp = this_cpu_ptr(rsp->rda);
	if (!needgp && ULONG_CMP_LT(rnp->gp_seq, rnp->gp_seq_needed))
		needgp = true;
	if (!rcu_accelerate_cbs(rsp, rnp, rdp) && needgp) {
		WRITE_ONCE(rsp->gp_flags, GP_FLAG_START);
		rsp->gp_req_activity = jiffies;
	} else {
		WRITE_ONCE(rsp->gp_flags, rsp->gp_flags & GP_FLAG_START);
	}
	raw_spin_unlock_irq_rcu_node(rnp);
}

// Grace-period kthreads stay off the full-dynticks CPUs.
static void rcu_bind_gp_kthread(void)
{
	if (!tick_nohz_full_enabled())
		return;
	housekeeping_affine(current, HK_FLAG_RCU);
}

int rcu_gp_kthread(void *arg)
{
	rcu_state *rsp = static_cast<rcu_state *>(arg);
	rcu_node *rnp = rcu_get_root(rsp);

	rcu_bind_gp_kthread();

	for (;;) {
		for (;;) {
			WRITE_ONCE(rsp->gp_state, RCU_GP_WAIT_GPS);
			rcu_swait(
				&rsp->gp_wq, [rsp] { return (READ_ONCE(rsp->gp_flags) & GP_FLAG_START) != 0; },
				MAX_SCHEDULE_TIMEOUT);
			rsp->gp_state = RCU_GP_DONE_GPS;
			if (rcu_gp_init(rsp))
				break;
			current->rcu_tasks_holdout = 0;
			WRITE_ONCE(rsp->gp_activity, jiffies);
		}

		bool first_gp_fqs = true;
		unsigned long j = READ_ONCE(jiffies_till_first_fqs);
		bool rearm = true;
		for (;;) {
			if (rearm) {
				rsp->jiffies_force_qs = jiffies + j;
				WRITE_ONCE(rsp->jiffies_kick_kthreads, jiffies + 3 * j);
			}
			WRITE_ONCE(rsp->gp_state, RCU_GP_WAIT_FQS);
			int gf = 0;
			if (j)
				rcu_swait(
					&rsp->gp_wq, [rsp, &gf] { return rcu_gp_fqs_check_wake(rsp, &gf); },
					static_cast<long>(j));
			else
				(void)rcu_gp_fqs_check_wake(rsp, &gf);
			WRITE_ONCE(rsp->gp_state, RCU_GP_DOING_FQS);
			if (!READ_ONCE(rnp->qsmask) && !rcu_preempt_blocked_readers_cgp(rnp))
				break;
			if (ULONG_CMP_GE(jiffies, rsp->jiffies_force_qs) || (gf & GP_FLAG_FQS)) {
				rcu_gp_fqs(rsp, first_gp_fqs);
				first_gp_fqs = false;
				current->rcu_tasks_holdout = 0;
				WRITE_ONCE(rsp->gp_activity, jiffies);
				rearm = true;
				j = READ_ONCE(jiffies_till_next_fqs);
			} else {
				current->rcu_tasks_holdout = 0;
				WRITE_ONCE(rsp->gp_activity, jiffies);
				rearm = false;
				long left = static_cast<long>(rsp->jiffies_force_qs - jiffies);
				j = left > 0 ? static_cast<unsigned long>(left) : 1;
			}
		}
		rsp->gp_state = RCU_GP_CLEANUP;
		rcu_gp_cleanup(rsp);
		rsp->gp_state = RCU_GP_CLEANED;
	}
	return 0;
}

// ---------------------------------------------------------------------
// Start-up.

static void rcu_init_one(rcu_state *rsp, const rcu_geometry *g)
{
	if (g->num_lvls < 1 || g->num_lvls > RCU_NUM_LVLS)
		panic("rcu_init_one: rcu_num_lvls out of range");

	rsp->level[0] = &rsp->node[0];
	for (int i = 1; i < g->num_lvls; i++)
		rsp->level[i] = rsp->level[i - 1] + g->num_lvl[i - 1];

	int cpustride = 1;
	for (int i = g->num_lvls - 1; i >= 0; i--) {
		cpustride *= g->levelspread[i];
		rcu_node *rnp = rsp->level[i];
		for (int j = 0; j < g->num_lvl[i]; j++, rnp++) {
			raw_spin_lock_init(&rnp->lock);
			raw_spin_lock_init(&rnp->fqslock);
			rnp->gp_seq = rsp->gp_seq;
			rnp->gp_seq_needed = rsp->gp_seq;
			rnp->completedqs = rsp->gp_seq;
			rnp->qsmask = 0;
			rnp->qsmaskinit = 0;
			rnp->grplo = j * cpustride;
			rnp->grphi = (j + 1) * cpustride - 1;
			if (rnp->grphi >= static_cast<int>(nr_cpu_ids))
				rnp->grphi = static_cast<int>(nr_cpu_ids) - 1;
			if (i == 0) {
				rnp->grpnum = 0;
				rnp->grpmask = 0;
				rnp->parent = nullptr;
			} else {
				rnp->grpnum = static_cast<u8>(j % g->levelspread[i - 1]);
				rnp->grpmask = 1ul << rnp->grpnum;
				rnp->parent = rsp->level[i - 1] + j / g->levelspread[i - 1];
			}
			rnp->level = static_cast<u8>(i);
			INIT_LIST_HEAD(&rnp->blkd_tasks);
			rnp->gp_tasks = rnp->exp_tasks = rnp->boost_tasks = nullptr;
			__rt_mutex_init(&rnp->boost_mtx, nullptr, nullptr);
			init_swait_queue_head(&rnp->nocb_gp_wq[0]);
			init_swait_queue_head(&rnp->nocb_gp_wq[1]);
			raw_spin_lock_init(&rnp->exp_lock);
			for (auto &wq : rnp->exp_wq)
				init_waitqueue_head(&wq);
			rnp->exp_seq_rq = rsp->expedited_sequence;
		}
	}

	init_swait_queue_head(&rsp->gp_wq);
	init_swait_queue_head(&rsp->expedited_wq);
	mutex_init(&rsp->barrier_mutex);
	mutex_init(&rsp->exp_mutex);
	mutex_init(&rsp->exp_wake_mutex);
	init_completion(&rsp->barrier_completion);
	raw_spin_lock_init(&rsp->ofl_lock);

	rcu_node *rnp = rcu_first_leaf_node(rsp);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		while (static_cast<int>(cpu) > rnp->grphi)
			rnp++;
		rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
		rdp->mynode = rnp;
		rdp->grpmask = leaf_node_cpu_bit(rnp, static_cast<int>(cpu));
		rdp->dynticks = &per_cpu(rcu_cpu_dynticks, cpu);
		WARN_ON_ONCE(rdp->dynticks->dynticks_nesting != 1);
		WARN_ON_ONCE(rcu_dynticks_in_eqs(rcu_dynticks_snap(rdp->dynticks)));
		rdp->rcu_ofl_gp_seq = rsp->gp_seq;
		rdp->rcu_ofl_gp_flags = RCU_GP_CLEANED;
		rdp->rcu_onl_gp_seq = rsp->gp_seq;
		rdp->rcu_onl_gp_flags = RCU_GP_CLEANED;
		rdp->cpu = static_cast<int>(cpu);
		rdp->rsp = rsp;
		rcu_boot_init_nocb_percpu_data(rdp);
	}
	list_add(&rsp->flavors, &rcu_struct_flavors);
}

static void rcu_dump_rcu_node_tree(rcu_state *rsp)
{
	int level = 0;
	printk(KERN_INFO "rcu: rcu_node tree layout dump\n");
	printk(KERN_INFO "rcu:  ");
	rcu_node *rnp;
	rcu_for_each_node_breadth_first(rsp, rnp) {
		if (rnp->level != level) {
			printk(KERN_CONT "\n");
			printk(KERN_INFO "rcu:  ");
			level = rnp->level;
		}
		printk(KERN_CONT "%d:%d ^%d  ", rnp->grplo, rnp->grphi, rnp->grpnum);
	}
	printk(KERN_CONT "\n");
}

static void rcu_bootup_announce_oddness(void)
{
	printk(KERN_INFO "rcu: Preemptible hierarchical RCU implementation.\n");
	if (rcu_fanout_exact)
		printk(KERN_INFO "rcu: \tHierarchical RCU autobalancing is disabled.\n");
	if (rcu_fanout_leaf != RCU_FANOUT_LEAF_DEFAULT)
		printk(KERN_INFO "rcu: \tBoot-time adjustment of leaf fanout to %d.\n", rcu_fanout_leaf);
	if (nr_cpu_ids != NR_CPUS)
		printk(KERN_INFO "rcu: \tRCU restricting CPUs from NR_CPUS=%d to nr_cpu_ids=%u.\n", NR_CPUS, nr_cpu_ids);
	printk(KERN_INFO "rcu: \tRCU priority boosting: priority %d delay %d ms.\n", kthread_prio, 500);
	if (blimit != 10)
		printk(KERN_INFO "rcu: \tBoot-time adjustment of callback invocation limit to %ld.\n", blimit);
	if (qhimark != 10000)
		printk(KERN_INFO "rcu: \tBoot-time adjustment of callback high-water mark to %ld.\n", qhimark);
	if (qlowmark != 100)
		printk(KERN_INFO "rcu: \tBoot-time adjustment of callback low-water mark to %ld.\n", qlowmark);
	if (jiffies_till_first_fqs != RCU_JIFFIES_TILL_FORCE_QS_UNSET)
		printk(KERN_INFO "rcu: \tBoot-time adjustment of first FQS scan delay to %ld jiffies.\n",
		       jiffies_till_first_fqs);
	if (jiffies_till_next_fqs != RCU_JIFFIES_TILL_FORCE_QS_UNSET)
		printk(KERN_INFO "rcu: \tBoot-time adjustment of subsequent FQS scan delay to %ld jiffies.\n",
		       jiffies_till_next_fqs);
	if (rcu_kick_kthreads)
		printk(KERN_INFO "rcu: \tKick kthreads if too-long grace period.\n");
	if (gp_preinit_delay)
		printk(KERN_INFO "rcu: \tRCU debug GP pre-init slowdown %d jiffies.\n", gp_preinit_delay);
	if (gp_init_delay)
		printk(KERN_INFO "rcu: \tRCU debug GP init slowdown %d jiffies.\n", gp_init_delay);
	rcupdate_announce_bootup_oddness();
}

void rcu_init_geometry(void)
{
	unsigned long d = 1 + nr_cpu_ids / RCU_JIFFIES_FQS_DIV;
	if (jiffies_till_first_fqs == RCU_JIFFIES_TILL_FORCE_QS_UNSET)
		jiffies_till_first_fqs = d;
	if (jiffies_till_next_fqs == RCU_JIFFIES_TILL_FORCE_QS_UNSET)
		jiffies_till_next_fqs = d;
}

void __init rcu_init(void)
{
	rcu_bootup_announce_oddness();
	rcu_init_geometry();

	rcu_geometry g;
	bool adjust = !(rcu_fanout_leaf == RCU_FANOUT_LEAF_DEFAULT && nr_cpu_ids == RCU_NR_CPUS);
	if (adjust)
		printk(KERN_INFO "rcu: Adjusting geometry for rcu_fanout_leaf=%d, nr_cpu_ids=%u\n", rcu_fanout_leaf,
		       nr_cpu_ids);
	rcu_compute_geometry(nr_cpu_ids, rcu_fanout_leaf, rcu_fanout_exact, &g);
	WARN_ON(g.bad_fanout);
	WARN_ON(g.too_many_cpus);
	rcu_fanout_leaf = g.fanout_leaf;
	rcu_num_lvls = g.num_lvls;
	rcu_num_nodes = g.num_nodes;
	for (int i = 0; i < RCU_NUM_LVLS; i++)
		num_rcu_lvl[i] = g.num_lvl[i];

	rcu_init_one(&rcu_sched_state, &g);
	if (dump_tree)
		rcu_dump_rcu_node_tree(&rcu_sched_state);
	rcu_init_one(&rcu_preempt_state, &g);

	unsigned int cpu;
	for_each_online_cpu(cpu) {
		rcutree_prepare_cpu(cpu);
		rcu_cpu_starting(cpu);
		rcutree_online_cpu(cpu);
	}
	rcu_gp_wq = alloc_workqueue("rcu_gp", WQ_MEM_RECLAIM, 0);
	WARN_ON(!rcu_gp_wq);
	rcu_par_gp_wq = alloc_workqueue("rcu_par_gp", WQ_MEM_RECLAIM, 0);
	WARN_ON(!rcu_par_gp_wq);
}

static int __init rcu_spawn_gp_kthread(void)
{
	int kthread_prio_in = kthread_prio;
	if (kthread_prio < 1)
		kthread_prio = 1;
	else if (kthread_prio > 99)
		kthread_prio = 99;
	if (kthread_prio != kthread_prio_in)
		printk(KERN_ALERT "rcu: rcu_spawn_gp_kthread(): Limited prio to %d from %d\n", kthread_prio,
		       kthread_prio_in);
	rcu_scheduler_fully_active = 1;
	for_each_rcu_flavor(rsp) {
		task_struct *t = kthread_create(rcu_gp_kthread, rsp, "%s", rsp->name);
		BUG_ON(IS_ERR(t));
		rcu_node *rnp = rcu_get_root(rsp);
		unsigned long flags;
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		rsp->gp_kthread = t;
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		if (kthread_prio) {
			sched_param sp = {};
			sp.sched_priority = kthread_prio;
			sched_setscheduler_nocheck(t, SCHED_FIFO, &sp);
		}
		wake_up_process(t);
	}
	rcu_spawn_nocb_kthreads();
	rcu_spawn_boost_kthreads();
	return 0;
}
early_initcall(rcu_spawn_gp_kthread);
