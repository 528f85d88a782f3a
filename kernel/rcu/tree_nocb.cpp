// No-callback CPUs: their RCU callbacks are handed to per-CPU, per-flavour
// "rcuo" threads that may run anywhere, keeping callback work off the
// CPUs chosen at boot (and off every full-tickless CPU). The threads form
// groups: a leader waits for grace periods for its whole group and passes
// ready callbacks to its followers, which only invoke them.
#include <korva/bitmap.h>
#include <korva/bug.h>
#include <korva/cpumask.h>
#include <korva/init.h>
#include <korva/interrupt.h>
#include <korva/jiffies.h>
#include <korva/kthread.h>
#include <korva/math.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/slab.h>
#include <korva/smp.h>
#include <korva/tick_nohz_full.h>

#include "tree.h"

cpumask rcu_nocb_mask;
bool rcu_nocb_poll;
static bool have_rcu_nocb_mask;
extern int rcu_nocb_leader_stride;

static int __init rcu_nocb_setup(char *str)
{
	have_rcu_nocb_mask = true;
	bitmap_parselist(str, rcu_nocb_mask.bits, NR_CPUS);
	return 1;
}
__setup("rcu_nocbs=", rcu_nocb_setup);

static int __init parse_rcu_nocb_poll(char *)
{
	rcu_nocb_poll = true;
	return 0;
}
early_param("rcu_nocb_poll", parse_rcu_nocb_poll);

bool rcu_is_nocb_cpu(int cpu)
{
	return cpumask_test_cpu(static_cast<unsigned int>(cpu), &rcu_nocb_mask);
}

long rcu_nocb_q_count(rcu_data *rdp) { return atomic_long_read(&rdp->nocb_q_count); }

// Sleeps exclusively on `q` until `cond` holds. Signals never reach these
// threads, so an interruptible sleep only ends by a wake-up.
template <typename Cond> static void nocb_swait(swait_queue_head *q, Cond cond)
{
	swait_queue w;
	w.task = nullptr;
	INIT_LIST_HEAD(&w.task_list);
	for (;;) {
		prepare_to_swait_exclusive(q, &w, TASK_INTERRUPTIBLE);
		if (cond())
			break;
		schedule();
	}
	finish_swait(q, &w);
}

// ---------------------------------------------------------------------
// Waking the leader, at once or deferred.

// Called with rdp's nocb_lock held (interrupts saved in `flags`); releases it.
static void __wake_nocb_leader(rcu_data *rdp, bool force, unsigned long flags)
{
	rcu_data *rdp_leader = rdp->nocb_leader;
	if (!READ_ONCE(rdp_leader->nocb_kthread)) {
		raw_spin_unlock_irqrestore(&rdp->nocb_lock, flags);
		return;
	}
	if (rdp_leader->nocb_leader_sleep || force) {
		WRITE_ONCE(rdp_leader->nocb_leader_sleep, false);
		del_timer(&rdp->nocb_timer);
		raw_spin_unlock_irqrestore(&rdp->nocb_lock, flags);
		smp_mb();
		swake_up_one(&rdp_leader->nocb_wq);
	} else {
		raw_spin_unlock_irqrestore(&rdp->nocb_lock, flags);
	}
}

static void wake_nocb_leader(rcu_data *rdp, bool force)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&rdp->nocb_lock, flags);
	__wake_nocb_leader(rdp, force, flags);
}

static void wake_nocb_leader_defer(rcu_data *rdp, int waketype)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&rdp->nocb_lock, flags);
	if (rdp->nocb_defer_wakeup == RCU_NOGP_WAKE_NOT)
		mod_timer(&rdp->nocb_timer, jiffies + 1);
	WRITE_ONCE(rdp->nocb_defer_wakeup, waketype);
	raw_spin_unlock_irqrestore(&rdp->nocb_lock, flags);
}

