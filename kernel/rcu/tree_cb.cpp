// Callbacks: queuing on the calling CPU, the per-CPU "rcuc" threads that
// report quiescent states and invoke ready callbacks, CPU hot-plug, and
// barriers.
#include <asm/processor.h>
#include <korva/bug.h>
#include <korva/cpu.h>
#include <korva/cpumask.h>
#include <korva/init.h>
#include <korva/interrupt.h>
#include <korva/jiffies.h>
#include <korva/kthread.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/sched_attr.h>
#include <korva/slab.h>
#include <korva/smp.h>
#include <korva/smp_call.h>
#include <korva/smpboot.h>

#include "tree.h"

DEFINE_PER_CPU(task_struct *, rcu_cpu_kthread_task);
DEFINE_PER_CPU(unsigned int, rcu_cpu_kthread_status);
DEFINE_PER_CPU(char, rcu_cpu_has_work);
DEFINE_PER_CPU(unsigned int, rcu_cpu_kthread_loops);
static DEFINE_PER_CPU(int, rcu_cpu_started);

constexpr unsigned int RCU_KTHREAD_STOPPED = 0;
constexpr unsigned int RCU_KTHREAD_RUNNING = 1;
constexpr unsigned int RCU_KTHREAD_WAITING = 2;
constexpr unsigned int RCU_KTHREAD_OFFCPU = 3;
constexpr unsigned int RCU_KTHREAD_YIELDING = 4;

// ---------------------------------------------------------------------
// Queuing.

static void rcu_wake_cond(task_struct *t, unsigned int status)
{
	if (status != RCU_KTHREAD_YIELDING || is_idle_task(current))
		wake_up_process(t);
}

void invoke_rcu_core(void)
{
	if (!cpu_online(static_cast<unsigned int>(smp_processor_id())))
		return;
	unsigned long flags;
	local_irq_save(flags);
	this_cpu_write(rcu_cpu_has_work, 1);
	task_struct *t = this_cpu_read(rcu_cpu_kthread_task);
	if (t && current != t)
		rcu_wake_cond(t, this_cpu_read(rcu_cpu_kthread_status));
	local_irq_restore(flags);
}

static void __call_rcu_core(rcu_state *rsp, rcu_data *rdp, rcu_head *head, unsigned long flags)
{
	if (!rcu_is_watching())
		invoke_rcu_core();
	if (irqs_disabled_flags(flags) || !cpu_online(static_cast<unsigned int>(smp_processor_id())))
		return;
	if (unlikely(rcu_segcblist_n_cbs(&rdp->cblist) > rdp->qlen_last_fqs_check + rcu_qhimark())) {
		note_gp_changes(rsp, rdp);
		if (!rcu_gp_in_progress(rsp)) {
			rcu_accelerate_cbs_unlocked(rsp, rdp->mynode, rdp);
		} else {
			rdp->blimit = LONG_MAX;
			if (rsp->n_force_qs == rdp->n_force_qs_snap && rcu_segcblist_first_pend_cb(&rdp->cblist) != head)
				force_quiescent_state(rsp);
			rdp->n_force_qs_snap = rsp->n_force_qs;
			rdp->qlen_last_fqs_check = rcu_segcblist_n_cbs(&rdp->cblist);
		}
	}
}

void __call_rcu(rcu_head *head, rcu_callback_t func, rcu_state *rsp, int cpu, bool lazy)
{
	WARN_ON_ONCE(reinterpret_cast<unsigned long>(head) & (sizeof(void *) - 1));
	head->func = func;
	head->next = nullptr;
	unsigned long flags;
	local_irq_save(flags);
	rcu_data *rdp = this_cpu_ptr(rsp->rda);

	if (unlikely(!rcu_segcblist_is_enabled(&rdp->cblist)) || cpu != -1) {
		if (cpu != -1)
			rdp = per_cpu_ptr(rsp->rda, static_cast<unsigned int>(cpu));
		if (likely(rdp->mynode)) {
			// A callback for a CPU that does not offload is dropped.
			WARN_ON_ONCE(!__call_rcu_nocb(rdp, head, lazy, flags));
			local_irq_restore(flags);
			return;
		}
		BUG_ON(cpu != -1);
		WARN_ON_ONCE(!rcu_is_watching());
		if (rcu_segcblist_empty(&rdp->cblist))
			rcu_segcblist_init(&rdp->cblist);
	}
	rcu_segcblist_enqueue(&rdp->cblist, head, lazy);
	if (rdp->mynode)
		__call_rcu_core(rsp, rdp, head, flags);
	local_irq_restore(flags);
}

