// rt_mutex rules that need no second thread: waiter order, stealing from a
// handed-over lock, trylock by the owner and wait/wound verdicts. Stand-in
// tasks are queued through the proxy interface and the test acts as one of
// them by making it the current task.
#include "lock_test_tasks.h"

#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/mutex.h>
#include <korva/ww_mutex.h>

namespace {
struct arrival {
	int prio;
	u64 deadline;
};
struct order_case {
	arrival in[4];
	int expect[4]; // arrival indices in waiter order
};
} // namespace

KTEST(rtmutex, waiter_order_priority_deadline_arrival)
{
	static const order_case cases[] = {
		// Equal priorities: first come, first served.
		{{{120, 0}, {120, 0}, {120, 0}, {120, 0}}, {0, 1, 2, 3}},
		// A more important waiter goes first; equals keep arrival order.
		{{{120, 0}, {90, 0}, {120, 0}, {90, 0}}, {1, 3, 0, 2}},
		// Deadline class: the earlier deadline first, even arriving later,
		// with wrap-safe comparison.
		{{{-1, 300}, {-1, 100}, {-1, ~0ull - 5}, {-1, 100}}, {2, 1, 3, 0}},
		// The deadline class goes before real-time and normal tasks.
		{{{120, 0}, {10, 0}, {-1, 50}, {130, 0}}, {2, 1, 0, 3}},
	};
	for (const order_case &c : cases) {
		task_struct owner, tasks[4];
		rt_mutex lock;
		rt_mutex_waiter waiters[4];
		lock_test_task_init(&owner, "owner", 120);
		as_task as(&owner);
		rt_mutex_init_proxy_locked(&lock, &owner);
		for (int i = 0; i < 4; i++) {
			lock_test_task_init(&tasks[i], "waiter", c.in[i].prio, c.in[i].deadline);
			rt_mutex_init_waiter(&waiters[i], false);
			KASSERT_EQ(rt_mutex_start_proxy_lock(&lock, &waiters[i], &tasks[i]), 0);
		}
		rb_node *node = rb_first_cached(&lock.waiters);
		for (int i = 0; i < 4; i++, node = rb_next(node)) {
			KASSERT_TRUE(node != nullptr);
			KEXPECT_EQ(rb_entry(node, rt_mutex_waiter, tree_entry), &waiters[c.expect[i]]);
		}
		// The owner runs at its top waiter's priority.
		int top = c.in[c.expect[0]].prio;
		KEXPECT_EQ(prio_of(&owner), top < 120 ? top : 120);
		KEXPECT_EQ(owner.pi_top_task, &tasks[c.expect[0]]);
	}
}

namespace {
struct steal_case {
	int newcomer, waiter;
	rt_steal_mode mode;
	int taken;
};
} // namespace

// After an unlock has handed the lock to its top waiter (owner word 1) and
// before that waiter runs, a newcomer may take it only if it is more
// important, or, on the spinlock path, equal and neither real-time nor
// deadline.
KTEST(rtmutex, steal_from_handed_over_lock)
{
	static const steal_case cases[] = {
		{100, 120, RT_STEAL_STRICT, 1}, {120, 120, RT_STEAL_STRICT, 0}, {130, 120, RT_STEAL_STRICT, 0},
		{120, 120, RT_STEAL_EQUAL, 1},	{50, 50, RT_STEAL_EQUAL, 0},	{99, 99, RT_STEAL_EQUAL, 0},
		{100, 100, RT_STEAL_EQUAL, 1},	{130, 120, RT_STEAL_EQUAL, 0},	{90, 120, RT_STEAL_EQUAL, 1},
	};
	for (const steal_case &c : cases) {
		task_struct me, waiting, newcomer;
		rt_mutex lock;
		rt_mutex_waiter w;
		lock_test_task_init(&me, "me", 120);
		lock_test_task_init(&waiting, "waiting", c.waiter);
		lock_test_task_init(&newcomer, "newcomer", c.newcomer);
		rt_mutex_init_waiter(&w, false);
		{
			as_task as(&me);
			rt_mutex_init_proxy_locked(&lock, &me);
			KASSERT_EQ(rt_mutex_start_proxy_lock(&lock, &w, &waiting), 0);
			KEXPECT_EQ(prio_of(&me), c.waiter < 120 ? c.waiter : 120);
			rt_mutex_unlock(&lock);
			// Deboosted before the waiter can run.
			KEXPECT_EQ(prio_of(&me), 120);
			KEXPECT_TRUE(me.pi_top_task == nullptr);
		}
		KASSERT_EQ(owner_word(&lock), RT_MUTEX_HAS_WAITERS);
		unsigned long flags;
		raw_spin_lock_irqsave(&lock.wait_lock, flags);
		int got = __try_to_take_rt_mutex(&lock, &newcomer, nullptr, c.mode);
		raw_spin_unlock_irqrestore(&lock.wait_lock, flags);
		KEXPECT_EQ(got, c.taken);
		if (got) {
			// The thief owns it and inherits from the waiter still queued.
			KEXPECT_EQ(owner_word(&lock), reinterpret_cast<unsigned long>(&newcomer) | 1);
			KEXPECT_EQ(prio_of(&newcomer), c.waiter < c.newcomer ? c.waiter : c.newcomer);
		} else {
			KEXPECT_EQ(owner_word(&lock), RT_MUTEX_HAS_WAITERS);
		}
	}
}