int rcu_nocb_need_deferred_wakeup(rcu_data *rdp) { return READ_ONCE(rdp->nocb_defer_wakeup); }

static void do_nocb_deferred_wakeup_common(rcu_data *rdp)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&rdp->nocb_lock, flags);
	if (!rcu_nocb_need_deferred_wakeup(rdp)) {
		raw_spin_unlock_irqrestore(&rdp->nocb_lock, flags);
		return;
	}
	int ndw = READ_ONCE(rdp->nocb_defer_wakeup);
	WRITE_ONCE(rdp->nocb_defer_wakeup, RCU_NOGP_WAKE_NOT);
	__wake_nocb_leader(rdp, ndw == RCU_NOGP_WAKE_FORCE, flags);
}

static void do_nocb_deferred_wakeup_timer(timer_list *t)
{
	do_nocb_deferred_wakeup_common(container_of(t, rcu_data, nocb_timer));
}

void do_nocb_deferred_wakeup(rcu_data *rdp)
{
	if (rcu_nocb_need_deferred_wakeup(rdp))
		do_nocb_deferred_wakeup_common(rdp);
}

// ---------------------------------------------------------------------
// Queuing.

static void __call_rcu_nocb_enqueue(rcu_data *rdp, rcu_head *rhp, rcu_head **rhtp, long rhcount, long rhcount_lazy,
				    unsigned long flags)
{
	atomic_long_add(rhcount, &rdp->nocb_q_count);
	rcu_head **old_rhpp = xchg(&rdp->nocb_tail, rhtp);
	WRITE_ONCE(*old_rhpp, rhp);
	atomic_long_add(rhcount_lazy, &rdp->nocb_q_count_lazy);
	smp_mb();

	task_struct *t = READ_ONCE(rdp->nocb_kthread);
	if (rcu_nocb_poll || !t)
		return;
	long len = atomic_long_read(&rdp->nocb_q_count);
	if (old_rhpp == &rdp->nocb_head) {
		if (!irqs_disabled_flags(flags))
			wake_nocb_leader(rdp, false);
		else
			wake_nocb_leader_defer(rdp, RCU_NOGP_WAKE);
		rdp->qlen_last_fqs_check = 0;
	} else if (len > rdp->qlen_last_fqs_check + rcu_qhimark()) {
		if (!irqs_disabled_flags(flags))
			wake_nocb_leader(rdp, true);
		else
			wake_nocb_leader_defer(rdp, RCU_NOGP_WAKE_FORCE);
		rdp->qlen_last_fqs_check = LONG_MAX / 2;
	}
}

bool __call_rcu_nocb(rcu_data *rdp, rcu_head *rhp, bool lazy, unsigned long flags)
{
	if (!rcu_is_nocb_cpu(rdp->cpu))
		return false;
	__call_rcu_nocb_enqueue(rdp, rhp, &rhp->next, 1, lazy ? 1 : 0, flags);
	return true;
}

// A dead CPU's callbacks adopted by a no-callback CPU go on its own
// no-callback list; the dead CPU's list stays disabled until prepared again.
bool rcu_nocb_adopt_orphan_cbs(rcu_data *my_rdp, rcu_data *rdp, unsigned long flags)
{
	if (!rcu_is_nocb_cpu(smp_processor_id()))
		return false;
	long ql = rcu_segcblist_n_cbs(&rdp->cblist);
	long qll = rcu_segcblist_n_lazy_cbs(&rdp->cblist);
	if (rdp->cblist.head)
		__call_rcu_nocb_enqueue(my_rdp, rdp->cblist.head, rdp->cblist.tails[RCU_NEXT_TAIL], ql, qll, flags);
	rcu_segcblist_init(&rdp->cblist);
	rcu_segcblist_disable(&rdp->cblist);
	return true;
}

// ---------------------------------------------------------------------
// The threads.

