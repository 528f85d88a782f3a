// RCU update side against real readers: grace periods wait for readers
// running on another CPU and for readers preempted inside their sections,
// callbacks run only afterwards and barriers wait for them, and a flood of
// callbacks lifts the batch limit until the queue drains.
#include "../../lib/tests/log_capture.h"
#include <asm/delay.h>
#include <asm/processor.h>
#include <korva/completion.h>
#include <korva/cpumask.h>
#include <korva/jiffies.h>
#include <korva/ktest.h>
#include <korva/kthread.h>
#include <korva/rcupdate.h>
#include <korva/sched.h>
#include <korva/slab.h>
#include <korva/smp.h>
#include <korva/string.h>
#include <korva/timer.h>

#include "../rcu/tree.h"

namespace {

volatile int reader_state; // 0 idle, 1 inside, 2 released by the test, 3 left
volatile bool reader_preempt;
volatile bool reader_sched; // preemption disabled instead of rcu_read_lock
unsigned long reader_hold;	// jiffies to stay inside unless released

void preempt_now(void)
{
	set_tsk_thread_flag(current, TIF_NEED_RESCHED);
	set_preempt_need_resched();
	preempt_disable();
	preempt_enable();
}

int reader_fn(void *)
{
	if (reader_sched)
		preempt_disable();
	else
		rcu_read_lock();
	if (reader_preempt)
		preempt_now();
	WRITE_ONCE(reader_state, 1);
	unsigned long end = jiffies + reader_hold;
	while (READ_ONCE(reader_state) != 2 && time_before(jiffies, end))
		cpu_relax();
	WRITE_ONCE(reader_state, 3);
	if (reader_sched)
		preempt_enable();
	else
		rcu_read_unlock();
	return 0;
}

void start_reader(int cpu, bool preempt, bool sched, unsigned long hold)
{
	reader_state = 0;
	reader_preempt = preempt;
	reader_sched = sched;
	reader_hold = hold;
	task_struct *t = kthread_create(reader_fn, nullptr, "rcu_test_reader");
	kthread_bind(t, static_cast<unsigned int>(cpu));
	wake_up_process(t);
	while (READ_ONCE(reader_state) == 0)
		schedule_timeout_uninterruptible(1);
}

void wait_reader_gone(void)
{
	while (READ_ONCE(reader_state) != 3)
		schedule_timeout_uninterruptible(1);
	schedule_timeout_uninterruptible(2);
}

int other_cpu(void)
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if (static_cast<int>(cpu) != smp_processor_id())
			return static_cast<int>(cpu);
	return smp_processor_id();
}

int cbs_run;
void count_cb(rcu_head *) { cbs_run++; }

} // namespace

KTEST(rcu, synchronize_waits_for_reader)
{
	// Held for 100 ms on another CPU (or, alone, preempted on this one).
	start_reader(other_cpu(), num_online_cpus() == 1, false, HZ / 10);
	synchronize_rcu();
	KEXPECT_EQ(READ_ONCE(reader_state), 3);
	wait_reader_gone();
}

KTEST(rcu, preempted_reader_blocks_callback)
{
	// The reader is queued on its leaf when preempted; a callback queued
	// afterwards cannot run until it leaves, however long that takes.
	start_reader(smp_processor_id(), true, false, 10 * HZ);
	rcu_head h;
	cbs_run = 0;
	call_rcu(&h, count_cb);
	schedule_timeout_uninterruptible(HZ / 10);
	KEXPECT_EQ(cbs_run, 0);
	KEXPECT_EQ(READ_ONCE(reader_state), 1);
	WRITE_ONCE(reader_state, 2);
	wait_reader_gone();
	rcu_barrier();
	KEXPECT_EQ(cbs_run, 1);
}

KTEST(rcu, sched_flavour_waits_for_preempt_off)
{
	if (num_online_cpus() < 2)
		return;
	start_reader(other_cpu(), false, true, HZ / 10);
	synchronize_sched();
	KEXPECT_EQ(READ_ONCE(reader_state), 3);
	wait_reader_gone();
	rcu_head h;
	cbs_run = 0;
	call_rcu_sched(&h, count_cb);
	rcu_barrier_sched();
	KEXPECT_EQ(cbs_run, 1);
}

KTEST(rcu, barrier_and_kfree_offsets)
{
	KEXPECT_TRUE(__is_kfree_rcu_offset(16));
	KEXPECT_TRUE(__is_kfree_rcu_offset(4095));
	KEXPECT_FALSE(__is_kfree_rcu_offset(4096));
	struct obj {
		char pad[16];
		rcu_head rh;
	};
	for (int i = 0; i < 32; i++) {
		obj *o = static_cast<obj *>(kmalloc(sizeof(obj), GFP_KERNEL));
		KASSERT_TRUE(o != nullptr);
		kfree_rcu(o, rh);
	}
	// With nothing queued the barrier completes on its initial count.
	rcu_barrier();
	rcu_barrier();
	unsigned long s = get_state_synchronize_rcu();
	bool expedited = rcu_gp_is_expedited();
	cond_synchronize_rcu(s);
	// An expedited wait (boot-time expediting) leaves the normal sequence
	// alone.
	if (!expedited)
		KEXPECT_TRUE(ULONG_CMP_GE(rcu_get_gp_seq(), s));
	KEXPECT_EQ(rcu_seq_state(rcu_get_gp_seq()) & ~1, 0);
}

