// Task groups on the fair class: share limits, bandwidth settings and a
// quota-limited group's share of a processor.
#include <korva/completion.h>
#include <korva/ktest.h>
#include <korva/sched/signal.h>
#include <korva/timekeeping.h>
#include "../sched/fair_lb.h"
#include "../sched/sched.h"
#include "../sched/sched_group.h"

u64 task_sched_runtime(task_struct *p);

static task_group *new_group(task_group *parent)
{
	task_group *tg = sched_create_group(parent);
	if (IS_ERR(tg))
		return nullptr;
	sched_online_group(tg, parent);
	return tg;
}

static void drop_group(task_group *tg)
{
	sched_offline_group(tg);
	sched_free_group(tg);
}

KTEST(sched_group, shares_are_clamped_and_the_root_refuses)
{
	task_group *tg = new_group(&root_task_group);
	KASSERT_TRUE(tg);
	KEXPECT_EQ(tg->shares, NICE_0_LOAD);
	KEXPECT_EQ(sched_group_set_shares(tg, 1), 0);
	KEXPECT_EQ(tg->shares, 2048ul);
	KEXPECT_EQ(sched_group_set_shares(tg, 1ul << 40), 0);
	KEXPECT_EQ(tg->shares, 268435456ul);
	KEXPECT_EQ(sched_group_set_shares(tg, 5u << 10), 0);
	KEXPECT_EQ(tg->shares, 5ul << 10);
	KEXPECT_EQ(sched_group_set_shares(&root_task_group, 4096), -22);
	KEXPECT_EQ(root_task_group.shares, NICE_0_LOAD);
	drop_group(tg);
}

KTEST(sched_group, bad_bandwidth_settings_change_nothing)
{
	task_group *parent = new_group(&root_task_group);
	KASSERT_TRUE(parent);
	task_group *tg = new_group(parent);
	KASSERT_TRUE(tg);
	constexpr u64 MS = NSEC_PER_MSEC;
	// The parent allows half a processor.
	KASSERT_EQ(tg_set_cfs_bandwidth(parent, 100 * MS, 50 * MS), 0);
	struct {
		task_group *tg;
		u64 period, quota;
		int ret;
	} cases[] = {
		{&root_task_group, 100 * MS, 50 * MS, -22}, // the root has no limit
		{tg, MS - 1, RUNTIME_INF, -22},		    // period under 1 ms
		{tg, 1000 * MS + 1, RUNTIME_INF, -22},	    // period over 1 s
		{tg, 100 * MS, MS - 1, -22},		    // quota under 1 ms
		{tg, 100 * MS, 60 * MS, -22},		    // more than the parent
		{tg, 10 * MS, 6 * MS, -22},		    // the same ratio, shorter period
		{tg, MS, MS, -22},			    // a whole processor
		{tg, 100 * MS, 50 * MS, 0},		    // exactly the parent's ratio
		{tg, 1000 * MS, MS, 0},			    // both bounds
		{tg, 100 * MS, RUNTIME_INF, 0},		    // unlimited inherits the parent's
	};
	for (auto &c : cases) {
		u64 period = static_cast<u64>(c.tg->cfs_bandwidth.period), quota = c.tg->cfs_bandwidth.quota;
		int ret = tg_set_cfs_bandwidth(c.tg, c.period, c.quota);
		KEXPECT_EQ(ret, c.ret);
		if (ret) {
			KEXPECT_EQ(static_cast<u64>(c.tg->cfs_bandwidth.period), period);
			KEXPECT_EQ(c.tg->cfs_bandwidth.quota, quota);
		} else {
			KEXPECT_EQ(static_cast<u64>(c.tg->cfs_bandwidth.period), c.period);
			KEXPECT_EQ(c.tg->cfs_bandwidth.quota, c.quota);
		}
	}
	// The microsecond forms: a value whose nanoseconds overflow is refused.
	KEXPECT_EQ(tg_set_cfs_quota(tg, static_cast<long>(~0ull / 1000 + 1)), -22);
	KEXPECT_EQ(tg_set_cfs_period(tg, ~0ul / 1000 + 1), -22);
	KEXPECT_EQ(tg_get_cfs_quota(tg), -1l);
	KEXPECT_EQ(tg_set_cfs_quota(tg, 20000), 0);
	KEXPECT_EQ(tg_get_cfs_quota(tg), 20000l);
	KEXPECT_EQ(tg_get_cfs_period(tg), 100000l);
	KEXPECT_EQ(tg_set_cfs_quota(tg, -5), 0);
	KEXPECT_EQ(tg_get_cfs_quota(tg), -1l);
	KEXPECT_EQ(tg_set_cfs_bandwidth(parent, 100 * MS, RUNTIME_INF), 0);
	KEXPECT_FALSE(cfs_bandwidth_used());
	drop_group(tg);
	drop_group(parent);
}