// Waits for the grace period that the callbacks just taken need.
static void rcu_nocb_wait_gp(rcu_data *rdp)
{
	rcu_state *rsp = rdp->rsp;
	rcu_node *rnp = rdp->mynode;
	unsigned long flags;
	local_irq_save(flags);
	unsigned long c = rcu_seq_snap(&rsp->gp_seq);
	if (!rdp->gpwrap && ULONG_CMP_GE(rdp->gp_seq_needed, c)) {
		local_irq_restore(flags);
	} else {
		raw_spin_lock_rcu_node(rnp);
		bool needwake = rcu_start_this_gp(rnp, rdp, c);
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		if (needwake)
			rcu_gp_kthread_wake(rsp);
	}
	nocb_swait(&rnp->nocb_gp_wq[rcu_seq_ctr(c) & 0x1], [&] { return rcu_seq_done(&rnp->gp_seq, c); });
	smp_mb();
}

static void nocb_leader_wait(rcu_data *my_rdp)
{
	for (;;) {
		if (!rcu_nocb_poll) {
			nocb_swait(&my_rdp->nocb_wq, [&] { return !READ_ONCE(my_rdp->nocb_leader_sleep); });
			unsigned long flags;
			raw_spin_lock_irqsave(&my_rdp->nocb_lock, flags);
			my_rdp->nocb_leader_sleep = true;
			WRITE_ONCE(my_rdp->nocb_defer_wakeup, RCU_NOGP_WAKE_NOT);
			del_timer(&my_rdp->nocb_timer);
			raw_spin_unlock_irqrestore(&my_rdp->nocb_lock, flags);
		}

		smp_mb();
		bool gotcbs = false;
		for (rcu_data *rdp = my_rdp; rdp; rdp = rdp->nocb_next_follower) {
			rdp->nocb_gp_head = READ_ONCE(rdp->nocb_head);
			if (!rdp->nocb_gp_head)
				continue;
			WRITE_ONCE(rdp->nocb_head, nullptr);
			rdp->nocb_gp_tail = xchg(&rdp->nocb_tail, &rdp->nocb_head);
			gotcbs = true;
		}
		if (!gotcbs) {
			WARN_ON(signal_pending(current));
			if (rcu_nocb_poll)
				schedule_timeout_interruptible(1);
			continue;
		}

		rcu_nocb_wait_gp(my_rdp);

		for (rcu_data *rdp = my_rdp; rdp; rdp = rdp->nocb_next_follower) {
			if (!rcu_nocb_poll && READ_ONCE(rdp->nocb_head) && READ_ONCE(my_rdp->nocb_leader_sleep)) {
				unsigned long flags;
				raw_spin_lock_irqsave(&my_rdp->nocb_lock, flags);
				my_rdp->nocb_leader_sleep = false;
				raw_spin_unlock_irqrestore(&my_rdp->nocb_lock, flags);
			}
			if (!rdp->nocb_gp_head)
				continue;
			unsigned long flags;
			raw_spin_lock_irqsave(&rdp->nocb_lock, flags);
			rcu_head **tail = rdp->nocb_follower_tail;
			rdp->nocb_follower_tail = rdp->nocb_gp_tail;
			*tail = rdp->nocb_gp_head;
			raw_spin_unlock_irqrestore(&rdp->nocb_lock, flags);
			rdp->nocb_gp_head = nullptr;
			if (rdp != my_rdp && tail == &rdp->nocb_follower_head)
				swake_up_one(&rdp->nocb_wq);
		}

		if (READ_ONCE(my_rdp->nocb_follower_head))
			return;
	}
}

static void nocb_follower_wait(rcu_data *rdp)
{
	for (;;) {
		nocb_swait(&rdp->nocb_wq, [&] { return READ_ONCE(rdp->nocb_follower_head) != nullptr; });
		if (smp_load_acquire(&rdp->nocb_follower_head))
			return;
		WARN_ON(signal_pending(current));
	}
}

