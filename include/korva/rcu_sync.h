#pragma once
// rcu_sync: a rare writer moves every reader of an object onto its slow
// path for the length of its write-side section, with one grace period on
// entry and one delayed, batched grace period after the last exit.
// Readers test rcu_sync_is_idle() inside a read-side section of the
// chosen flavour.
#include <korva/compiler.h>
#include <korva/rcupdate.h>
#include <korva/wait.h>

enum rcu_sync_type { RCU_SYNC, RCU_SCHED_SYNC, RCU_BH_SYNC };

struct rcu_sync {
	int gp_state;
	int gp_count;
	wait_queue_head gp_wait;
	int cb_state;
	rcu_head cb_head;
	rcu_sync_type gp_type;
};

// A statically defined rcu_sync starts idle with no callback queued, the
// same state rcu_sync_init leaves, so it is usable before any code runs.
#define __RCU_SYNC_INITIALIZER(name, type)                                                       \
	{0, 0, __WAIT_QUEUE_HEAD_INITIALIZER((name).gp_wait), 0, {}, (type)}

// Full ordering: the per-CPU rw-semaphore's fast path pairs its counter
// increment with this load.
inline bool rcu_sync_is_idle(rcu_sync *rss) { return !__atomic_load_n(&rss->gp_state, __ATOMIC_SEQ_CST); }

void rcu_sync_init(rcu_sync *rss, rcu_sync_type type);
void rcu_sync_enter_start(rcu_sync *rss);
void rcu_sync_enter(rcu_sync *rss);
void rcu_sync_exit(rcu_sync *rss);
void rcu_sync_dtor(rcu_sync *rss);