struct group_hog {
	volatile int stop;
	volatile int started;
	completion done;
};

static int group_hog_fn(void *arg)
{
	auto *h = static_cast<group_hog *>(arg);
	h->started = 1;
	while (!h->stop)
		cpu_relax();
	complete(&h->done);
	return 0;
}

// Sleeps (in ticks) until the monotonic clock reaches `until`.
static void sleep_until_ns(u64 until)
{
	while (ktime_get_ns() < until)
		schedule_timeout_uninterruptible(1);
}

// Runs only under counted instructions (its own ctest entry): there the
// guest clock is not stretched by host stalls and the share is exact.
KTEST(sched_bandwidth, quota_half_of_a_cpu)
{
	constexpr u64 MS = NSEC_PER_MSEC;
	task_group *tg = new_group(&root_task_group);
	KASSERT_TRUE(tg);
	group_hog h = {};
	init_completion(&h.done);
	int pid = kernel_thread(group_hog_fn, &h, CLONE_FS | SIGCHLD);
	KASSERT_GT(pid, 0);
	task_struct *t = find_task_by_vpid(pid);
	KASSERT_TRUE(t);
	KEXPECT_EQ(set_cpus_allowed_ptr(t, cpumask_of(0)), 0);
	sched_move_task_to(t, tg);
	KEXPECT_EQ(t->se.parent, tg->se[0]);
	KEXPECT_EQ(t->se.depth, 1);
	KASSERT_EQ(tg_set_cfs_bandwidth(tg, 100 * MS, 50 * MS), 0);
	// Settle for two periods, then measure four.
	sleep_until_ns(ktime_get_ns() + 200 * MS);
	KEXPECT_EQ(h.started, 1);
	u64 t0 = ktime_get_ns(), r0 = task_sched_runtime(t);
	int throttled0 = tg->cfs_bandwidth.nr_throttled;
	sleep_until_ns(t0 + 400 * MS);
	u64 t1 = ktime_get_ns(), r1 = task_sched_runtime(t);
	int throttled = tg->cfs_bandwidth.nr_throttled - throttled0;
	u64 permille = (r1 - r0) * 1000 / (t1 - t0);
	ktest_printf("group limited to 50/100 ms: %llu permille over %llu ms, %d throttled periods\n",
		     static_cast<unsigned long long>(permille), static_cast<unsigned long long>((t1 - t0) / MS),
		     throttled);
	KEXPECT_GE(permille, 480ull);
	KEXPECT_LE(permille, 520ull);
	KEXPECT_GE(throttled, 3);
	KEXPECT_GT(tg->cfs_bandwidth.throttled_time, 0ull);

	// Lifting the limit lets it run again; then it leaves the group.
	KEXPECT_EQ(tg_set_cfs_bandwidth(tg, 100 * MS, RUNTIME_INF), 0);
	KEXPECT_FALSE(tg->cfs_rq[0]->throttled);
	sched_move_task_to(t, &root_task_group);
	KEXPECT_EQ(t->se.parent, static_cast<sched_entity *>(nullptr));
	h.stop = 1;
	wait_for_completion(&h.done);
	drop_group(tg);
}

