// Tree SRCU: per-CPU reader counts on two indexes, a grace-period state
// machine run as delayed work on "rcu_gp" (scan the old index, flip, scan
// again), per-CPU callback lists, and a combining tree that records which
// CPUs wait for which grace period so that only they are woken.
#include <asm/delay.h>
#include <korva/bug.h>
#include <korva/cpu.h>
#include <asm/processor.h>
#include <korva/interrupt.h>
#include <korva/sched_clock.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/jiffies.h>
#include <korva/locallock.h>
#include <korva/moduleparam.h>
#include <korva/percpu_alloc.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/smp.h>
#include <korva/srcu.h>
#include <korva/system_state.h>
#include <korva/timekeeping.h>

static unsigned long exp_holdoff = 25000;
module_param(exp_holdoff, ulong, 0444);
static unsigned long counter_wrap_check = (1ul << 62) - 1;
module_param(counter_wrap_check, ulong, 0444);

extern workqueue_struct *rcu_gp_wq;

static void srcu_invoke_callbacks(work_struct *work);
static void process_srcu(work_struct *work);
static void srcu_reschedule(srcu_struct *sp, unsigned long delay);

static srcu_data *sdp_of(srcu_struct *sp, unsigned int cpu) { return per_cpu_ptr(sp->sda, cpu); }

static unsigned long rcu_seq_current(unsigned long *sp) { return READ_ONCE(*sp); }
static void rcu_seq_set_state(unsigned long *sp, int newstate)
{
	WRITE_ONCE(*sp, (*sp & ~RCU_SEQ_STATE_MASK) + static_cast<unsigned long>(newstate));
}


static void srcu_queue_work(unsigned long delay, workqueue_struct *wq, delayed_work *dw, int cpu = -1)
{
	if (!wq) {
		// Before the "rcu_gp" queue exists nothing can wait on SRCU
		// work yet: queue on the system queue.
		wq = system_wq;
	}
	if (cpu < 0)
		queue_delayed_work(wq, dw, delay);
	else
		queue_delayed_work_on(cpu, wq, dw, delay);
}

// ---------------------------------------------------------------------
// Initialisation.

static void init_srcu_struct_nodes(srcu_struct *sp, bool is_static)
{
	// Level sizes, bottom up: leaves of 16 CPUs, then 64 per parent.
	int counts[SRCU_MAX_LEVELS];
	int n = static_cast<int>(nr_cpu_ids);
	int levels = 0;
	int c = (n + SRCU_FANOUT_LEAF - 1) / SRCU_FANOUT_LEAF;
	int bottom_up[SRCU_MAX_LEVELS];
	bottom_up[levels++] = c;
	while (c > 1) {
		c = (c + SRCU_FANOUT - 1) / SRCU_FANOUT;
		bottom_up[levels++] = c;
	}
	for (int i = 0; i < levels; i++)
		counts[i] = bottom_up[levels - 1 - i];
	sp->num_levels = levels;
	int idx = 0;
	for (int i = 0; i < levels; i++) {
		sp->level[i] = &sp->node[idx];
		idx += counts[i];
	}
	sp->num_nodes = idx;
	for (int i = 0; i < levels; i++) {
		for (int j = 0; j < counts[i]; j++) {
			srcu_node *snp = &sp->level[i][j];
			spin_lock_init(&snp->lock);
			for (int k = 0; k < 4; k++) {
				snp->srcu_have_cbs[k] = 0;
				snp->srcu_data_have_cbs[k] = 0;
			}
			snp->srcu_gp_seq_needed_exp = 0;
			snp->grplo = -1;
			snp->grphi = -1;
			snp->srcu_parent = i ? &sp->level[i - 1][j / (i == levels - 1 ? SRCU_FANOUT : SRCU_FANOUT)] : nullptr;
		}
	}
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		srcu_data *sdp = sdp_of(sp, cpu);
		spin_lock_init(&sdp->lock);
		rcu_segcblist_init(&sdp->srcu_cblist);
		sdp->srcu_cblist_invoking = false;
		sdp->srcu_gp_seq_needed = sp->srcu_gp_seq;
		sdp->srcu_gp_seq_needed_exp = sp->srcu_gp_seq;
		sdp->mynode = &sp->level[levels - 1][cpu / SRCU_FANOUT_LEAF];
		for (srcu_node *snp = sdp->mynode; snp; snp = snp->srcu_parent) {
			if (snp->grplo < 0)
				snp->grplo = static_cast<int>(cpu);
			snp->grphi = static_cast<int>(cpu);
		}
		sdp->cpu = static_cast<int>(cpu);
		INIT_DELAYED_WORK(&sdp->work, srcu_invoke_callbacks);
		sdp->sp = sp;
		sdp->grpmask = 1ul << (cpu - static_cast<unsigned int>(sdp->mynode->grplo));
		if (!is_static) {
			sdp->srcu_lock_count[0] = sdp->srcu_lock_count[1] = 0;
			sdp->srcu_unlock_count[0] = sdp->srcu_unlock_count[1] = 0;
		}
	}
}