static int rcu_nocb_kthread(void *arg)
{
	rcu_data *rdp = static_cast<rcu_data *>(arg);
	for (;;) {
		if (READ_ONCE(rdp->nocb_leader) == rdp)
			nocb_leader_wait(rdp);
		else
			nocb_follower_wait(rdp);

		unsigned long flags;
		raw_spin_lock_irqsave(&rdp->nocb_lock, flags);
		rcu_head *list = rdp->nocb_follower_head;
		rdp->nocb_follower_head = nullptr;
		rcu_head **tail = rdp->nocb_follower_tail;
		rdp->nocb_follower_tail = &rdp->nocb_follower_head;
		raw_spin_unlock_irqrestore(&rdp->nocb_lock, flags);
		BUG_ON(!list);

		long c = 0, cl = 0;
		while (list) {
			rcu_head *next = list->next;
			// An enqueuer has exchanged the tail but not yet linked
			// its callbacks behind the old one.
			while (!next && &list->next != tail) {
				schedule_timeout_interruptible(1);
				next = READ_ONCE(list->next);
			}
			local_bh_disable();
			unsigned long offset = reinterpret_cast<unsigned long>(list->func);
			if (__is_kfree_rcu_offset(offset)) {
				kfree(reinterpret_cast<char *>(list) - offset);
				cl++;
			} else {
				list->func(list);
			}
			local_bh_enable();
			c++;
			list = next;
		}
		current->rcu_tasks_holdout = 0;
		atomic_long_sub(c, &rdp->nocb_q_count);
		atomic_long_sub(cl, &rdp->nocb_q_count_lazy);
	}
	return 0;
}

// ---------------------------------------------------------------------
// Set-up.

void rcu_boot_init_nocb_percpu_data(rcu_data *rdp)
{
	rdp->nocb_head = nullptr;
	rdp->nocb_tail = &rdp->nocb_head;
	rdp->nocb_follower_head = nullptr;
	rdp->nocb_follower_tail = &rdp->nocb_follower_head;
	rdp->nocb_gp_head = nullptr;
	rdp->nocb_gp_tail = &rdp->nocb_gp_head;
	init_swait_queue_head(&rdp->nocb_wq);
	raw_spin_lock_init(&rdp->nocb_lock);
	timer_setup(&rdp->nocb_timer, do_nocb_deferred_wakeup_timer, 0);
	rdp->nocb_leader = rdp;
}

// A CPU being prepared with an empty list: a no-callback CPU's list is
// disabled, any other CPU's list is made ready for use.
void rcu_nocb_prepare_cblist(rcu_data *rdp)
{
	if (rcu_segcblist_n_cbs(&rdp->cblist) || !rcu_segcblist_empty(&rdp->cblist))
		return;
	rcu_segcblist_init(&rdp->cblist);
	if (rcu_is_nocb_cpu(rdp->cpu))
		rcu_segcblist_disable(&rdp->cblist);
}

static void rcu_organize_nocb_kthreads(rcu_state *rsp)
{
	if (rcu_nocb_leader_stride <= 0)
		rcu_nocb_leader_stride = static_cast<int>(int_sqrt(nr_cpu_ids));
	int ls = rcu_nocb_leader_stride;
	int nl = 0;
	rcu_data *rdp_leader = nullptr, *rdp_prev = nullptr;
	unsigned int cpu;
	for_each_cpu(cpu, &rcu_nocb_mask) {
		rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
		if (static_cast<int>(cpu) >= nl) {
			nl = DIV_ROUND_UP(static_cast<int>(cpu) + 1, ls) * ls;
			rdp->nocb_leader = rdp;
			rdp_leader = rdp;
		} else {
			rdp->nocb_leader = rdp_leader;
			rdp_prev->nocb_next_follower = rdp;
		}
		rdp_prev = rdp;
	}
}