void call_rcu(rcu_head *head, rcu_callback_t func) { __call_rcu(head, func, &rcu_preempt_state, -1, false); }
void call_rcu_sched(rcu_head *head, rcu_callback_t func) { __call_rcu(head, func, &rcu_sched_state, -1, false); }
void kfree_call_rcu(rcu_head *head, rcu_callback_t func) { __call_rcu(head, func, &rcu_preempt_state, -1, true); }

int rcu_needs_cpu(u64, u64 *nextevt)
{
	*nextevt = ~0ull >> 1;
	for_each_rcu_flavor(rsp)
		if (rcu_segcblist_n_cbs(&this_cpu_ptr(rsp->rda)->cblist))
			return 1;
	return 0;
}

// ---------------------------------------------------------------------
// Per-CPU processing.

static bool __rcu_pending(rcu_state *rsp, rcu_data *rdp)
{
	rcu_node *rnp = rdp->mynode;
	check_cpu_stall(rsp, rdp);
	if (rdp->core_needs_qs && !rdp->cpu_no_qs.b.norm)
		return true;
	if (rcu_segcblist_ready_cbs(&rdp->cblist))
		return true;
	if (!rcu_gp_in_progress(rsp) && rcu_segcblist_is_enabled(&rdp->cblist) &&
	    !rcu_segcblist_restempty(&rdp->cblist, RCU_NEXT_READY_TAIL))
		return true;
	if (rcu_seq_current(&rnp->gp_seq) != rdp->gp_seq || unlikely(READ_ONCE(rdp->gpwrap)))
		return true;
	if (rcu_nocb_need_deferred_wakeup(rdp))
		return true;
	return false;
}

int rcu_pending(void)
{
	int pending = 0;
	for_each_rcu_flavor(rsp)
		if (__rcu_pending(rsp, this_cpu_ptr(rsp->rda)))
			pending = 1;
	return pending;
}

static void rcu_report_qs_rdp(int cpu, rcu_state *rsp, rcu_data *rdp)
{
	(void)cpu;
	unsigned long flags;
	rcu_node *rnp = rdp->mynode;
	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	if (rdp->cpu_no_qs.b.norm || rdp->gp_seq != rnp->gp_seq || rdp->gpwrap) {
		rdp->cpu_no_qs.b.norm = true;
		rdp->rcu_qs_ctr_snap = this_cpu_ptr(&rcu_cpu_dynticks)->rcu_qs_ctr;
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		return;
	}
	unsigned long mask = rdp->grpmask;
	if ((rnp->qsmask & mask) == 0) {
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		return;
	}
	rdp->core_needs_qs = false;
	bool needwake = rcu_accelerate_cbs(rsp, rnp, rdp);
	rcu_report_qs_rnp(mask, rsp, rnp, rnp->gp_seq, flags);
	if (needwake)
		rcu_gp_kthread_wake(rsp);
}

static void rcu_check_quiescent_state(rcu_state *rsp, rcu_data *rdp)
{
	note_gp_changes(rsp, rdp);
	if (!rdp->core_needs_qs)
		return;
	if (rdp->cpu_no_qs.b.norm)
		return;
	rcu_report_qs_rdp(rdp->cpu, rsp, rdp);
}