static int init_srcu_struct_fields(srcu_struct *sp, bool is_static)
{
	mutex_init(&sp->srcu_cb_mutex);
	mutex_init(&sp->srcu_gp_mutex);
	sp->srcu_idx = 0;
	sp->srcu_gp_seq = 0;
	sp->srcu_barrier_seq = 0;
	mutex_init(&sp->srcu_barrier_mutex);
	atomic_set(&sp->srcu_barrier_cpu_cnt, 0);
	init_completion(&sp->srcu_barrier_completion);
	INIT_DELAYED_WORK(&sp->work, process_srcu);
	if (!is_static)
		sp->sda = alloc_percpu<srcu_data>();
	if (!sp->sda)
		return -ENOMEM;
	init_srcu_struct_nodes(sp, is_static);
	sp->srcu_gp_seq_needed_exp = 0;
	sp->srcu_last_gp_end = ktime_get_mono_fast_ns();
	__atomic_store_n(&sp->srcu_gp_seq_needed, 0ul, __ATOMIC_RELEASE);
	return 0;
}

int init_srcu_struct(srcu_struct *sp)
{
	spin_lock_init(&sp->lock);
	return init_srcu_struct_fields(sp, false);
}

static void check_init_srcu_struct(srcu_struct *sp)
{
	if (!rcu_seq_state(__atomic_load_n(&sp->srcu_gp_seq_needed, __ATOMIC_ACQUIRE)))
		return;
	// A static domain's lock is zero-initialised, which is unlocked.
	spin_lock_irq(&sp->lock);
	if (rcu_seq_state(sp->srcu_gp_seq_needed))
		init_srcu_struct_fields(sp, true);
	spin_unlock_irq(&sp->lock);
}

void init_srcu_struct_static(srcu_struct *sp, srcu_data *percpu_sda)
{
	sp->sda = percpu_sda;
	sp->srcu_gp_seq_needed = ~0ul;
}

// ---------------------------------------------------------------------
// Readers.

int __srcu_read_lock(srcu_struct *sp)
{
	int idx = static_cast<int>(READ_ONCE(sp->srcu_idx) & 1);
	this_cpu_inc(sp->sda->srcu_lock_count[idx]);
	smp_mb();
	return idx;
}

void __srcu_read_unlock(srcu_struct *sp, int idx)
{
	smp_mb();
	this_cpu_inc(sp->sda->srcu_unlock_count[idx]);
}

static unsigned long srcu_readers_lock_idx(srcu_struct *sp, int idx)
{
	unsigned long sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu) sum += READ_ONCE(sdp_of(sp, cpu)->srcu_lock_count[idx]);
	return sum;
}

static unsigned long srcu_readers_unlock_idx(srcu_struct *sp, int idx)
{
	unsigned long sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu) sum += READ_ONCE(sdp_of(sp, cpu)->srcu_unlock_count[idx]);
	return sum;
}

static bool srcu_readers_active_idx_check(srcu_struct *sp, int idx)
{
	unsigned long unlocks = srcu_readers_unlock_idx(sp, idx);
	// Pairs with the readers' barriers: a reader whose unlock we counted
	// has its lock counted too.
	smp_mb();
	return srcu_readers_lock_idx(sp, idx) == unlocks;
}

static bool srcu_readers_active(srcu_struct *sp)
{
	unsigned long sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		srcu_data *sdp = sdp_of(sp, cpu);
		sum += READ_ONCE(sdp->srcu_lock_count[0]) + READ_ONCE(sdp->srcu_lock_count[1]);
		sum -= READ_ONCE(sdp->srcu_unlock_count[0]) + READ_ONCE(sdp->srcu_unlock_count[1]);
	}
	return sum;
}

