// rcu_sync: the writer side. All state lives under the wait queue's lock
// except the move to GP_PASSED, which only the writer that set GP_PENDING
// makes. The exit callback is queued with the lock held, so that
// rcu_sync_dtor, which reads cb_state under the same lock, never sees
// CB_PENDING before the callback is queued and runs its barrier too early.
// The host build's call_rcu runs the callback in the caller, which would
// find the lock held: there it is queued just after the lock is dropped
// (its rcu_barrier is empty, so nothing can race with it).
#include <korva/bug.h>
#include <korva/rcu_sync.h>
#include <korva/spinlock.h>
#include <korva/string.h>

enum { GP_IDLE = 0, GP_PENDING, GP_PASSED };
enum { CB_IDLE = 0, CB_PENDING, CB_REPLAY };

#ifdef KORVA_HOST
constexpr bool call_runs_callback = true;
#else
constexpr bool call_runs_callback = false;
#endif

struct rcu_sync_ops {
	void (*sync)(void);
	void (*call)(rcu_head *head, rcu_callback_t func);
	void (*wait)(void);
};

static void sync_rcu(void) { synchronize_rcu(); }
static void sync_sched(void) { synchronize_sched(); }
static void call_preempt(rcu_head *head, rcu_callback_t func) { call_rcu(head, func); }
static void call_sched(rcu_head *head, rcu_callback_t func) { call_rcu_sched(head, func); }
static void barrier_rcu(void) { rcu_barrier(); }
static void barrier_sched(void) { rcu_barrier_sched(); }

// The "bh" type uses the preemptible flavour here.
static const rcu_sync_ops gp_ops[] = {
	{sync_rcu, call_preempt, barrier_rcu},
	{sync_sched, call_sched, barrier_sched},
	{sync_rcu, call_preempt, barrier_rcu},
};

void rcu_sync_init(rcu_sync *rss, rcu_sync_type type)
{
	memset(rss, 0, sizeof(*rss));
	init_waitqueue_head(&rss->gp_wait);
	rss->gp_type = type;
}

void rcu_sync_enter_start(rcu_sync *rss)
{
	rss->gp_count++;
	__atomic_store_n(&rss->gp_state, GP_PASSED, __ATOMIC_SEQ_CST);
}

void rcu_sync_enter(rcu_sync *rss)
{
	spin_lock_irq(&rss->gp_wait.lock);
	bool need_wait = rss->gp_count++;
	bool need_sync = __atomic_load_n(&rss->gp_state, __ATOMIC_SEQ_CST) == GP_IDLE;
	if (need_sync)
		__atomic_store_n(&rss->gp_state, GP_PENDING, __ATOMIC_SEQ_CST);
	spin_unlock_irq(&rss->gp_wait.lock);

	BUG_ON(need_wait && need_sync);
	if (need_sync) {
		gp_ops[rss->gp_type].sync();
		__atomic_store_n(&rss->gp_state, GP_PASSED, __ATOMIC_SEQ_CST);
		wake_up_all(&rss->gp_wait);
	} else if (need_wait) {
		wait_event(rss->gp_wait, __atomic_load_n(&rss->gp_state, __ATOMIC_SEQ_CST) == GP_PASSED);
	} else {
		// The last exit's callback is still queued: readers are on the
		// slow path already and that callback will drop itself.
		BUG_ON(__atomic_load_n(&rss->gp_state, __ATOMIC_SEQ_CST) != GP_PASSED);
	}
}

static void rcu_sync_func(rcu_head *rhp)
{
	rcu_sync *rss = container_of(rhp, rcu_sync, cb_head);
	BUG_ON(__atomic_load_n(&rss->gp_state, __ATOMIC_SEQ_CST) != GP_PASSED);
	BUG_ON(rss->cb_state == CB_IDLE);

	unsigned long flags;
	bool requeue = false;
	spin_lock_irqsave(&rss->gp_wait.lock, flags);
	if (rss->gp_count) {
		rss->cb_state = CB_IDLE;
	} else if (rss->cb_state == CB_REPLAY) {
		// Another writer came and went: one more grace period after it.
		rss->cb_state = CB_PENDING;
		requeue = true;
		if (!call_runs_callback)
			gp_ops[rss->gp_type].call(&rss->cb_head, rcu_sync_func);
	} else {
		rss->cb_state = CB_IDLE;
		__atomic_store_n(&rss->gp_state, GP_IDLE, __ATOMIC_SEQ_CST);
	}
	spin_unlock_irqrestore(&rss->gp_wait.lock, flags);
	if (requeue && call_runs_callback)
		gp_ops[rss->gp_type].call(&rss->cb_head, rcu_sync_func);
}

void rcu_sync_exit(rcu_sync *rss)
{
	bool queue = false;
	spin_lock_irq(&rss->gp_wait.lock);
	if (!--rss->gp_count) {
		if (rss->cb_state == CB_IDLE) {
			rss->cb_state = CB_PENDING;
			queue = true;
			if (!call_runs_callback)
				gp_ops[rss->gp_type].call(&rss->cb_head, rcu_sync_func);
		} else if (rss->cb_state == CB_PENDING) {
			rss->cb_state = CB_REPLAY;
		}
	}
	spin_unlock_irq(&rss->gp_wait.lock);
	if (queue && call_runs_callback)
		gp_ops[rss->gp_type].call(&rss->cb_head, rcu_sync_func);
}

void rcu_sync_dtor(rcu_sync *rss)
{
	BUG_ON(rss->gp_count);
	spin_lock_irq(&rss->gp_wait.lock);
	if (rss->cb_state == CB_REPLAY)
		rss->cb_state = CB_PENDING;
	int cb_state = rss->cb_state;
	spin_unlock_irq(&rss->gp_wait.lock);
	if (cb_state != CB_IDLE) {
		gp_ops[rss->gp_type].wait();
		BUG_ON(rss->cb_state != CB_IDLE);
	}
}
