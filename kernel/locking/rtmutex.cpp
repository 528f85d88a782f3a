// The real-time mutex and its priority-inheritance chain.
//
// Lock order: a lock's wait_lock before any task's pi_lock, and never two
// tasks' pi_locks at once. The chain walk holds a task's pi_lock before it
// knows the lock, so there it only tries wait_lock and backs off.
#include "rtmutex_common.h"

#include <asm/processor.h>
#include <korva/bug.h>
#include <korva/printk.h>
#include <korva/rcupdate.h>

int max_lock_depth = 1024;

// INTERIM (docs/interim.md): tasks are never freed yet, so the references
// the chain walk holds across its unlocked gaps are not counted.
static task_struct *get_task_struct(task_struct *t) { return t; }
static void put_task_struct(task_struct *) {}

static void rt_mutex_set_owner(rt_mutex *lock, task_struct *owner)
{
	unsigned long val = reinterpret_cast<unsigned long>(owner);
	if (rt_mutex_has_waiters(lock))
		val |= RT_MUTEX_HAS_WAITERS;
	// Taking the lock in the slow path must see everything the previous
	// owner did before its release, which may have been the unlocked fast
	// path that never touched wait_lock.
	__atomic_exchange_n(reinterpret_cast<unsigned long *>(&lock->owner), val, __ATOMIC_ACQUIRE);
}

static void clear_rt_mutex_waiters(rt_mutex *lock)
{
	unsigned long owner = rt_mutex_owner_word(lock) & ~RT_MUTEX_HAS_WAITERS;
	__atomic_store_n(reinterpret_cast<unsigned long *>(&lock->owner), owner, __ATOMIC_RELAXED);
}

void fixup_rt_mutex_waiters(rt_mutex *lock)
{
	if (rt_mutex_has_waiters(lock))
		return;
	if (rt_mutex_owner_word(lock) & RT_MUTEX_HAS_WAITERS)
		clear_rt_mutex_waiters(lock);
}