static bool srcu_exp_pending(srcu_struct *sp) { return ULONG_CMP_LT(READ_ONCE(sp->srcu_gp_seq), READ_ONCE(sp->srcu_gp_seq_needed_exp)); }
static unsigned long srcu_get_delay(srcu_struct *sp) { return srcu_exp_pending(sp) ? 0 : 1; }

static bool try_check_zero(srcu_struct *sp, int idx, int trycount)
{
	for (;;) {
		if (srcu_readers_active_idx_check(sp, idx))
			return true;
		if (--trycount + !srcu_get_delay(sp) <= 0)
			return false;
		udelay(5);
	}
}

static void srcu_flip(srcu_struct *sp)
{
	smp_mb();
	WRITE_ONCE(sp->srcu_idx, sp->srcu_idx + 1);
	smp_mb();
}

// ---------------------------------------------------------------------
// Grace periods.

static void srcu_gp_start(srcu_struct *sp)
{
	srcu_data *sdp = this_cpu_ptr(sp->sda);
	WARN_ON_ONCE(ULONG_CMP_GE(sp->srcu_gp_seq, sp->srcu_gp_seq_needed));
	spin_lock(&sdp->lock);
	rcu_segcblist_advance(&sdp->srcu_cblist, rcu_seq_current(&sp->srcu_gp_seq));
	rcu_segcblist_accelerate(&sdp->srcu_cblist, rcu_seq_snap(&sp->srcu_gp_seq));
	spin_unlock(&sdp->lock);
	smp_mb();
	rcu_seq_start(&sp->srcu_gp_seq);
	WARN_ON_ONCE(rcu_seq_state(sp->srcu_gp_seq) != SRCU_STATE_SCAN1);
}

static void srcu_schedule_cbs_sdp(srcu_data *sdp, unsigned long delay)
{
	cpus_read_lock();
	int cpu = cpu_online(static_cast<unsigned int>(sdp->cpu)) ? sdp->cpu : -1;
	srcu_queue_work(delay, rcu_gp_wq, &sdp->work, cpu);
	cpus_read_unlock();
}

static void srcu_schedule_cbs_snp(srcu_struct *sp, srcu_node *snp, unsigned long mask, unsigned long delay)
{
	for (int cpu = snp->grplo; cpu >= 0 && cpu <= snp->grphi; cpu++) {
		if (!(mask & (1ul << (cpu - snp->grplo))))
			continue;
		srcu_schedule_cbs_sdp(sdp_of(sp, static_cast<unsigned int>(cpu)), delay);
	}
}

static void srcu_gp_end(srcu_struct *sp)
{
	mutex_lock(&sp->srcu_cb_mutex);
	spin_lock_irq(&sp->lock);
	int idx = rcu_seq_state(sp->srcu_gp_seq);
	WARN_ON_ONCE(idx != SRCU_STATE_SCAN2);
	unsigned long cbdelay = srcu_get_delay(sp);
	sp->srcu_last_gp_end = ktime_get_mono_fast_ns();
	rcu_seq_end(&sp->srcu_gp_seq);
	unsigned long gpseq = rcu_seq_current(&sp->srcu_gp_seq);
	if (ULONG_CMP_LT(sp->srcu_gp_seq_needed_exp, gpseq))
		sp->srcu_gp_seq_needed_exp = gpseq;
	spin_unlock_irq(&sp->lock);
	mutex_unlock(&sp->srcu_gp_mutex);

	int slot = static_cast<int>(rcu_seq_ctr(gpseq) & 0x3);
	srcu_node *leaves = sp->level[sp->num_levels - 1];
	for (int i = 0; i < sp->num_nodes; i++) {
		srcu_node *snp = &sp->node[i];
		bool leaf = snp >= leaves;
		spin_lock_irq(&snp->lock);
		bool cbs = leaf && snp->srcu_have_cbs[slot] == gpseq;
		snp->srcu_have_cbs[slot] = gpseq | SRCU_STATE_SCAN1;
		if (ULONG_CMP_LT(snp->srcu_gp_seq_needed_exp, gpseq))
			snp->srcu_gp_seq_needed_exp = gpseq;
		unsigned long mask = snp->srcu_data_have_cbs[slot];
		snp->srcu_data_have_cbs[slot] = 0;
		spin_unlock_irq(&snp->lock);
		if (cbs)
			srcu_schedule_cbs_snp(sp, snp, mask, cbdelay);
		if (leaf && !(gpseq & counter_wrap_check)) {
			for (int cpu = snp->grplo; cpu >= 0 && cpu <= snp->grphi; cpu++) {
				srcu_data *sdp = sdp_of(sp, static_cast<unsigned int>(cpu));
				spin_lock_irq(&sdp->lock);
				if (ULONG_CMP_GE(gpseq, sdp->srcu_gp_seq_needed + 100))
					sdp->srcu_gp_seq_needed = gpseq;
				if (ULONG_CMP_GE(gpseq, sdp->srcu_gp_seq_needed_exp + 100))
					sdp->srcu_gp_seq_needed_exp = gpseq;
				spin_unlock_irq(&sdp->lock);
			}
		}
	}
	mutex_unlock(&sp->srcu_cb_mutex);

	spin_lock_irq(&sp->lock);
	unsigned long gpseq2 = rcu_seq_current(&sp->srcu_gp_seq);
	if (!rcu_seq_state(gpseq2) && ULONG_CMP_LT(gpseq2, sp->srcu_gp_seq_needed)) {
		srcu_gp_start(sp);
		spin_unlock_irq(&sp->lock);
		srcu_reschedule(sp, 0);
	} else {
		spin_unlock_irq(&sp->lock);
	}
}