static void rcu_do_batch(rcu_state *rsp, rcu_data *rdp)
{
	if (!rcu_segcblist_ready_cbs(&rdp->cblist))
		return;
	unsigned long flags;
	local_irq_save(flags);
	WARN_ON_ONCE(!cpu_online(static_cast<unsigned int>(smp_processor_id())));
	long bl = rdp->blimit;
	rcu_cblist rcl;
	rcu_cblist_init(&rcl);
	rcu_segcblist_extract_done_cbs(&rdp->cblist, &rcl);
	local_irq_restore(flags);

	task_struct *rcuc = this_cpu_read(rcu_cpu_kthread_task);
	for (rcu_head *rhp = rcu_cblist_dequeue(&rcl); rhp; rhp = rcu_cblist_dequeue(&rcl)) {
		unsigned long offset = reinterpret_cast<unsigned long>(rhp->func);
		if (__is_kfree_rcu_offset(offset)) {
			kfree(reinterpret_cast<char *>(rhp) - offset);
			rcl.len_lazy--;
		} else {
			rhp->func(rhp);
		}
		if (-rcl.len >= bl && (need_resched() || (!is_idle_task(current) && current != rcuc)))
			break;
	}

	local_irq_save(flags);
	rcu_segcblist_insert_done_cbs(&rdp->cblist, &rcl);
	smp_mb();
	rcu_segcblist_insert_count(&rdp->cblist, &rcl);
	long count = rcu_segcblist_n_cbs(&rdp->cblist);
	if (rdp->blimit == LONG_MAX && count <= rcu_qlowmark())
		rdp->blimit = blimit;
	if (count == 0 && rdp->qlen_last_fqs_check != 0) {
		rdp->qlen_last_fqs_check = 0;
		rdp->n_force_qs_snap = rsp->n_force_qs;
	} else if (count < rdp->qlen_last_fqs_check - rcu_qhimark()) {
		rdp->qlen_last_fqs_check = count;
	}
	WARN_ON_ONCE(rcu_segcblist_empty(&rdp->cblist) != (count == 0));
	local_irq_restore(flags);
	if (rcu_segcblist_ready_cbs(&rdp->cblist))
		invoke_rcu_core();
}

static void __rcu_process_callbacks(rcu_state *rsp)
{
	rcu_data *rdp = raw_cpu_ptr(rsp->rda);
	WARN_ON_ONCE(!rdp->beenonline);
	rcu_check_quiescent_state(rsp, rdp);
	if (!rcu_gp_in_progress(rsp) && rcu_segcblist_is_enabled(&rdp->cblist)) {
		unsigned long flags;
		local_irq_save(flags);
		if (!rcu_segcblist_restempty(&rdp->cblist, RCU_NEXT_READY_TAIL))
			rcu_accelerate_cbs_unlocked(rsp, rdp->mynode, rdp);
		local_irq_restore(flags);
	}
	if (rcu_segcblist_ready_cbs(&rdp->cblist) && likely(READ_ONCE(rcu_scheduler_fully_active)))
		rcu_do_batch(rsp, rdp);
	do_nocb_deferred_wakeup(rdp);
}

static void rcu_process_callbacks(void)
{
	if (!cpu_online(static_cast<unsigned int>(smp_processor_id())))
		return;
	for_each_rcu_flavor(rsp)
		__rcu_process_callbacks(rsp);
}

static void rcu_cpu_kthread_setup(unsigned int)
{
	sched_param sp = {};
	sp.sched_priority = kthread_prio;
	sched_setscheduler_nocheck(current, SCHED_FIFO, &sp);
}

static void rcu_cpu_kthread_park(unsigned int cpu) { per_cpu(rcu_cpu_kthread_status, cpu) = RCU_KTHREAD_OFFCPU; }

static int rcu_cpu_kthread_should_run(unsigned int) { return this_cpu_read(rcu_cpu_has_work); }