KTEST(sched_group, idle_queue_keeps_one_ms_and_the_timer_stops)
{
	constexpr u64 MS = NSEC_PER_MSEC;
	task_group *tg = new_group(&root_task_group);
	KASSERT_TRUE(tg);
	KASSERT_EQ(tg_set_cfs_bandwidth(tg, 10 * MS, 5 * MS), 0);
	cfs_bandwidth *cfs_b = &tg->cfs_bandwidth;
	// An empty queue going idle returns what it holds above 1 ms.
	struct {
		s64 held;
		s64 kept;
	} cases[] = {{static_cast<s64>(MS), static_cast<s64>(MS)},
		     {static_cast<s64>(MS) / 2, static_cast<s64>(MS) / 2},
		     {3 * static_cast<s64>(MS), static_cast<s64>(MS)}};
	for (auto &c : cases) {
		unsigned long flags;
		local_irq_save(flags);
		rq *rq = this_rq();
		cfs_rq *q = tg->cfs_rq[cpu_of(rq)];
		raw_spin_lock(&rq->lock);
		raw_spin_lock(&cfs_b->lock);
		cfs_b->runtime = 0;
		raw_spin_unlock(&cfs_b->lock);
		q->runtime_remaining = c.held;
		return_cfs_rq_runtime(q);
		s64 kept = q->runtime_remaining;
		q->runtime_remaining = 0;
		// Read the pool before interrupts return: the 10 ms period
		// timer refills it as soon as it may run.
		raw_spin_lock(&cfs_b->lock);
		s64 pooled = static_cast<s64>(cfs_b->runtime);
		raw_spin_unlock(&cfs_b->lock);
		raw_spin_unlock(&rq->lock);
		local_irq_restore(flags);
		KEXPECT_EQ(kept, c.kept);
		KEXPECT_EQ(pooled, c.held - c.kept);
	}
	// Nobody asks for runtime: one expiry marks the group idle, the next
	// stops the timer.
	sleep_until_ns(ktime_get_ns() + 50 * MS);
	KEXPECT_EQ(cfs_b->period_active, 0);
	KEXPECT_FALSE(hrtimer_active(&cfs_b->period_timer));
	KEXPECT_EQ(tg_set_cfs_bandwidth(tg, 100 * MS, RUNTIME_INF), 0);
	drop_group(tg);
}

// A group entity takes the change of load below it in one step: the
// runnable sum it arrives with (capped at always-runnable), or, when load
// left, what its queue still holds per unit of weight, never below its
// running sum; its parent queue moves by the same difference.
KTEST(sched_group, propagation_follows_the_arithmetic)
{
	constexpr long MAX = 47742;
	struct {
		u64 se_load_sum;
		unsigned long gq_util; // the entity takes it first: its running sum is gq_util * MAX >> 10
		long prop;
		u64 gq_load_sum; // weight-scaled, for the group queue's weight 1024
		u64 want_sum;
	} cases[] = {
		{1000, 30, 20000, 0, 21000},		      // load arrived
		{40000, 30, 20000, 0, MAX},		      // capped at always-runnable
		{30000, 30, -5000, 1024ull * 10000, 10000},  // load left: what the queue holds
		{30000, 300, -5000, 1024ull * 10000, 13986}, // never below the running sum
		{5000, 30, -100, 1024ull * 9000, 5000},	      // never above its own sum
	};
	for (auto &c : cases) {
		cfs_rq parent = {}, gq = {};
		sched_entity gse = {};
		gse.my_q = &gq;
		gse.cfs_rq = &parent;
		gse.load.weight = NICE_0_LOAD;
		gse.runnable_weight = NICE_0_LOAD;
		gse.on_rq = 1;
		gse.avg.load_sum = gse.avg.runnable_load_sum = c.se_load_sum;
		gse.avg.load_avg = gse.avg.runnable_load_avg = static_cast<unsigned long>(1024 * c.se_load_sum / MAX);
		gse.avg.util_avg = 100;
		gse.avg.util_sum = 100u * MAX;
		gq.load.weight = NICE_0_LOAD;
		gq.avg.load_sum = c.gq_load_sum;
		gq.avg.util_avg = c.gq_util;
		gq.propagate = 1;
		gq.prop_runnable_sum = c.prop;
		parent.avg.load_avg = parent.avg.runnable_load_avg = 5000;
		parent.avg.load_sum = parent.avg.runnable_load_sum = 5000ull * MAX;
		parent.avg.util_avg = 500;
		unsigned long old_avg = gse.avg.load_avg;

		KEXPECT_EQ(__propagate_entity_load_avg(&gse), 1);
		unsigned long want_avg = static_cast<unsigned long>(1024 * c.want_sum / MAX);
		KEXPECT_EQ(gse.avg.load_sum, c.want_sum);
		KEXPECT_EQ(gse.avg.runnable_load_sum, c.want_sum);
		KEXPECT_EQ(gse.avg.load_avg, want_avg);
		KEXPECT_EQ(gse.avg.runnable_load_avg, want_avg);
		KEXPECT_EQ(parent.avg.load_avg, 5000 + want_avg - old_avg);
		KEXPECT_EQ(parent.avg.runnable_load_avg, 5000 + want_avg - old_avg);
		KEXPECT_EQ(parent.avg.load_sum, 5000ull * MAX + 1024 * (c.want_sum - c.se_load_sum));
		// Utilisation is the group queue's.
		KEXPECT_EQ(gse.avg.util_avg, c.gq_util);
		KEXPECT_EQ(gse.avg.util_sum, static_cast<u32>(c.gq_util * MAX));
		KEXPECT_EQ(parent.avg.util_avg, 400 + c.gq_util);
		KEXPECT_EQ(parent.avg.util_sum, static_cast<u32>((400 + c.gq_util) * MAX));
		// The change goes on up; this level is done.
		KEXPECT_EQ(gq.propagate, 0l);
		KEXPECT_EQ(gq.prop_runnable_sum, 0l);
		KEXPECT_EQ(parent.propagate, 1l);
		KEXPECT_EQ(parent.prop_runnable_sum, c.prop);
	}
}

