#pragma once
// Kernel threads: every one is forked by kthreadd (process 2) and carries a
// small control block with its stop and park requests; kthread workers run
// queued work items one at a time in their own thread.
#include <korva/completion.h>
#include <korva/cpumask.h>
#include <korva/kernel.h>
#include <korva/list.h>
#include <korva/sched.h>
#include <korva/spinlock_types.h>
#include <korva/timer.h>

__printf(4, 5) task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
						   const char *namefmt, ...);
task_struct *__kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char *namefmt,
				      va_list args);
#define kthread_create(threadfn, data, namefmt, ...) kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)
task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu, const char *namefmt);

// Creates the thread and wakes it; an error pointer on failure.
#define kthread_run(threadfn, data, namefmt, ...)                                                   \
	({                                                                                          \
		task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__);           \
		if (!IS_ERR(__k))                                                                   \
			wake_up_process(__k);                                                       \
		__k;                                                                                \
	})

struct sched_param;
int sched_setscheduler_nocheck(task_struct *p, int policy, const sched_param *param);

void kthread_bind(task_struct *k, unsigned int cpu);
void kthread_bind_mask(task_struct *k, const cpumask *mask);
void kthread_set_per_cpu(task_struct *k, int cpu);
bool kthread_is_per_cpu(task_struct *k);
bool kthread_should_stop(void);
bool kthread_should_park(void);
bool kthread_freezable_should_stop(bool *was_frozen);
void kthread_parkme(void);
int kthread_park(task_struct *k);
void kthread_unpark(task_struct *k);
int kthread_stop(task_struct *k);
void *kthread_data(task_struct *k);
void *kthread_probe_data(task_struct *k);
void free_kthread_struct(task_struct *k);
int tsk_fork_get_node(task_struct *tsk);
int kthreadd(void *unused);
extern task_struct *kthreadd_task;

// kthread workers.
constexpr unsigned int KTW_FREEZABLE = 1;

struct kthread_work;
using kthread_work_func_t = void (*)(kthread_work *work);

struct kthread_worker {
	unsigned int flags;
	raw_spinlock_t lock;
	list_head work_list;
	list_head delayed_work_list;
	task_struct *task;
	kthread_work *current_work;
};

struct kthread_work {
	list_head node;
	kthread_work_func_t func;
	kthread_worker *worker;
	int canceling;
};

struct kthread_delayed_work {
	kthread_work work;
	timer_list timer;
};

void __kthread_init_worker(kthread_worker *worker, const char *name);
#define kthread_init_worker(worker) __kthread_init_worker((worker), #worker)
inline void kthread_init_work(kthread_work *work, kthread_work_func_t fn)
{
	*work = {};
	INIT_LIST_HEAD(&work->node);
	work->func = fn;
}
void kthread_delayed_work_timer_fn(timer_list *t);
inline void kthread_init_delayed_work(kthread_delayed_work *dwork, kthread_work_func_t fn)
{
	kthread_init_work(&dwork->work, fn);
	timer_setup(&dwork->timer, kthread_delayed_work_timer_fn, 0);
}

int kthread_worker_fn(void *worker_ptr);
__printf(2, 3) kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...);
__printf(3, 4) kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags, const char namefmt[], ...);
bool kthread_queue_work(kthread_worker *worker, kthread_work *work);
bool kthread_queue_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay);
bool kthread_mod_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay);
void kthread_flush_work(kthread_work *work);
void kthread_flush_worker(kthread_worker *worker);
bool kthread_cancel_work_sync(kthread_work *work);
bool kthread_cancel_delayed_work_sync(kthread_delayed_work *work);
void kthread_destroy_worker(kthread_worker *worker);