static void srcu_funnel_exp_start(srcu_struct *sp, srcu_node *snp, unsigned long s)
{
	for (; snp; snp = snp->srcu_parent) {
		if (rcu_seq_done(&sp->srcu_gp_seq, s) || ULONG_CMP_GE(READ_ONCE(snp->srcu_gp_seq_needed_exp), s))
			return;
		spin_lock_irq(&snp->lock);
		if (ULONG_CMP_GE(snp->srcu_gp_seq_needed_exp, s)) {
			spin_unlock_irq(&snp->lock);
			return;
		}
		WRITE_ONCE(snp->srcu_gp_seq_needed_exp, s);
		spin_unlock_irq(&snp->lock);
	}
	spin_lock_irq(&sp->lock);
	if (ULONG_CMP_LT(sp->srcu_gp_seq_needed_exp, s))
		sp->srcu_gp_seq_needed_exp = s;
	spin_unlock_irq(&sp->lock);
}

static void srcu_funnel_gp_start(srcu_struct *sp, srcu_data *sdp, unsigned long s, bool do_norm)
{
	int idx = static_cast<int>(rcu_seq_ctr(s) & 0x3);
	for (srcu_node *snp = sdp->mynode; snp; snp = snp->srcu_parent) {
		bool is_leaf = snp == sdp->mynode;
		if (rcu_seq_done(&sp->srcu_gp_seq, s) && !is_leaf)
			return;
		spin_lock_irq(&snp->lock);
		if (ULONG_CMP_GE(snp->srcu_have_cbs[idx], s)) {
			unsigned long snp_seq = snp->srcu_have_cbs[idx];
			if (is_leaf && snp_seq == s)
				snp->srcu_data_have_cbs[idx] |= sdp->grpmask;
			spin_unlock_irq(&snp->lock);
			if (is_leaf && snp_seq != s) {
				srcu_schedule_cbs_sdp(sdp, do_norm ? 1 : 0);
				return;
			}
			if (!do_norm)
				srcu_funnel_exp_start(sp, snp, s);
			return;
		}
		snp->srcu_have_cbs[idx] = s;
		if (is_leaf)
			snp->srcu_data_have_cbs[idx] |= sdp->grpmask;
		if (!do_norm && ULONG_CMP_LT(snp->srcu_gp_seq_needed_exp, s))
			snp->srcu_gp_seq_needed_exp = s;
		spin_unlock_irq(&snp->lock);
	}

	spin_lock_irq(&sp->lock);
	if (ULONG_CMP_LT(sp->srcu_gp_seq_needed, s))
		__atomic_store_n(&sp->srcu_gp_seq_needed, s, __ATOMIC_RELEASE);
	if (!do_norm && ULONG_CMP_LT(sp->srcu_gp_seq_needed_exp, s))
		sp->srcu_gp_seq_needed_exp = s;
	bool queue = false;
	if (!rcu_seq_done(&sp->srcu_gp_seq, s) && rcu_seq_state(sp->srcu_gp_seq) == SRCU_STATE_IDLE) {
		WARN_ON_ONCE(ULONG_CMP_GE(sp->srcu_gp_seq, sp->srcu_gp_seq_needed));
		srcu_gp_start(sp);
		queue = true;
	}
	spin_unlock_irq(&sp->lock);
	if (queue)
		srcu_queue_work(srcu_get_delay(sp), rcu_gp_wq, &sp->work);
}