// A busy task moved into a new group: the group entity carries its load at
// once (not after it has slowly grown), and with the group's shares at the
// minimum the task's load as the balancer sees it is tiny.
KTEST(sched_group, joining_task_load_reaches_the_group_entity_at_once)
{
	task_group *tg = new_group(&root_task_group);
	KASSERT_TRUE(tg);
	group_hog h = {};
	init_completion(&h.done);
	int pid = kernel_thread(group_hog_fn, &h, CLONE_FS | SIGCHLD);
	KASSERT_GT(pid, 0);
	task_struct *t = find_task_by_vpid(pid);
	KASSERT_TRUE(t);
	KEXPECT_EQ(set_cpus_allowed_ptr(t, cpumask_of(0)), 0);
	// 200 ms always runnable: its load is close to its weight.
	sleep_until_ns(ktime_get_ns() + 200 * NSEC_PER_MSEC);
	KEXPECT_EQ(h.started, 1);

	sched_move_task_to(t, tg);
	rq_flags rf;
	rq *rq = task_rq_lock(t, &rf);
	unsigned long task_load = t->se.avg.load_avg;
	unsigned long group_load = tg->se[0]->avg.load_avg;
	u64 group_sum = tg->se[0]->avg.load_sum;
	task_rq_unlock(rq, t, &rf);
	ktest_printf("task load %lu, group entity load %lu (sum %llu)\n", task_load, group_load,
		     static_cast<unsigned long long>(group_sum));
	KEXPECT_GT(task_load, 800ul);
	KEXPECT_GE(group_load * 4, task_load * 3);

	KEXPECT_EQ(sched_group_set_shares(tg, scale_load(2)), 0);
	sleep_until_ns(ktime_get_ns() + 20 * NSEC_PER_MSEC);
	rq = task_rq_lock(t, &rf);
	task_load = t->se.avg.load_avg;
	unsigned long h_load = task_h_load(t);
	task_rq_unlock(rq, t, &rf);
	ktest_printf("with minimal shares: task load %lu, hierarchical %lu\n", task_load, h_load);
	KEXPECT_GT(task_load, 800ul);
	KEXPECT_LT(h_load, 64ul);

	sched_move_task_to(t, &root_task_group);
	h.stop = 1;
	wait_for_completion(&h.done);
	drop_group(tg);
}