KTEST(rtmutex, trylock_by_owner_and_fast_paths)
{
	task_struct me;
	lock_test_task_init(&me, "me", 120);
	as_task as(&me);
	DEFINE_RT_MUTEX(lock);
	KEXPECT_EQ(rt_mutex_trylock(&lock), 1);
	KEXPECT_EQ(owner_word(&lock), reinterpret_cast<unsigned long>(&me));
	KEXPECT_TRUE(__rt_mutex_owner_current(&lock));
	// Held by the caller: refused, without a deadlock report.
	KEXPECT_EQ(rt_mutex_trylock(&lock), 0);
	rt_mutex_unlock(&lock);
	KEXPECT_EQ(owner_word(&lock), 0ul);

	DEFINE_MUTEX(m);
	atomic_t count = ATOMIC_INIT(3);
	KEXPECT_EQ(atomic_dec_and_mutex_lock(&count, &m), 0);
	KEXPECT_FALSE(mutex_is_locked(&m));
	KEXPECT_EQ(atomic_read(&count), 2);
	atomic_set(&count, 1);
	KEXPECT_EQ(atomic_dec_and_mutex_lock(&count, &m), 1);
	KEXPECT_TRUE(mutex_is_locked(&m));
	KEXPECT_EQ(atomic_read(&count), 0);
	mutex_unlock(&m);
	KEXPECT_FALSE(mutex_is_locked(&m));
}

KTEST(rtmutex, ww_mutex_verdicts)
{
	task_struct older, younger;
	lock_test_task_init(&older, "older", 120);
	lock_test_task_init(&younger, "younger", 120);
	ww_acquire_ctx old_ctx = {&older, 1, 0, 0, 0};
	ww_acquire_ctx young_ctx = {&younger, 2, 0, 0, 0};
	DEFINE_WW_MUTEX(a);
	DEFINE_WW_MUTEX(b);
	{
		as_task as(&older);
		KEXPECT_EQ(ww_mutex_lock(&a, &old_ctx), 0);
		KEXPECT_EQ(old_ctx.acquired, 1u);
		KEXPECT_EQ(a.ctx, &old_ctx);
		KEXPECT_EQ(ww_mutex_lock(&a, &old_ctx), -EALREADY);
	}
	{
		// The younger context holds another lock: it must back off.
		as_task as(&younger);
		KEXPECT_EQ(ww_mutex_lock(&b, &young_ctx), 0);
		KEXPECT_EQ(ww_mutex_lock(&a, &young_ctx), -EDEADLK);
		KEXPECT_FALSE(rt_mutex_has_waiters(&a.base.lock));
		KEXPECT_EQ(prio_of(&older), 120);
		ww_mutex_unlock(&b);
		KEXPECT_EQ(young_ctx.acquired, 0u);
		KEXPECT_TRUE(b.ctx == nullptr);
	}
	{
		as_task as(&older);
		ww_mutex_unlock(&a);
		KEXPECT_EQ(old_ctx.acquired, 0u);
		KEXPECT_FALSE(mutex_is_locked(&a.base));
	}
}