static void srcu_advance_state(srcu_struct *sp)
{
	mutex_lock(&sp->srcu_gp_mutex);
	int idx = rcu_seq_state(__atomic_load_n(&sp->srcu_gp_seq, __ATOMIC_ACQUIRE));
	if (idx == SRCU_STATE_IDLE) {
		spin_lock_irq(&sp->lock);
		if (ULONG_CMP_GE(sp->srcu_gp_seq, sp->srcu_gp_seq_needed)) {
			WARN_ON_ONCE(rcu_seq_state(sp->srcu_gp_seq));
			spin_unlock_irq(&sp->lock);
			mutex_unlock(&sp->srcu_gp_mutex);
			return;
		}
		idx = rcu_seq_state(READ_ONCE(sp->srcu_gp_seq));
		if (idx == SRCU_STATE_IDLE)
			srcu_gp_start(sp);
		spin_unlock_irq(&sp->lock);
		if (idx != SRCU_STATE_IDLE) {
			mutex_unlock(&sp->srcu_gp_mutex);
			return;
		}
	}
	if (rcu_seq_state(READ_ONCE(sp->srcu_gp_seq)) == SRCU_STATE_SCAN1) {
		idx = 1 ^ static_cast<int>(sp->srcu_idx & 1);
		if (!try_check_zero(sp, idx, 1)) {
			mutex_unlock(&sp->srcu_gp_mutex);
			return;
		}
		srcu_flip(sp);
		rcu_seq_set_state(&sp->srcu_gp_seq, SRCU_STATE_SCAN2);
	}
	if (rcu_seq_state(READ_ONCE(sp->srcu_gp_seq)) == SRCU_STATE_SCAN2) {
		idx = 1 ^ static_cast<int>(sp->srcu_idx & 1);
		if (!try_check_zero(sp, idx, 2)) {
			mutex_unlock(&sp->srcu_gp_mutex);
			return;
		}
		srcu_gp_end(sp); // releases srcu_gp_mutex
	}
}

static void srcu_reschedule(srcu_struct *sp, unsigned long delay)
{
	bool pushgp = true;
	spin_lock_irq(&sp->lock);
	if (ULONG_CMP_GE(sp->srcu_gp_seq, sp->srcu_gp_seq_needed)) {
		if (!WARN_ON_ONCE(rcu_seq_state(sp->srcu_gp_seq)))
			pushgp = false;
	} else if (!rcu_seq_state(sp->srcu_gp_seq)) {
		srcu_gp_start(sp);
	}
	spin_unlock_irq(&sp->lock);
	if (pushgp)
		srcu_queue_work(delay, rcu_gp_wq, &sp->work);
}

static void process_srcu(work_struct *work)
{
	srcu_struct *sp = container_of(to_delayed_work(work), srcu_struct, work);
	srcu_advance_state(sp);
	srcu_reschedule(sp, srcu_get_delay(sp));
}

// ---------------------------------------------------------------------
// Callbacks.

static void srcu_invoke_callbacks(work_struct *work)
{
	srcu_data *sdp = container_of(to_delayed_work(work), srcu_data, work);
	srcu_struct *sp = sdp->sp;
	rcu_cblist ready_cbs;
	rcu_cblist_init(&ready_cbs);
	spin_lock_irq(&sdp->lock);
	rcu_segcblist_advance(&sdp->srcu_cblist, rcu_seq_current(&sp->srcu_gp_seq));
	if (sdp->srcu_cblist_invoking || !rcu_segcblist_ready_cbs(&sdp->srcu_cblist)) {
		spin_unlock_irq(&sdp->lock);
		return;
	}
	sdp->srcu_cblist_invoking = true;
	rcu_segcblist_extract_done_cbs(&sdp->srcu_cblist, &ready_cbs);
	spin_unlock_irq(&sdp->lock);

	for (rcu_head *rhp = rcu_cblist_dequeue(&ready_cbs); rhp; rhp = rcu_cblist_dequeue(&ready_cbs)) {
		local_bh_disable();
		rhp->func(rhp);
		local_bh_enable();
	}

	spin_lock_irq(&sdp->lock);
	rcu_segcblist_insert_count(&sdp->srcu_cblist, &ready_cbs);
	rcu_segcblist_accelerate(&sdp->srcu_cblist, rcu_seq_snap(&sp->srcu_gp_seq));
	sdp->srcu_cblist_invoking = false;
	bool more = rcu_segcblist_ready_cbs(&sdp->srcu_cblist);
	spin_unlock_irq(&sdp->lock);
	if (more)
		srcu_schedule_cbs_sdp(sdp, 0);
}

