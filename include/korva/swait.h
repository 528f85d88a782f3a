#pragma once
// Simple wait queues: waiting tasks under a raw lock, woken from any
// context, one wake-up per lock hold where it matters.
#include <korva/list.h>
#include <korva/sched.h>
#include <korva/spinlock.h>

struct swait_queue_head {
	raw_spinlock_t lock;
	list_head task_list;
};

struct swait_queue {
	task_struct *task;
	list_head task_list;
};

#define __SWAIT_QUEUE_HEAD_INITIALIZER(name) {__RAW_SPIN_LOCK_UNLOCKED(name.lock), LIST_HEAD_INIT((name).task_list)}
#define DECLARE_SWAIT_QUEUE_HEAD(name) swait_queue_head name = __SWAIT_QUEUE_HEAD_INITIALIZER(name)
inline void init_swait_queue_head(swait_queue_head *q)
{
	raw_spin_lock_init(&q->lock);
	INIT_LIST_HEAD(&q->task_list);
}
inline void __init_swait_queue_head(swait_queue_head *q, const char *, void *) { init_swait_queue_head(q); }
inline bool swait_active(swait_queue_head *q) { return !list_empty(&q->task_list); }

void __prepare_to_swait(swait_queue_head *q, swait_queue *wait);
void prepare_to_swait_exclusive(swait_queue_head *q, swait_queue *wait, int state);
long prepare_to_swait_event(swait_queue_head *q, swait_queue *wait, int state);
void __finish_swait(swait_queue_head *q, swait_queue *wait);
void finish_swait(swait_queue_head *q, swait_queue *wait);
void swake_up_locked(swait_queue_head *q);
void swake_up_one(swait_queue_head *q);
void swake_up_all(swait_queue_head *q);
void swake_up_all_locked(swait_queue_head *q);
