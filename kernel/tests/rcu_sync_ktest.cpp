// rcu_sync against real grace periods: a writer that enters while the
// last exit's callback is still queued skips the grace period and the
// callback drops itself; a second exit meanwhile replays the callback
// once; destroying right after an exit waits for the callback.
#include <korva/ktest.h>
#include <korva/rcu_sync.h>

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