KTEST(rcu, callback_flood_lifts_batch_limit)
{
	constexpr int N = 12000;
	auto *heads = static_cast<rcu_head *>(kmalloc(sizeof(rcu_head) * N, GFP_KERNEL));
	KASSERT_TRUE(heads != nullptr);
	// The preempted reader blocks the grace period in progress when it was
	// preempted (if its CPU had not yet passed a quiescent state) or else
	// the next one. Either way the flood has to arrive while the reader
	// holds one up, not in a gap between two.
	rcu_data *rdp = this_cpu_ptr(&rcu_preempt_data);
	start_reader(smp_processor_id(), true, false, 10 * HZ);
	rcu_head first;
	cbs_run = 0;
	call_rcu(&first, count_cb);
	unsigned long end = jiffies + 5 * HZ;
	while (!rcu_preempt_blocked_readers_cgp(rdp->mynode) && time_before(jiffies, end))
		schedule_timeout_uninterruptible(1);
	KEXPECT_TRUE(rcu_preempt_blocked_readers_cgp(rdp->mynode));
	KEXPECT_TRUE(rcu_gp_in_progress(&rcu_preempt_state));
	preempt_disable();
	bool lifted = false;
	for (int i = 0; i < N; i++) {
		call_rcu(&heads[i], count_cb);
		if (rdp->blimit == LONG_MAX)
			lifted = true;
	}
	preempt_enable();
	KEXPECT_TRUE(lifted);
	WRITE_ONCE(reader_state, 2);
	wait_reader_gone();
	rcu_barrier();
	KEXPECT_EQ(cbs_run, N + 1);
	KEXPECT_EQ(rdp->blimit, blimit);
	kfree(heads);
}

namespace {
volatile int boost_state; // 0 starting, 1 inside, 2 released, 3 left
volatile int boost_min_prio, boost_prio_after;

int boosted_reader_fn(void *)
{
	rcu_read_lock();
	preempt_now();
	boost_min_prio = current->prio;
	WRITE_ONCE(boost_state, 1);
	while (READ_ONCE(boost_state) != 2) {
		if (current->prio < boost_min_prio)
			boost_min_prio = current->prio;
		cpu_relax();
	}
	rcu_read_unlock();
	boost_prio_after = current->prio;
	WRITE_ONCE(boost_state, 3);
	return 0;
}
} // namespace

KTEST(rcu, preempted_reader_is_boosted)
{
	// Half a second into a grace period held up only by the reader, the
	// leaf's boost thread lends it its real-time priority until the
	// reader's outermost unlock. The boosted reader spins: on one
	// processor only real-time throttling would let this case go on.
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	boost_state = 0;
	task_struct *t = kthread_create(boosted_reader_fn, nullptr, "rcu_test_boost");
	KASSERT_FALSE(IS_ERR(t));
	kthread_bind(t, static_cast<unsigned int>(other_cpu()));
	wake_up_process(t);
	while (READ_ONCE(boost_state) != 1)
		schedule_timeout_uninterruptible(1);
	int normal = boost_min_prio;
	rcu_head h;
	cbs_run = 0;
	call_rcu(&h, count_cb);
	unsigned long end = jiffies + 3 * HZ;
	while (boost_min_prio >= normal && time_before(jiffies, end))
		schedule_timeout_uninterruptible(1);
	KEXPECT_TRUE(boost_min_prio < normal);
	KEXPECT_EQ(boost_min_prio, 99 - kthread_prio);
	KEXPECT_EQ(cbs_run, 0);
	WRITE_ONCE(boost_state, 2);
	while (READ_ONCE(boost_state) != 3)
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(boost_prio_after, normal);
	rcu_barrier();
	KEXPECT_EQ(cbs_run, 1);
}

KTEST(rcu, tasks_flavour_callbacks)
{
	rcu_head h;
	cbs_run = 0;
	call_rcu_tasks(&h, count_cb);
	synchronize_rcu_tasks();
	KEXPECT_EQ(cbs_run, 1);
	rcu_barrier_tasks();
}

extern int rcu_normal;

namespace {
struct gp_waiter {
	rcu_head head;
	completion done;
};

// A normal grace period even while start-up expedites synchronize_rcu.
void wait_normal_gp(void)
{
	gp_waiter w;
	init_completion(&w.done);
	call_rcu(&w.head, [](rcu_head *h) { complete(&container_of(h, gp_waiter, head)->done); });
	wait_for_completion(&w.done);
}
} // namespace

