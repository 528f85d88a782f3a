#pragma once
// Deferred wake-ups and the scheduler services the sleeping locks use.
//
// A lock collects the tasks to wake on a queue on its own stack while it
// holds its internal spinlock and wakes them after dropping it. A task has
// two queue links, so it can be queued once for a normal wake-up and once
// for a lock-sleeper wake-up (which leaves the state it had before the lock
// alone).
#include <korva/compiler.h>
#include <korva/types.h>

struct task_struct;

struct wake_q_node {
	wake_q_node *next;
};

struct wake_q_head {
	wake_q_node *first;
	wake_q_node **lastp;
};

#define WAKE_Q_TAIL (reinterpret_cast<wake_q_node *>(1))
#define WAKE_Q_HEAD_INITIALIZER(name) {WAKE_Q_TAIL, &(name).first}
#define DEFINE_WAKE_Q(name) wake_q_head name = WAKE_Q_HEAD_INITIALIZER(name)

inline void wake_q_init(wake_q_head *head)
{
	head->first = WAKE_Q_TAIL;
	head->lastp = &head->first;
}

void __wake_q_add(wake_q_head *head, task_struct *task, bool sleeper);
void __wake_up_q(wake_q_head *head, bool sleeper);
inline void wake_q_add(wake_q_head *head, task_struct *task) { __wake_q_add(head, task, false); }
inline void wake_q_add_sleeper(wake_q_head *head, task_struct *task) { __wake_q_add(head, task, true); }
inline void wake_up_q(wake_q_head *head) { __wake_up_q(head, false); }
inline void wake_up_q_sleeper(wake_q_head *head) { __wake_up_q(head, true); }

// Wake flag of the lock-sleeper wake-up.
constexpr int WF_LOCK_SLEEPER = 0x08;

// Gives up the processor; the caller has set its task state first.
void schedule(void);
// Wakes p if its state is in state_mask; see the saved-state rules at the
// definition. Returns 1 if it counted as a wake-up.
int try_to_wake_up(task_struct *p, unsigned int state_mask, int wake_flags);
int wake_up_process(task_struct *p);
int wake_up_state(task_struct *p, unsigned int state);
int wake_up_lock_sleeper(task_struct *p);
// Called with p->pi_lock held: p runs at the more important of its normal
// priority and pi_task's (none restores the normal priority).
void rt_mutex_setprio(task_struct *p, task_struct *pi_task);
void migrate_disable(void);
void migrate_enable(void);
// A signal is pending that a sleep in state lets through.
bool signal_pending_state(long state, task_struct *p);

// Task state changes of the running task: the plain form, and the form
// with a full barrier that orders the store before the caller's following
// test of its wake-up condition.
void __set_current_state(long state);
void set_current_state(long state);
