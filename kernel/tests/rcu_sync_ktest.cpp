// rcu_sync against real grace periods: a writer that enters while the
// last exit's callback is still queued skips the grace period and the
// callback drops itself; a second exit meanwhile replays the callback
// once; destroying right after an exit waits for the callback.
#include "ktest_kthread.h"
#include <asm/processor.h>
#include <korva/cpumask.h>
#include <korva/ktest.h>
#include <korva/kthread.h>
#include <korva/rcu_sync.h>
#include <korva/smp.h>
#include <korva/spinlock.h>

KTEST(rcu_sync, reentry_and_replay)
{
	struct {
		bool second_exit; // exit again before the callback runs
		int cb_after_exits;
		int barriers_to_idle;
	} cases[] = {
		{false, 1, 0}, // the callback finds a writer inside: dropped
		{true, 2, 2},  // replayed once, idle one grace period later
	};
	for (auto &c : cases) {
		static rcu_sync rss;
		rcu_sync_init(&rss, RCU_SYNC);
		KEXPECT_TRUE(rcu_sync_is_idle(&rss));
		rcu_sync_enter(&rss);
		KEXPECT_FALSE(rcu_sync_is_idle(&rss));
		rcu_sync_exit(&rss);
		rcu_sync_enter(&rss); // no grace period: readers are still off the fast path
		KEXPECT_FALSE(rcu_sync_is_idle(&rss));
		if (c.second_exit)
			rcu_sync_exit(&rss);
		KEXPECT_EQ(READ_ONCE(rss.cb_state), c.cb_after_exits);
		if (!c.second_exit) {
			rcu_barrier();
			KEXPECT_EQ(READ_ONCE(rss.cb_state), 0);
			KEXPECT_FALSE(rcu_sync_is_idle(&rss));
			rcu_sync_exit(&rss);
			c.barriers_to_idle = 1;
		}
		KEXPECT_FALSE(rcu_sync_is_idle(&rss));
		for (int i = 0; i < c.barriers_to_idle; i++)
			rcu_barrier();
		KEXPECT_TRUE(rcu_sync_is_idle(&rss));
		KEXPECT_EQ(READ_ONCE(rss.cb_state), 0);
	}
}

KTEST(rcu_sync, dtor_waits_for_callback)
{
	static rcu_sync rss;
	rcu_sync_init(&rss, RCU_SCHED_SYNC);
	rcu_sync_enter(&rss);
	rcu_sync_exit(&rss);
	KEXPECT_FALSE(rcu_sync_is_idle(&rss));
	rcu_sync_dtor(&rss);
	KEXPECT_TRUE(rcu_sync_is_idle(&rss));
	KEXPECT_EQ(READ_ONCE(rss.cb_state), 0);
}

namespace {
// Watches the rcu_sync from another CPU under its lock: whenever the state
// says the exit callback is queued, the callback must be queued already.
// The watcher clears the callback's function while none is queued, and
// call_rcu sets it again.
struct sync_race {
	rcu_sync rss;
	bool stop;
	int checks, unqueued;
};

int sync_watcher(void *arg)
{
	auto *r = static_cast<sync_race *>(arg);
	while (!READ_ONCE(r->stop)) {
		spin_lock_irq(&r->rss.gp_wait.lock);
		if (r->rss.cb_state == 0)
			r->rss.cb_head.func = nullptr;
		else if (r->rss.cb_state == 1 && !r->rss.cb_head.func)
			r->unqueued++;
		r->checks++;
		spin_unlock_irq(&r->rss.gp_wait.lock);
		cpu_relax();
	}
	return ktest_sleep_until_stopped();
}
} // namespace

// The exit callback is queued before the lock that publishes CB_PENDING is
// dropped, so rcu_sync_dtor's barrier can never run ahead of it.
KTEST(rcu_sync, exit_callback_queued_under_the_lock)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	static sync_race r;
	r = {};
	rcu_sync_init(&r.rss, RCU_SYNC);
	unsigned int me = static_cast<unsigned int>(raw_smp_processor_id());
	unsigned int other = cpumask_next(static_cast<int>(me), cpu_online_mask);
	if (other >= nr_cpu_ids)
		other = cpumask_first(cpu_online_mask);
	task_struct *t = kthread_create_on_cpu(sync_watcher, &r, other, "ktest_rss/%u");
	KASSERT_FALSE(IS_ERR(t));
	wake_up_process(t);
	for (int i = 0; i < 100; i++) {
		rcu_sync_enter(&r.rss);
		rcu_sync_exit(&r.rss);
		rcu_barrier();
	}
	WRITE_ONCE(r.stop, true);
	kthread_stop(t);
	KEXPECT_GT(r.checks, 0);
	KEXPECT_EQ(r.unqueued, 0);
	rcu_sync_dtor(&r.rss);
}