// Serialises queueing and the idle probe on one CPU.
static DEFINE_LOCAL_IRQ_LOCK(sp_llock);

static void __call_srcu(srcu_struct *sp, rcu_head *rhp, void (*func)(rcu_head *), bool do_norm)
{
	check_init_srcu_struct(sp);
	rhp->func = func;
	bool needgp = false, needexp = false;
	local_lock(sp_llock);
	srcu_data *sdp = this_cpu_ptr(sp->sda);
	spin_lock_irq(&sdp->lock);
	rcu_segcblist_enqueue(&sdp->srcu_cblist, rhp, false);
	rcu_segcblist_advance(&sdp->srcu_cblist, rcu_seq_current(&sp->srcu_gp_seq));
	unsigned long s = rcu_seq_snap(&sp->srcu_gp_seq);
	rcu_segcblist_accelerate(&sdp->srcu_cblist, s);
	if (ULONG_CMP_LT(sdp->srcu_gp_seq_needed, s)) {
		sdp->srcu_gp_seq_needed = s;
		needgp = true;
	}
	if (!do_norm && ULONG_CMP_LT(sdp->srcu_gp_seq_needed_exp, s)) {
		sdp->srcu_gp_seq_needed_exp = s;
		needexp = true;
	}
	spin_unlock_irq(&sdp->lock);
	local_unlock(sp_llock);
	if (needgp)
		srcu_funnel_gp_start(sp, sdp, s, do_norm);
	else if (needexp)
		srcu_funnel_exp_start(sp, sdp->mynode, s);
}

void call_srcu(srcu_struct *sp, rcu_head *rhp, void (*func)(rcu_head *)) { __call_srcu(sp, rhp, func, true); }

namespace {
struct rcu_synchronize {
	rcu_head head;
	struct completion completion;
};
} // namespace

static void wakeme_after_srcu(rcu_head *head)
{
	complete(&container_of(head, rcu_synchronize, head)->completion);
}

static void __synchronize_srcu(srcu_struct *sp, bool do_norm)
{
	if (system_state < SYSTEM_SCHEDULING)
		return;
	check_init_srcu_struct(sp);
	rcu_synchronize rcu;
	init_completion(&rcu.completion);
	__call_srcu(sp, &rcu.head, wakeme_after_srcu, do_norm);
	wait_for_completion(&rcu.completion);
	smp_mb();
}

void synchronize_srcu_expedited(srcu_struct *sp) { __synchronize_srcu(sp, false); }

static bool srcu_might_be_idle(srcu_struct *sp)
{
	check_init_srcu_struct(sp);
	local_lock(sp_llock);
	srcu_data *sdp = this_cpu_ptr(sp->sda);
	bool pending = rcu_segcblist_pend_cbs(&sdp->srcu_cblist);
	local_unlock(sp_llock);
	if (pending)
		return false;
	if (exp_holdoff == 0)
		return false;
	u64 t = ktime_get_mono_fast_ns();
	if (t >= sp->srcu_last_gp_end && t < sp->srcu_last_gp_end + exp_holdoff)
		return false;
	unsigned long curseq = rcu_seq_current(&sp->srcu_gp_seq);
	smp_mb();
	if (ULONG_CMP_LT(curseq, READ_ONCE(sp->srcu_gp_seq_needed)))
		return false;
	smp_mb();
	return curseq == rcu_seq_current(&sp->srcu_gp_seq);
}

void synchronize_srcu(srcu_struct *sp)
{
	if (srcu_might_be_idle(sp))
		synchronize_srcu_expedited(sp);
	else
		__synchronize_srcu(sp, true);
}

static void srcu_barrier_cb(rcu_head *rhp)
{
	srcu_data *sdp = container_of(rhp, srcu_data, srcu_barrier_head);
	srcu_struct *sp = sdp->sp;
	if (atomic_dec_and_test(&sp->srcu_barrier_cpu_cnt))
		complete(&sp->srcu_barrier_completion);
}