void rcu_init_nohz(void)
{
	bool need_rcu_nocb_mask = have_rcu_nocb_mask;
	if (tick_nohz_full_running) {
		cpumask_or(&rcu_nocb_mask, &rcu_nocb_mask, &tick_nohz_full_mask);
		need_rcu_nocb_mask = true;
	}
	if (!need_rcu_nocb_mask)
		return;

	if (!bitmap_subset(rcu_nocb_mask.bits, cpu_possible_mask->bits, NR_CPUS)) {
		printk(KERN_INFO "rcu: \tNote: kernel parameter 'rcu_nocbs=', 'nohz_full', or 'isolcpus=' contains "
				 "nonexistent CPUs.\n");
		bitmap_and(rcu_nocb_mask.bits, cpu_possible_mask->bits, rcu_nocb_mask.bits, NR_CPUS);
	}
	if (cpumask_empty(&rcu_nocb_mask))
		printk(KERN_INFO "rcu: \tOffload RCU callbacks from CPUs: (none).\n");
	else
		printk(KERN_INFO "rcu: \tOffload RCU callbacks from CPUs: %*pbl.\n",
		       static_cast<int>(nr_cpu_ids), cpumask_bits(&rcu_nocb_mask));
	if (rcu_nocb_poll)
		printk(KERN_INFO "rcu: \tPoll for callbacks from no-CBs CPUs.\n");

	for_each_rcu_flavor(rsp) {
		unsigned int cpu;
		for_each_cpu(cpu, &rcu_nocb_mask) {
			rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
			unsigned long flags;
			local_irq_save(flags);
			if (rdp->cblist.head) {
				__call_rcu_nocb_enqueue(rdp, rdp->cblist.head, rdp->cblist.tails[RCU_NEXT_TAIL],
							rcu_segcblist_n_cbs(&rdp->cblist),
							rcu_segcblist_n_lazy_cbs(&rdp->cblist), flags);
			}
			rcu_segcblist_init(&rdp->cblist);
			rcu_segcblist_disable(&rdp->cblist);
			local_irq_restore(flags);
		}
		rcu_organize_nocb_kthreads(rsp);
	}
}

static void rcu_spawn_one_nocb_kthread(rcu_state *rsp, int cpu)
{
	rcu_data *rdp_spawn = per_cpu_ptr(rsp->rda, static_cast<unsigned int>(cpu));
	if (!rcu_is_nocb_cpu(cpu) || rdp_spawn->nocb_kthread)
		return;

	// CPUs came up out of order: the first of a group to get its thread
	// leads the group.
	rcu_data *rdp_old_leader = rdp_spawn->nocb_leader;
	if (rdp_old_leader != rdp_spawn && !READ_ONCE(rdp_old_leader->nocb_kthread)) {
		rcu_data *rdp_last = nullptr;
		rcu_data *rdp = rdp_old_leader;
		do {
			rdp->nocb_leader = rdp_spawn;
			if (rdp_last && rdp != rdp_spawn)
				rdp_last->nocb_next_follower = rdp;
			if (rdp == rdp_spawn) {
				rdp = rdp->nocb_next_follower;
			} else {
				rdp_last = rdp;
				rdp = rdp->nocb_next_follower;
				rdp_last->nocb_next_follower = nullptr;
			}
		} while (rdp);
		rdp_spawn->nocb_next_follower = rdp_old_leader;
	}

	task_struct *t = kthread_run(rcu_nocb_kthread, rdp_spawn, "rcuo%c/%d", rsp->abbr, cpu);
	BUG_ON(IS_ERR(t));
	WRITE_ONCE(rdp_spawn->nocb_kthread, t);
}

void rcu_spawn_all_nocb_kthreads(int cpu)
{
	if (!rcu_scheduler_fully_active)
		return;
	for_each_rcu_flavor(rsp)
		rcu_spawn_one_nocb_kthread(rsp, cpu);
}

void rcu_spawn_nocb_kthreads(void)
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		rcu_spawn_all_nocb_kthreads(static_cast<int>(cpu));
}
