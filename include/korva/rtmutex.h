#pragma once
// The real-time mutex: the one sleeping lock every other sleeping lock is
// built on. Waiters are ordered by priority, then deadline, then arrival;
// the owner runs at least at the priority of its top waiter, and the boost
// follows chains of owners that themselves wait.
//
// The owner word holds the owning task with bit 0 as the waiters bit: 0 is
// free, T is owned with no waiters (fast paths may act), T|1 is owned with
// slow paths forced, 1 is handed over to the top waiter not yet running.
#include <korva/compiler.h>
#include <korva/hrtimer_types.h>
#include <korva/rbtree.h>
#include <korva/spinlock_types.h>
#include <korva/types.h>

struct task_struct;
struct ww_acquire_ctx;

struct rt_mutex {
	raw_spinlock_t wait_lock;
	rb_root_cached waiters;
	task_struct *owner;
	int save_state;
};

#define __RT_MUTEX_INITIALIZER(name) {__RAW_SPIN_LOCK_UNLOCKED(name.wait_lock), RB_ROOT_CACHED, nullptr, 0}
#define __RT_MUTEX_INITIALIZER_SAVE_STATE(name)                                                 \
	{__RAW_SPIN_LOCK_UNLOCKED(name.wait_lock), RB_ROOT_CACHED, nullptr, 1}
#define DEFINE_RT_MUTEX(name) rt_mutex name = __RT_MUTEX_INITIALIZER(name)

constexpr unsigned long RT_MUTEX_HAS_WAITERS = 1ul;

// The waiter lives on the waiting task's stack.
struct rt_mutex_waiter {
	rb_node tree_entry;
	rb_node pi_tree_entry;
	task_struct *task;
	rt_mutex *lock;
	bool savestate;
	int prio;
	u64 deadline;
};

// Marker values of pi_blocked_on used by the futex requeue protocol; only
// values above them are real waiters.
#define PI_BLOCKED_WAKING (reinterpret_cast<rt_mutex_waiter *>(1))
#define PI_BLOCKED_REQUEUING (reinterpret_cast<rt_mutex_waiter *>(2))
inline bool rt_mutex_real_waiter(const rt_mutex_waiter *w)
{
	return reinterpret_cast<unsigned long>(w) > 2;
}

enum rtmutex_chainwalk {
	RT_MUTEX_MIN_CHAINWALK = 0,
	RT_MUTEX_FULL_CHAINWALK = 1,
};

enum rt_steal_mode {
	RT_STEAL_STRICT = 0,
	RT_STEAL_EQUAL = 1,
};

// The longest chain one walk follows (sysctl "max_lock_depth").
extern int max_lock_depth;

struct wake_q_head;

inline task_struct *rt_mutex_owner(const rt_mutex *lock)
{
	unsigned long owner = __atomic_load_n(reinterpret_cast<const unsigned long *>(&lock->owner),
					      __ATOMIC_RELAXED);
	return reinterpret_cast<task_struct *>(owner & ~RT_MUTEX_HAS_WAITERS);
}
inline bool rt_mutex_is_locked(const rt_mutex *lock) { return rt_mutex_owner(lock) != nullptr; }
inline bool rt_mutex_has_waiters(const rt_mutex *lock)
{
	return !RB_EMPTY_ROOT(&lock->waiters.rb_root);
}

void __rt_mutex_init(rt_mutex *lock, const char *name, void *key);
void rt_mutex_destroy(rt_mutex *lock);
void rt_mutex_lock(rt_mutex *lock);
int rt_mutex_lock_interruptible(rt_mutex *lock);
int rt_mutex_lock_killable(rt_mutex *lock);
int __rt_mutex_lock_state(rt_mutex *lock, int state);
int rt_mutex_timed_lock(rt_mutex *lock, hrtimer_sleeper *timeout);
int rt_mutex_trylock(rt_mutex *lock);
int __rt_mutex_trylock(rt_mutex *lock);
void rt_mutex_unlock(rt_mutex *lock);
void __rt_mutex_unlock(rt_mutex *lock);
int rt_mutex_slowlock_locked(rt_mutex *lock, int state, hrtimer_sleeper *timeout,
			     rtmutex_chainwalk chwalk, ww_acquire_ctx *ww_ctx, rt_mutex_waiter *waiter);
void rt_mutex_postunlock(wake_q_head *wake_q, wake_q_head *wake_sleeper_q);
void rt_mutex_adjust_pi(task_struct *task);
void rt_mutex_init_waiter(rt_mutex_waiter *waiter, bool savestate);
bool __rt_mutex_owner_current(const rt_mutex *lock);

// Internal pieces the other sleeping locks share.
int __try_to_take_rt_mutex(rt_mutex *lock, task_struct *task, rt_mutex_waiter *waiter,
			   rt_steal_mode mode);
int task_blocks_on_rt_mutex(rt_mutex *lock, rt_mutex_waiter *waiter, task_struct *task,
			    rtmutex_chainwalk chwalk);
void remove_waiter(rt_mutex *lock, rt_mutex_waiter *waiter);
void fixup_rt_mutex_waiters(rt_mutex *lock);
void mark_wakeup_next_waiter(wake_q_head *wake_q, wake_q_head *wake_sleeper_q, rt_mutex *lock);
void rt_mutex_wake_waiter(rt_mutex_waiter *waiter);
bool rt_mutex_slowunlock(rt_mutex *lock, wake_q_head *wake_q, wake_q_head *wake_sleeper_q);
inline rt_mutex_waiter *rt_mutex_top_waiter(const rt_mutex *lock)
{
	rb_node *leftmost = rb_first_cached(&lock->waiters);
	return leftmost ? rb_entry(leftmost, rt_mutex_waiter, tree_entry) : nullptr;
}

// Proxy interface for priority-inheriting futexes.
void rt_mutex_init_proxy_locked(rt_mutex *lock, task_struct *proxy_owner);
void rt_mutex_proxy_unlock(rt_mutex *lock, task_struct *proxy_owner);
int __rt_mutex_start_proxy_lock(rt_mutex *lock, rt_mutex_waiter *waiter, task_struct *task);
int rt_mutex_start_proxy_lock(rt_mutex *lock, rt_mutex_waiter *waiter, task_struct *task);
int rt_mutex_wait_proxy_lock(rt_mutex *lock, hrtimer_sleeper *to, rt_mutex_waiter *waiter);
bool rt_mutex_cleanup_proxy_lock(rt_mutex *lock, rt_mutex_waiter *waiter);
task_struct *rt_mutex_next_owner(rt_mutex *lock);
int rt_mutex_futex_trylock(rt_mutex *lock);
int __rt_mutex_futex_trylock(rt_mutex *lock);
bool __rt_mutex_futex_unlock(rt_mutex *lock, wake_q_head *wake_q, wake_q_head *wake_sleeper_q);
void rt_mutex_futex_unlock(rt_mutex *lock);