// Expedited waits (with normal grace periods switched off, as the
// "rcu_normal" file would): a reader running on another CPU, one
// preempted inside its section, and a preemption-off section for the
// sched flavour all hold the grace period until they leave.
KTEST(rcu, expedited_waits_for_readers)
{
	struct {
		bool other_cpu, preempt, sched;
	} cases[] = {
		{true, false, false},
		{false, true, false},
		{true, false, true},
	};
	int saved = rcu_normal;
	WRITE_ONCE(rcu_normal, 0);
	for (auto &c : cases) {
		if (c.other_cpu && num_online_cpus() < 2)
			continue;
		start_reader(c.other_cpu ? other_cpu() : smp_processor_id(), c.preempt, c.sched, HZ / 10);
		if (c.sched)
			synchronize_sched_expedited();
		else
			synchronize_rcu_expedited();
		KEXPECT_EQ(READ_ONCE(reader_state), 3);
		wait_reader_gone();
	}
	WRITE_ONCE(rcu_normal, saved);
}

// With no reader an expedited grace period asks the CPUs at once instead
// of waiting for the grace-period kthread's scans: it takes a fraction of
// a normal one, counted in jiffies of guest time. The quickest expedited
// one is compared, since a busy host can stall any single one while its
// processors wait for each other; at most half a normal one, since on a
// loaded host even the quickest can lose a jiffy or two.
KTEST(rcu, expedited_faster_than_normal)
{
	constexpr int rounds = 10;
	int saved = rcu_normal;
	WRITE_ONCE(rcu_normal, 0);
	unsigned long exp = ~0ul, exp_total = 0;
	for (int i = 0; i < rounds; i++) {
		unsigned long t0 = jiffies;
		synchronize_rcu_expedited();
		unsigned long t = jiffies - t0;
		exp_total += t;
		if (t < exp)
			exp = t;
	}
	unsigned long t0 = jiffies;
	for (int i = 0; i < rounds; i++)
		wait_normal_gp();
	unsigned long normal = jiffies - t0;
	WRITE_ONCE(rcu_normal, saved);
	KTEST_INFO("expedited %lu jiffies (quickest %lu), normal %lu jiffies for %d grace periods\n", exp_total,
		   exp, normal, rounds);
	KEXPECT_GE(normal, static_cast<unsigned long>(rounds));
	KEXPECT_LE(exp * 2 * rounds, normal);
}

void rcu_scheduler_starting(void);

// The start-up lines name the stall timeouts that differ from their
// defaults; the scheduler-start check reports CPUs and context switches
// that came too early; the grace-period kthread dump names each flavour.
KTEST(rcu, start_up_reports_and_kthread_dump)
{
	static log_capture cap;
	int tst = rcu_task_stall_timeout, cst = rcu_cpu_stall_timeout;
	cap.start();
	rcu_task_stall_timeout = 150000;
	rcu_cpu_stall_timeout = 60;
	rcupdate_announce_bootup_oddness();
	rcu_task_stall_timeout = 1000;
	rcu_cpu_stall_timeout = 21;
	rcupdate_announce_bootup_oddness();
	rcu_task_stall_timeout = tst;
	rcu_cpu_stall_timeout = cst;
	int phase = rcu_scheduler_active;
	rcu_scheduler_starting();
	rcu_scheduler_active = phase;
	show_rcu_gp_kthreads();
	cap.stop();
	KEXPECT_EQ(cap.count("\tTasks RCU enabled.\n"), 1ul);
	KEXPECT_EQ(cap.count("Tasks-RCU CPU stall warnings timeout set to 1000 (rcu_task_stall_timeout).\n"), 1ul);
	KEXPECT_EQ(cap.count("RCU CPU stall warnings timeout set to"), 2ul);
	KEXPECT_TRUE(cap.has("\tRCU CPU stall warnings timeout set to 21 (rcu_cpu_stall_timeout).\n"));
	// Tasks have switched by now, and maybe more than one CPU runs.
	KEXPECT_EQ(cap.count("update.cpp"), num_online_cpus() > 1 ? 2ul : 1ul);
	KEXPECT_TRUE(cap.has("rcu: rcu_preempt: wait state: "));
	KEXPECT_TRUE(cap.has("rcu: rcu_sched: wait state: "));
}

namespace {
int util_counts[4];
const char *const util_texts[4] = {"Start context switch", "End context switch", "Start scheduler-tick",
				   "End scheduler-tick"};
void util_probe(void *, const char *s)
{
	for (int i = 0; i < 4; i++)
		if (!strcmp(s, util_texts[i]))
			__atomic_fetch_add(&util_counts[i], 1, __ATOMIC_RELAXED);
}
} // namespace

// The rcu_utilization event brackets context switches and ticks.
KTEST(rcu, utilization_event)
{
	memset(util_counts, 0, sizeof(util_counts));
	KASSERT_EQ(tracepoint_probe_register(&__tracepoint_rcu_utilization, reinterpret_cast<void *>(util_probe),
					     nullptr),
		   0);
	mdelay(20); // a few ticks while busy
	msleep(10); // and a few switches
	KEXPECT_EQ(tracepoint_probe_unregister(&__tracepoint_rcu_utilization, reinterpret_cast<void *>(util_probe),
					       nullptr),
		   0);
	synchronize_sched();
	for (int i = 0; i < 4; i++)
		KEXPECT_GT(__atomic_load_n(&util_counts[i], __ATOMIC_RELAXED), 0);
}