void srcu_barrier(srcu_struct *sp)
{
	unsigned long s = rcu_seq_snap(&sp->srcu_barrier_seq);
	check_init_srcu_struct(sp);
	mutex_lock(&sp->srcu_barrier_mutex);
	if (rcu_seq_done(&sp->srcu_barrier_seq, s)) {
		smp_mb();
		mutex_unlock(&sp->srcu_barrier_mutex);
		return;
	}
	rcu_seq_start(&sp->srcu_barrier_seq);
	init_completion(&sp->srcu_barrier_completion);
	atomic_set(&sp->srcu_barrier_cpu_cnt, 1);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		srcu_data *sdp = sdp_of(sp, cpu);
		spin_lock_irq(&sdp->lock);
		atomic_inc(&sp->srcu_barrier_cpu_cnt);
		sdp->srcu_barrier_head.func = srcu_barrier_cb;
		if (!rcu_segcblist_entrain(&sdp->srcu_cblist, &sdp->srcu_barrier_head, false))
			atomic_dec(&sp->srcu_barrier_cpu_cnt);
		spin_unlock_irq(&sdp->lock);
	}
	if (atomic_dec_and_test(&sp->srcu_barrier_cpu_cnt))
		complete(&sp->srcu_barrier_completion);
	wait_for_completion(&sp->srcu_barrier_completion);
	rcu_seq_end(&sp->srcu_barrier_seq);
	mutex_unlock(&sp->srcu_barrier_mutex);
}

unsigned long srcu_batches_completed(srcu_struct *sp) { return READ_ONCE(sp->srcu_idx); }

void srcutorture_get_gp_data(int test_type, srcu_struct *sp, int *flags, unsigned long *gp_seq)
{
	if (test_type != 4)
		return;
	*flags = 0;
	*gp_seq = rcu_seq_current(&sp->srcu_gp_seq);
}

void srcu_torture_stats_print(srcu_struct *sp, const char *tt, const char *tf)
{
	int idx = static_cast<int>(sp->srcu_idx & 1);
	long s0 = 0, s1 = 0;
	pr_alert("rcu: %s%s Tree SRCU g%ld per-CPU(idx=%d):", tt, tf, rcu_seq_current(&sp->srcu_gp_seq), idx);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		srcu_data *sdp = sdp_of(sp, cpu);
		long l0 = static_cast<long>(READ_ONCE(sdp->srcu_lock_count[!idx]) - READ_ONCE(sdp->srcu_unlock_count[!idx]));
		long l1 = static_cast<long>(READ_ONCE(sdp->srcu_lock_count[idx]) - READ_ONCE(sdp->srcu_unlock_count[idx]));
		pr_cont(" %d(%ld,%ld %1p)", cpu, l0, l1, rcu_segcblist_first_cb(&sdp->srcu_cblist));
		s0 += l0;
		s1 += l1;
	}
	pr_cont(" T(%ld,%ld)\n", s0, s1);
}

void _cleanup_srcu_struct(srcu_struct *sp, bool quiesced)
{
	if (WARN_ON(srcu_exp_pending(sp)))
		return;
	if (WARN_ON(srcu_readers_active(sp)))
		return;
	if (quiesced) {
		if (WARN_ON(delayed_work_pending(&sp->work)))
			return;
	} else {
		flush_delayed_work(&sp->work);
	}
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (quiesced) {
			if (WARN_ON(delayed_work_pending(&sdp_of(sp, cpu)->work)))
				return;
		} else {
			flush_delayed_work(&sdp_of(sp, cpu)->work);
		}
	}
	if (WARN_ON(rcu_seq_state(READ_ONCE(sp->srcu_gp_seq)) != SRCU_STATE_IDLE) || WARN_ON(srcu_readers_active(sp))) {
		pr_info("rcu: %s: Active srcu_struct %p state: %d\n", __func__, static_cast<void *>(sp),
			rcu_seq_state(READ_ONCE(sp->srcu_gp_seq)));
		return;
	}
	free_percpu(sp->sda);
	sp->sda = nullptr;
}

static int __init srcu_bootup_announce(void)
{
	pr_info("rcu: Hierarchical SRCU implementation.\n");
	if (exp_holdoff != 25000)
		pr_info("rcu: \tNon-default auto-expedite holdoff of %lu ns.\n", exp_holdoff);
	return 0;
}
early_initcall(srcu_bootup_announce);