static void rcu_cpu_kthread(unsigned int)
{
	for (int spincnt = 0; spincnt < 10; spincnt++) {
		trace_rcu_utilization("Start CPU kthread@rcu_wait");
		local_bh_disable();
		this_cpu_write(rcu_cpu_kthread_status, RCU_KTHREAD_RUNNING);
		this_cpu_write(rcu_cpu_kthread_loops, this_cpu_read(rcu_cpu_kthread_loops) + 1);
		local_irq_disable();
		char work = this_cpu_read(rcu_cpu_has_work);
		this_cpu_write(rcu_cpu_has_work, 0);
		local_irq_enable();
		if (work)
			rcu_process_callbacks();
		local_bh_enable();
		if (this_cpu_read(rcu_cpu_has_work) == 0) {
			trace_rcu_utilization("End CPU kthread@rcu_wait");
			this_cpu_write(rcu_cpu_kthread_status, RCU_KTHREAD_WAITING);
			return;
		}
	}
	this_cpu_write(rcu_cpu_kthread_status, RCU_KTHREAD_YIELDING);
	trace_rcu_utilization("Start CPU kthread@rcu_yield");
	set_current_state(TASK_INTERRUPTIBLE);
	schedule_timeout(2);
	trace_rcu_utilization("End CPU kthread@rcu_yield");
	this_cpu_write(rcu_cpu_kthread_status, RCU_KTHREAD_WAITING);
}

static smp_hotplug_thread rcu_cpu_thread_spec = {
	.store = &rcu_cpu_kthread_task,
	.list = {},
	.thread_should_run = rcu_cpu_kthread_should_run,
	.thread_fn = rcu_cpu_kthread,
	.create = nullptr,
	.setup = rcu_cpu_kthread_setup,
	.cleanup = nullptr,
	.park = rcu_cpu_kthread_park,
	.unpark = nullptr,
	.selfparking = false,
	.thread_comm = "rcuc/%u",
};

static int __init rcu_spawn_core_kthreads(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		per_cpu(rcu_cpu_has_work, cpu) = 0;
	BUG_ON(smpboot_register_percpu_thread(&rcu_cpu_thread_spec));
	return 0;
}
early_initcall(rcu_spawn_core_kthreads);

// ---------------------------------------------------------------------
// CPU hot-plug.

static void rcu_init_percpu_data(int cpu, rcu_state *rsp)
{
	unsigned long flags;
	rcu_data *rdp = per_cpu_ptr(rsp->rda, static_cast<unsigned int>(cpu));
	rcu_node *rnp = rcu_get_root(rsp);

	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	rdp->qlen_last_fqs_check = 0;
	rdp->n_force_qs_snap = rsp->n_force_qs;
	rdp->blimit = blimit;
	rcu_nocb_prepare_cblist(rdp);
	rdp->dynticks->dynticks_nesting = 1;
	raw_spin_unlock_rcu_node(rnp);

	rnp = rdp->mynode;
	raw_spin_lock_rcu_node(rnp);
	rdp->beenonline = true;
	rdp->gp_seq = rnp->gp_seq;
	rdp->gp_seq_needed = rnp->gp_seq;
	rdp->cpu_no_qs.b.norm = true;
	rdp->rcu_qs_ctr_snap = per_cpu(rcu_cpu_dynticks, static_cast<unsigned int>(cpu)).rcu_qs_ctr;
	rdp->core_needs_qs = false;
	rdp->rcu_iw_pending = false;
	rdp->rcu_iw_gp_seq = rnp->gp_seq - 1;
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
}

int rcutree_prepare_cpu(unsigned int cpu)
{
	for_each_rcu_flavor(rsp)
		rcu_init_percpu_data(static_cast<int>(cpu), rsp);
	if (rcu_scheduler_fully_active) {
		rcu_spawn_one_boost_kthread(&rcu_preempt_state, per_cpu(rcu_preempt_data, cpu).mynode);
		rcu_spawn_all_nocb_kthreads(static_cast<int>(cpu));
	}
	return 0;
}

