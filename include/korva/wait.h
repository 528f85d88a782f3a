#pragma once
// Wait queues: sleep until a condition holds; wakers walk the queue and call
// each entry's wake function. The head's lock sleeps in this configuration,
// so wait queues are woken only from task context.
#include <korva/errno.h>
#include <korva/list.h>
#include <korva/sched.h>
#include <korva/spinlock.h>

struct wait_queue_entry;
typedef int (*wait_queue_func_t)(wait_queue_entry *wq_entry, unsigned mode, int flags, void *key);

constexpr unsigned WQ_FLAG_EXCLUSIVE = 0x01, WQ_FLAG_WOKEN = 0x02, WQ_FLAG_BOOKMARK = 0x04;
// Wake functions run per lock hold before the walk leaves a bookmark.
constexpr int WAITQUEUE_WALK_BREAK_CNT = 64;


struct wait_queue_entry {
	unsigned int flags;
	void *private_;
	wait_queue_func_t func;
	list_head entry;
};

struct wait_queue_head {
	spinlock_t lock;
	list_head head;
};
using wait_queue_head_t = wait_queue_head;

int default_wake_function(wait_queue_entry *wq_entry, unsigned mode, int flags, void *key);
int autoremove_wake_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);
int woken_wake_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) {__SPIN_LOCK_UNLOCKED(name.lock), LIST_HEAD_INIT(name.head)}
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)
inline void init_waitqueue_head(wait_queue_head *wq_head)
{
	spin_lock_init(&wq_head->lock);
	INIT_LIST_HEAD(&wq_head->head);
}
inline void init_waitqueue_entry(wait_queue_entry *wq_entry, task_struct *p)
{
	wq_entry->flags = 0;
	wq_entry->private_ = p;
	wq_entry->func = default_wake_function;
	INIT_LIST_HEAD(&wq_entry->entry);
}
inline void init_waitqueue_func_entry(wait_queue_entry *wq_entry, wait_queue_func_t func)
{
	wq_entry->flags = 0;
	wq_entry->private_ = nullptr;
	wq_entry->func = func;
	INIT_LIST_HEAD(&wq_entry->entry);
}
inline bool waitqueue_active(wait_queue_head *wq_head) { return !list_empty(&wq_head->head); }
inline bool wq_has_sleeper(wait_queue_head *wq_head)
{
	smp_mb();
	return waitqueue_active(wq_head);
}

void add_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
void add_wait_queue_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
void remove_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
void init_wait_entry(wait_queue_entry *wq_entry, int flags);
void prepare_to_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state);
void prepare_to_wait_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state);
long prepare_to_wait_event(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state);
void finish_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
int do_wait_intr(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
int do_wait_intr_irq(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
long wait_woken(wait_queue_entry *wq_entry, unsigned mode, long timeout);

void __wake_up(wait_queue_head *wq_head, unsigned int mode, int nr, void *key);
void __wake_up_sync_key(wait_queue_head *wq_head, unsigned int mode, int nr, void *key);
void __wake_up_sync(wait_queue_head *wq_head, unsigned int mode, int nr);
void __wake_up_locked(wait_queue_head *wq_head, unsigned int mode, int nr);
void __wake_up_locked_key(wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_locked_key_bookmark(wait_queue_head *wq_head, unsigned int mode, void *key,
				   wait_queue_entry *bookmark);

#define wake_up(x) __wake_up(x, TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr) __wake_up(x, TASK_NORMAL, nr, nullptr)
#define wake_up_all(x) __wake_up(x, TASK_NORMAL, 0, nullptr)
#define wake_up_interruptible(x) __wake_up(x, TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_all(x) __wake_up(x, TASK_INTERRUPTIBLE, 0, nullptr)

#define DEFINE_WAIT_FUNC(name, function)                                                         \
	wait_queue_entry name = {0, current, function, LIST_HEAD_INIT((name).entry)}
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)

// Sleep until condition holds, in the given task state.
#define wait_event_state_interim(wq_head, condition, state)                                      \
	({                                                                                       \
		wait_queue_entry __wq_entry;                                                     \
		long __ret = 0;                                                                  \
		init_wait_entry(&__wq_entry, 0);                                                 \
		for (;;) {                                                                       \
			long __int = prepare_to_wait_event(&(wq_head), &__wq_entry, (state));    \
			if (condition)                                                           \
				break;                                                           \
			if (__int) {                                                             \
				__ret = __int;                                                   \
				break;                                                           \
			}                                                                        \
			schedule();                                                              \
		}                                                                                \
		finish_wait(&(wq_head), &__wq_entry);                                            \
		__ret;                                                                           \
	})
#define wait_event(wq_head, condition)                                                           \
	do {                                                                                     \
		if (!(condition))                                                                \
			(void)wait_event_state_interim(wq_head, condition, TASK_UNINTERRUPTIBLE); \
	} while (0)
#define wait_event_interruptible(wq_head, condition)                                             \
	((condition) ? 0 : wait_event_state_interim(wq_head, condition, TASK_INTERRUPTIBLE))

// Bit and variable waits.
struct wait_bit_key {
	void *flags;
	int bit_nr;
	unsigned long timeout;
};
struct wait_bit_queue_entry {
	wait_bit_key key;
	wait_queue_entry wq_entry;
};
typedef int wait_bit_action_f(wait_bit_key *key, int mode);

wait_queue_head *bit_waitqueue(void *word, int bit);
wait_queue_head *__var_waitqueue(void *p);
void wake_up_bit(void *word, int bit);
void wake_up_var(void *var);
void __wake_up_bit(wait_queue_head *wq_head, void *word, int bit);
int wake_bit_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);
int __wait_on_bit(wait_queue_head *wq_head, wait_bit_queue_entry *wbq_entry, wait_bit_action_f *action,
		  unsigned mode);
int __wait_on_bit_lock(wait_queue_head *wq_head, wait_bit_queue_entry *wbq_entry,
		       wait_bit_action_f *action, unsigned mode);
int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f *action, unsigned mode);
int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f *action, unsigned mode,
				    unsigned long timeout);
int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f *action, unsigned mode);
void init_wait_var_entry(wait_bit_queue_entry *wbq_entry, void *var, int flags);
int bit_wait(wait_bit_key *key, int mode);
int bit_wait_io(wait_bit_key *key, int mode);
int bit_wait_timeout(wait_bit_key *key, int mode);
int bit_wait_io_timeout(wait_bit_key *key, int mode);
void wait_bit_init(void);