// Forces every other acquirer and releaser into the slow path.
static void mark_rt_mutex_waiters(rt_mutex *lock)
{
	unsigned long *word = reinterpret_cast<unsigned long *>(&lock->owner);
	unsigned long owner = __atomic_load_n(word, __ATOMIC_RELAXED);
	while (!__atomic_compare_exchange_n(word, &owner, owner | RT_MUTEX_HAS_WAITERS, false,
					    __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
	}
}

bool unlock_rt_mutex_safe(rt_mutex *lock, unsigned long flags)
{
	task_struct *owner = rt_mutex_owner(lock);
	clear_rt_mutex_waiters(lock);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	return rt_mutex_cmpxchg_release(lock, owner, nullptr);
}

// Waiter order: priority, then (deadline class) deadline, then arrival.
static bool rt_mutex_waiter_less(int lprio, u64 ldl, int rprio, u64 rdl)
{
	if (lprio < rprio)
		return true;
	if (lprio < 0)
		return static_cast<s64>(ldl - rdl) < 0;
	return false;
}
static bool rt_mutex_waiter_equal(int lprio, u64 ldl, int rprio, u64 rdl)
{
	if (lprio != rprio)
		return false;
	if (lprio < 0)
		return ldl == rdl;
	return true;
}
static bool waiter_less(const rt_mutex_waiter *l, const rt_mutex_waiter *r)
{
	return rt_mutex_waiter_less(l->prio, l->deadline, r->prio, r->deadline);
}

// Equal mode lets a task that is neither real-time nor deadline take the
// lock from an equal top waiter that is not running yet.
static bool rt_mutex_steal(int prio, u64 deadline, const rt_mutex_waiter *top, rt_steal_mode mode)
{
	if (rt_mutex_waiter_less(prio, deadline, top->prio, top->deadline))
		return true;
	if (mode == RT_STEAL_STRICT || prio < 100)
		return false;
	return rt_mutex_waiter_equal(prio, deadline, top->prio, top->deadline);
}

template <rb_node rt_mutex_waiter::*Node> static void waiter_tree_insert(rb_root_cached *root, rt_mutex_waiter *w)
{
	rb_node **link = &root->rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;
	while (*link) {
		parent = *link;
		rt_mutex_waiter *entry = container_of_impl<rt_mutex_waiter>(parent, Node);
		if (waiter_less(w, entry)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(&(w->*Node), parent, link);
	rb_insert_color_cached(&(w->*Node), root, leftmost);
}

static void rt_mutex_enqueue(rt_mutex *lock, rt_mutex_waiter *w)
{
	waiter_tree_insert<&rt_mutex_waiter::tree_entry>(&lock->waiters, w);
}
static void rt_mutex_dequeue(rt_mutex *lock, rt_mutex_waiter *w)
{
	if (RB_EMPTY_NODE(&w->tree_entry))
		return;
	rb_erase_cached(&w->tree_entry, &lock->waiters);
	RB_CLEAR_NODE(&w->tree_entry);
}
static void rt_mutex_enqueue_pi(task_struct *task, rt_mutex_waiter *w)
{
	waiter_tree_insert<&rt_mutex_waiter::pi_tree_entry>(&task->pi_waiters, w);
}
static void rt_mutex_dequeue_pi(task_struct *task, rt_mutex_waiter *w)
{
	if (RB_EMPTY_NODE(&w->pi_tree_entry))
		return;
	rb_erase_cached(&w->pi_tree_entry, &task->pi_waiters);
	RB_CLEAR_NODE(&w->pi_tree_entry);
}

static bool task_has_pi_waiters(const task_struct *p) { return !RB_EMPTY_ROOT(&p->pi_waiters.rb_root); }
static rt_mutex_waiter *task_top_pi_waiter(const task_struct *p)
{
	return rb_entry(rb_first_cached(&p->pi_waiters), rt_mutex_waiter, pi_tree_entry);
}

// Called with p->pi_lock held.
static void rt_mutex_adjust_prio(task_struct *p)
{
	task_struct *pi_task = task_has_pi_waiters(p) ? task_top_pi_waiter(p)->task : nullptr;
	rt_mutex_setprio(p, pi_task);
}

static rt_mutex *task_blocked_on_lock(const task_struct *p)
{
	return rt_mutex_real_waiter(p->pi_blocked_on) ? p->pi_blocked_on->lock : nullptr;
}

void rt_mutex_wake_waiter(rt_mutex_waiter *waiter)
{
	if (waiter->savestate)
		wake_up_lock_sleeper(waiter->task);
	else
		wake_up_process(waiter->task);
}

void rt_mutex_init_waiter(rt_mutex_waiter *waiter, bool savestate)
{
	RB_CLEAR_NODE(&waiter->tree_entry);
	RB_CLEAR_NODE(&waiter->pi_tree_entry);
	waiter->task = nullptr;
	waiter->lock = nullptr;
	waiter->savestate = savestate;
	waiter->prio = 0;
	waiter->deadline = 0;
}

// Walks the chain of owners that wait, from task (which owns a lock whose
// waiters changed), requeueing each waiter at its task's new priority and
// boosting or deboosting the next owner. Preemptible: between steps no lock
// is held, so each step re-checks that what it saw still holds.
static int rt_mutex_adjust_prio_chain(task_struct *task, rtmutex_chainwalk chwalk,
				      rt_mutex *orig_lock, rt_mutex *next_lock,
				      rt_mutex_waiter *orig_waiter, task_struct *top_task)
{
	static int prev_max;
	rt_mutex_waiter *waiter, *top_waiter = orig_waiter, *prerequeue_top_waiter;
	rt_mutex *lock;
	bool detect_deadlock = chwalk == RT_MUTEX_FULL_CHAINWALK;
	bool requeue = true;
	int ret = 0, depth = 0;

again:
	if (++depth > max_lock_depth) {
		int limit = __atomic_load_n(&max_lock_depth, __ATOMIC_RELAXED);
		if (__atomic_exchange_n(&prev_max, limit, __ATOMIC_RELAXED) != limit)
			printk(KERN_WARNING "Maximum lock depth %d reached task: %s (%d)\n", limit,
			       top_task->comm, top_task->pid);
		put_task_struct(task);
		return -EDEADLK;
	}
retry:
	raw_spin_lock_irq(&task->pi_lock);
	waiter = task->pi_blocked_on;
	if (!rt_mutex_real_waiter(waiter))
		goto out_unlock_pi;
	if (orig_waiter && !rt_mutex_owner(orig_lock))
		goto out_unlock_pi;
	if (next_lock != waiter->lock)
		goto out_unlock_pi;
	if (top_waiter) {
		if (!task_has_pi_waiters(task))
			goto out_unlock_pi;
		if (top_waiter != task_top_pi_waiter(task)) {
			if (!detect_deadlock)
				goto out_unlock_pi;
			requeue = false;
		}
	}
	if (rt_mutex_waiter_equal(waiter->prio, waiter->deadline, task_prio(task), task->dl.deadline)) {
		if (!detect_deadlock)
			goto out_unlock_pi;
		requeue = false;
	}

	lock = waiter->lock;
	if (!raw_spin_trylock(&lock->wait_lock)) {
		raw_spin_unlock_irq(&task->pi_lock);
		cpu_relax();
		goto retry;
	}

	if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
		raw_spin_unlock(&lock->wait_lock);
		ret = -EDEADLK;
		goto out_unlock_pi;
	}

	if (!requeue) {
		// Detection only: follow the owners without changing anything.
		raw_spin_unlock(&task->pi_lock);
		put_task_struct(task);
		if (!rt_mutex_owner(lock)) {
			raw_spin_unlock_irq(&lock->wait_lock);
			return 0;
		}
		task = get_task_struct(rt_mutex_owner(lock));
		raw_spin_lock(&task->pi_lock);
		next_lock = task_blocked_on_lock(task);
		top_waiter = rt_mutex_top_waiter(lock);
		raw_spin_unlock(&task->pi_lock);
		raw_spin_unlock_irq(&lock->wait_lock);
		if (!next_lock)
			goto out_put_task;
		goto again;
	}

	prerequeue_top_waiter = rt_mutex_top_waiter(lock);
	rt_mutex_dequeue(lock, waiter);
	waiter->prio = task_prio(task);
	waiter->deadline = task->dl.deadline;
	rt_mutex_enqueue(lock, waiter);
	raw_spin_unlock(&task->pi_lock);
	put_task_struct(task);

	if (!rt_mutex_owner(lock)) {
		// Handed over but not yet taken: a new top waiter must run to
		// take it.
		if (prerequeue_top_waiter != rt_mutex_top_waiter(lock))
			rt_mutex_wake_waiter(rt_mutex_top_waiter(lock));
		raw_spin_unlock_irq(&lock->wait_lock);
		return 0;
	}

	task = get_task_struct(rt_mutex_owner(lock));
	raw_spin_lock(&task->pi_lock);
	if (waiter == rt_mutex_top_waiter(lock)) {
		rt_mutex_dequeue_pi(task, prerequeue_top_waiter);
		rt_mutex_enqueue_pi(task, waiter);
		rt_mutex_adjust_prio(task);
	} else if (prerequeue_top_waiter == waiter) {
		rt_mutex_dequeue_pi(task, waiter);
		waiter = rt_mutex_top_waiter(lock);
		rt_mutex_enqueue_pi(task, waiter);
		rt_mutex_adjust_prio(task);
	}
	next_lock = task_blocked_on_lock(task);
	top_waiter = rt_mutex_top_waiter(lock);
	raw_spin_unlock(&task->pi_lock);
	raw_spin_unlock_irq(&lock->wait_lock);

	if (!next_lock)
		goto out_put_task;
	if (!detect_deadlock && waiter != top_waiter)
		goto out_put_task;
	requeue = true;
	goto again;

out_unlock_pi:
	raw_spin_unlock_irq(&task->pi_lock);
out_put_task:
	put_task_struct(task);
	return ret;
}

int __try_to_take_rt_mutex(rt_mutex *lock, task_struct *task, rt_mutex_waiter *waiter,
			   rt_steal_mode mode)
{
	mark_rt_mutex_waiters(lock);
	if (rt_mutex_owner(lock))
		return 0;

	if (waiter) {
		rt_mutex_waiter *top = rt_mutex_top_waiter(lock);
		if (waiter != top && !rt_mutex_steal(waiter->prio, waiter->deadline, top, mode))
			return 0;
		rt_mutex_dequeue(lock, waiter);
	} else if (rt_mutex_has_waiters(lock)) {
		if (!rt_mutex_steal(task_prio(task), task->dl.deadline, rt_mutex_top_waiter(lock), mode))
			return 0;
	} else {
		goto takeit;
	}

	raw_spin_lock(&task->pi_lock);
	task->pi_blocked_on = nullptr;
	if (rt_mutex_has_waiters(lock))
		rt_mutex_enqueue_pi(task, rt_mutex_top_waiter(lock));
	raw_spin_unlock(&task->pi_lock);
takeit:
	rt_mutex_set_owner(lock, task);
	return 1;
}

int task_blocks_on_rt_mutex(rt_mutex *lock, rt_mutex_waiter *waiter, task_struct *task,
			    rtmutex_chainwalk chwalk)
{
	task_struct *owner = rt_mutex_owner(lock);
	rt_mutex_waiter *top_waiter = waiter;
	rt_mutex *next_lock;
	bool chain_walk = false;

	if (owner == task)
		return -EDEADLK;

	raw_spin_lock(&task->pi_lock);
	if (task != current && task->pi_blocked_on == PI_BLOCKED_WAKING) {
		raw_spin_unlock(&task->pi_lock);
		return -EAGAIN;
	}
	BUG_ON(rt_mutex_real_waiter(task->pi_blocked_on));
	waiter->task = task;
	waiter->lock = lock;
	waiter->prio = task_prio(task);
	waiter->deadline = task->dl.deadline;
	if (rt_mutex_has_waiters(lock))
		top_waiter = rt_mutex_top_waiter(lock);
	rt_mutex_enqueue(lock, waiter);
	task->pi_blocked_on = waiter;
	raw_spin_unlock(&task->pi_lock);

	if (!owner)
		return 0;

	raw_spin_lock(&owner->pi_lock);
	if (waiter == rt_mutex_top_waiter(lock)) {
		rt_mutex_dequeue_pi(owner, top_waiter);
		rt_mutex_enqueue_pi(owner, waiter);
		rt_mutex_adjust_prio(owner);
		if (rt_mutex_real_waiter(owner->pi_blocked_on))
			chain_walk = true;
	} else if (chwalk == RT_MUTEX_FULL_CHAINWALK) {
		chain_walk = true;
	}
	next_lock = task_blocked_on_lock(owner);
	raw_spin_unlock(&owner->pi_lock);

	if (!chain_walk || !next_lock)
		return 0;

	get_task_struct(owner);
	raw_spin_unlock_irq(&lock->wait_lock);
	int res = rt_mutex_adjust_prio_chain(owner, chwalk, lock, next_lock, waiter, task);
	raw_spin_lock_irq(&lock->wait_lock);
	return res;
}

// With wait_lock held, under the current task's pi_lock: the top waiter
// leaves the owner's pi_waiters and the owner is deboosted before the
// waiter can run, so two tasks never run with the same inherited priority.
void mark_wakeup_next_waiter(wake_q_head *wake_q, wake_q_head *wake_sleeper_q, rt_mutex *lock)
{
	task_struct *self = current;
	raw_spin_lock(&self->pi_lock);
	rt_mutex_waiter *waiter = rt_mutex_top_waiter(lock);
	rt_mutex_dequeue_pi(self, waiter);
	rt_mutex_adjust_prio(self);
	// Handed over: the waiter stays queued until it takes the lock, and
	// newcomers must take the slow path, where they may only steal.
	__atomic_store_n(reinterpret_cast<unsigned long *>(&lock->owner), RT_MUTEX_HAS_WAITERS,
			 __ATOMIC_RELEASE);
	// Ended by rt_mutex_postunlock: the deboosted task may not be preempted
	// before it has woken its donor.
	preempt_disable();
	if (waiter->savestate)
		wake_q_add_sleeper(wake_sleeper_q, waiter->task);
	else
		wake_q_add(wake_q, waiter->task);
	raw_spin_unlock(&self->pi_lock);
}

void remove_waiter(rt_mutex *lock, rt_mutex_waiter *waiter)
{
	bool is_top_waiter = waiter == rt_mutex_top_waiter(lock);
	task_struct *owner = rt_mutex_owner(lock);
	// A waiter refused before it was filled in (the caller already owns
	// the lock) belongs to the current task.
	task_struct *task = waiter->task ? waiter->task : current;

	raw_spin_lock(&task->pi_lock);
	rt_mutex_dequeue(lock, waiter);
	task->pi_blocked_on = nullptr;
	raw_spin_unlock(&task->pi_lock);

	if (!owner || !is_top_waiter)
		return;

	raw_spin_lock(&owner->pi_lock);
	rt_mutex_dequeue_pi(owner, waiter);
	if (rt_mutex_has_waiters(lock))
		rt_mutex_enqueue_pi(owner, rt_mutex_top_waiter(lock));
	rt_mutex_adjust_prio(owner);
	rt_mutex *next_lock = task_blocked_on_lock(owner);
	raw_spin_unlock(&owner->pi_lock);

	if (!next_lock)
		return;
	get_task_struct(owner);
	raw_spin_unlock_irq(&lock->wait_lock);
	rt_mutex_adjust_prio_chain(owner, RT_MUTEX_MIN_CHAINWALK, lock, next_lock, nullptr, current);
	raw_spin_lock_irq(&lock->wait_lock);
}

void rt_mutex_adjust_pi(task_struct *task)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&task->pi_lock, flags);
	rt_mutex_waiter *waiter = task->pi_blocked_on;
	if (!rt_mutex_real_waiter(waiter) ||
	    rt_mutex_waiter_equal(waiter->prio, waiter->deadline, task_prio(task), task->dl.deadline)) {
		raw_spin_unlock_irqrestore(&task->pi_lock, flags);
		return;
	}
	rt_mutex *next_lock = waiter->lock;
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);
	get_task_struct(task);
	rt_mutex_adjust_prio_chain(task, RT_MUTEX_MIN_CHAINWALK, nullptr, next_lock, nullptr, task);
}