void rcu_cpu_starting(unsigned int cpu)
{
	if (per_cpu(rcu_cpu_started, cpu))
		return;
	per_cpu(rcu_cpu_started, cpu) = 1;
	for_each_rcu_flavor(rsp) {
		rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
		rcu_node *rnp = rdp->mynode;
		unsigned long mask = rdp->grpmask;
		unsigned long flags;
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		rnp->qsmaskinitnext |= mask;
		unsigned long oldmask = rnp->expmaskinitnext;
		rnp->expmaskinitnext |= mask;
		oldmask ^= rnp->expmaskinitnext;
		int nbits = oldmask ? 1 : 0;
		smp_store_release(&rsp->ncpus, rsp->ncpus + nbits);
		rcu_gpnum_ovf(rnp, rdp);
		rdp->rcu_onl_gp_seq = READ_ONCE(rsp->gp_seq);
		rdp->rcu_onl_gp_flags = READ_ONCE(rsp->gp_flags);
		if (rnp->qsmask & mask)
			rcu_report_qs_rnp(mask, rsp, rnp, rnp->gp_seq, flags);
		else
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
	smp_mb();
}

int rcutree_online_cpu(unsigned int cpu)
{
	for_each_rcu_flavor(rsp) {
		rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
		rcu_node *rnp = rdp->mynode;
		unsigned long flags;
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		rnp->ffmask |= rdp->grpmask;
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
	if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE)
		return 0;
	rcu_data *rdp = per_cpu_ptr(&rcu_sched_data, cpu);
	if (READ_ONCE(rdp->mynode->expmask) & rdp->grpmask)
		WARN_ON_ONCE(smp_call_function_single(static_cast<int>(cpu), sync_sched_exp_handler, &rcu_sched_state, 0));
	rcu_boost_kthread_setaffinity(per_cpu(rcu_preempt_data, cpu).mynode, -1);
	return 0;
}

int rcutree_offline_cpu(unsigned int cpu)
{
	for_each_rcu_flavor(rsp) {
		rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
		rcu_node *rnp = rdp->mynode;
		unsigned long flags;
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		rnp->ffmask &= ~rdp->grpmask;
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
	rcu_boost_kthread_setaffinity(per_cpu(rcu_preempt_data, cpu).mynode, static_cast<int>(cpu));
	return 0;
}

int rcutree_dying_cpu(unsigned int)
{
	for_each_rcu_flavor(rsp)
		(void)rsp;
	return 0;
}

static void rcu_cleanup_dying_idle_cpu(int cpu, rcu_state *rsp)
{
	rcu_data *rdp = per_cpu_ptr(rsp->rda, static_cast<unsigned int>(cpu));
	rcu_node *rnp = rdp->mynode;
	unsigned long mask = rdp->grpmask;
	unsigned long flags, outer;
	// The idle task of this dying CPU may not sleep: the lock spins.
	local_irq_save(outer);
	raw_spin_lock(&rsp->ofl_lock);
	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	rdp->rcu_ofl_gp_seq = READ_ONCE(rsp->gp_seq);
	rdp->rcu_ofl_gp_flags = READ_ONCE(rsp->gp_flags);
	if (rnp->qsmask & mask) {
		rcu_report_qs_rnp(mask, rsp, rnp, rnp->gp_seq, flags);
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
	}
	rnp->qsmaskinitnext &= ~mask;
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	raw_spin_unlock(&rsp->ofl_lock);
	local_irq_restore(outer);
}

void rcu_report_dead(unsigned int cpu)
{
	preempt_disable();
	rcu_data *rdp = this_cpu_ptr(&rcu_sched_data);
	if (rdp->cpu_no_qs.b.exp) {
		rdp->cpu_no_qs.b.exp = false;
		rcu_report_exp_rdp(&rcu_sched_state, rdp, true);
	}
	preempt_enable();
	for_each_rcu_flavor(rsp)
		rcu_cleanup_dying_idle_cpu(static_cast<int>(cpu), rsp);
	per_cpu(rcu_cpu_started, cpu) = 0;
}

int rcutree_dead_cpu(unsigned int cpu)
{
	rcu_boost_kthread_setaffinity(per_cpu(rcu_preempt_data, cpu).mynode, -1);
	for_each_rcu_flavor(rsp)
		do_nocb_deferred_wakeup(per_cpu_ptr(rsp->rda, cpu));
	return 0;
}

static void rcu_migrate_callbacks(int cpu, rcu_state *rsp)
{
	rcu_data *rdp = per_cpu_ptr(rsp->rda, static_cast<unsigned int>(cpu));
	if (rcu_is_nocb_cpu(cpu) || rcu_segcblist_empty(&rdp->cblist))
		return;
	unsigned long flags;
	local_irq_save(flags);
	rcu_data *my_rdp = this_cpu_ptr(rsp->rda);
	if (rcu_nocb_adopt_orphan_cbs(my_rdp, rdp, flags)) {
		local_irq_restore(flags);
		return;
	}
	rcu_node *rnp_root = rcu_get_root(rsp);
	raw_spin_lock_rcu_node(rnp_root);
	bool needwake = rcu_advance_cbs(rsp, rnp_root, rdp) || rcu_advance_cbs(rsp, rnp_root, my_rdp);
	rcu_segcblist_merge(&my_rdp->cblist, &rdp->cblist);
	WARN_ON_ONCE(rcu_segcblist_empty(&my_rdp->cblist) != !rcu_segcblist_n_cbs(&my_rdp->cblist));
	raw_spin_unlock_irqrestore_rcu_node(rnp_root, flags);
	if (needwake)
		rcu_gp_kthread_wake(rsp);
	WARN_ONCE(rcu_segcblist_n_cbs(&rdp->cblist) != 0 || !rcu_segcblist_empty(&rdp->cblist),
		  "rcu_cleanup_dead_cpu: Callbacks on offline CPU %d: qlen=%lu, 1stCB=%p\n", cpu,
		  rcu_segcblist_n_cbs(&rdp->cblist), rcu_segcblist_first_cb(&rdp->cblist));
}

void rcutree_migrate_callbacks(int cpu)
{
	for_each_rcu_flavor(rsp)
		rcu_migrate_callbacks(cpu, rsp);
}

// ---------------------------------------------------------------------
// Barriers.

static void rcu_barrier_callback(rcu_head *rhp)
{
	rcu_data *rdp = container_of(rhp, rcu_data, barrier_head);
	rcu_state *rsp = rdp->rsp;
	if (atomic_dec_and_test(&rsp->barrier_cpu_count))
		complete(&rsp->barrier_completion);
}

static void rcu_barrier_func(void *type)
{
	rcu_state *rsp = static_cast<rcu_state *>(type);
	rcu_data *rdp = raw_cpu_ptr(rsp->rda);
	rdp->barrier_head.func = rcu_barrier_callback;
	atomic_inc(&rsp->barrier_cpu_count);
	if (!rcu_segcblist_entrain(&rdp->cblist, &rdp->barrier_head, false))
		atomic_dec(&rsp->barrier_cpu_count);
}

static void _rcu_barrier(rcu_state *rsp)
{
	unsigned long s = rcu_seq_snap(&rsp->barrier_sequence);
	mutex_lock(&rsp->barrier_mutex);
	if (rcu_seq_done(&rsp->barrier_sequence, s)) {
		smp_mb();
		mutex_unlock(&rsp->barrier_mutex);
		return;
	}
	rcu_seq_start(&rsp->barrier_sequence);
	init_completion(&rsp->barrier_completion);
	atomic_set(&rsp->barrier_cpu_count, 1);
	cpus_read_lock();
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (!cpu_online(cpu) && !rcu_is_nocb_cpu(static_cast<int>(cpu)))
			continue;
		rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
		if (rcu_is_nocb_cpu(static_cast<int>(cpu))) {
			if (rcu_nocb_q_count(rdp)) {
				atomic_inc(&rsp->barrier_cpu_count);
				__call_rcu(&rdp->barrier_head, rcu_barrier_callback, rsp, static_cast<int>(cpu), false);
			}
		} else if (rcu_segcblist_n_cbs(&rdp->cblist)) {
			smp_call_function_single(static_cast<int>(cpu), rcu_barrier_func, rsp, 1);
		}
	}
	cpus_read_unlock();
	if (atomic_dec_and_test(&rsp->barrier_cpu_count))
		complete(&rsp->barrier_completion);
	wait_for_completion(&rsp->barrier_completion);
	rcu_seq_end(&rsp->barrier_sequence);
	mutex_unlock(&rsp->barrier_mutex);
}

void rcu_barrier(void) { _rcu_barrier(&rcu_preempt_state); }
void rcu_barrier_sched(void) { _rcu_barrier(&rcu_sched_state); }
