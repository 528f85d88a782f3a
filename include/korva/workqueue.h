#pragma once
// Workqueues: deferred functions ("work items") run in process context by
// worker threads of per-CPU or unbound worker pools. A caller embeds a
// work_struct in its own object; the PENDING bit of the item's data word is
// the token that says who may queue it.
#include <korva/atomic.h>
#include <korva/compiler.h>
#include <korva/cpumask.h>
#include <korva/list.h>
#include <korva/rcupdate.h>
#include <korva/timer.h>
#include <korva/types.h>
#include <korva/workqueue_calc.h>

struct work_struct;
using work_func_t = void (*)(work_struct *work);

struct work_struct {
	atomic_long_t data;
	list_head entry;
	work_func_t func;
};

struct delayed_work {
	work_struct work;
	timer_list timer;
	struct workqueue_struct *wq;
	int cpu;
};

struct rcu_work {
	work_struct work;
	rcu_head rcu;
	struct workqueue_struct *wq;
};

struct execute_work {
	work_struct work;
};

struct workqueue_attrs {
	int nice;
	struct cpumask cpumask;
	bool no_numa;
};

inline delayed_work *to_delayed_work(work_struct *work) { return container_of(work, delayed_work, work); }
inline rcu_work *to_rcu_work(work_struct *work) { return container_of(work, rcu_work, work); }

inline void __init_work(work_struct *work, work_func_t func)
{
	work->data.counter = static_cast<s64>(WORK_STRUCT_NO_POOL);
	INIT_LIST_HEAD(&work->entry);
	work->func = func;
}
#define INIT_WORK(work, fn) __init_work((work), (fn))
#define INIT_WORK_ONSTACK(work, fn) __init_work((work), (fn))
#define __WORK_INITIALIZER(n, f) {{static_cast<s64>(WORK_STRUCT_NO_POOL)}, {&(n).entry, &(n).entry}, (f)}
#define DECLARE_WORK(n, f) work_struct n = __WORK_INITIALIZER(n, f)

void delayed_work_timer_fn(timer_list *t);
inline void __init_delayed_work(delayed_work *dwork, work_func_t func, unsigned int tflags)
{
	__init_work(&dwork->work, func);
	timer_setup(&dwork->timer, delayed_work_timer_fn, tflags | TIMER_IRQSAFE);
	dwork->wq = nullptr;
	dwork->cpu = 0;
}
#define INIT_DELAYED_WORK(dw, fn) __init_delayed_work((dw), (fn), 0)
#define INIT_DELAYED_WORK_ONSTACK(dw, fn) __init_delayed_work((dw), (fn), 0)
#define INIT_DEFERRABLE_WORK(dw, fn) __init_delayed_work((dw), (fn), TIMER_DEFERRABLE)
inline void INIT_RCU_WORK(rcu_work *rw, work_func_t fn) { __init_work(&rw->work, fn); }

inline unsigned long *work_data_bits(work_struct *work) { return reinterpret_cast<unsigned long *>(&work->data.counter); }
inline bool work_pending(const work_struct *work)
{
	return (static_cast<unsigned long>(__atomic_load_n(&work->data.counter, __ATOMIC_RELAXED)) &
		WORK_STRUCT_PENDING) != 0;
}
inline bool delayed_work_pending(const delayed_work *w) { return work_pending(&w->work); }

// The system workqueues.
extern struct workqueue_struct *system_wq;
extern struct workqueue_struct *system_highpri_wq;
extern struct workqueue_struct *system_long_wq;
extern struct workqueue_struct *system_unbound_wq;
extern struct workqueue_struct *system_freezable_wq;
extern struct workqueue_struct *system_power_efficient_wq;
extern struct workqueue_struct *system_freezable_power_efficient_wq;

struct lock_class_key;
__printf(1, 6) workqueue_struct *__alloc_workqueue_key(const char *fmt, unsigned int flags, int max_active,
						       lock_class_key *key, const char *lock_name, ...);
#define alloc_workqueue(fmt, flags, max_active, ...)                                              \
	__alloc_workqueue_key((fmt), (flags), (max_active), nullptr, nullptr, ##__VA_ARGS__)
#define alloc_ordered_workqueue(fmt, flags, ...)                                                 \
	alloc_workqueue(fmt, WQ_UNBOUND | __WQ_ORDERED | __WQ_ORDERED_EXPLICIT | (flags), 1, ##__VA_ARGS__)
#define create_workqueue(name) alloc_workqueue("%s", __WQ_LEGACY | WQ_MEM_RECLAIM, 1, (name))
#define create_singlethread_workqueue(name)                                                       \
	alloc_ordered_workqueue("%s", __WQ_LEGACY | WQ_MEM_RECLAIM, name)
void destroy_workqueue(workqueue_struct *wq);

workqueue_attrs *alloc_workqueue_attrs(void);
void free_workqueue_attrs(workqueue_attrs *attrs);
int apply_workqueue_attrs(workqueue_struct *wq, const workqueue_attrs *attrs);
int workqueue_set_unbound_cpumask(cpumask *mask);

bool queue_work_on(int cpu, workqueue_struct *wq, work_struct *work);
bool queue_delayed_work_on(int cpu, workqueue_struct *wq, delayed_work *work, unsigned long delay);
bool mod_delayed_work_on(int cpu, workqueue_struct *wq, delayed_work *dwork, unsigned long delay);
bool queue_rcu_work(workqueue_struct *wq, rcu_work *rwork);

void flush_workqueue(workqueue_struct *wq);
void drain_workqueue(workqueue_struct *wq);
int schedule_on_each_cpu(work_func_t func);
int execute_in_process_context(work_func_t fn, execute_work *ew);

bool flush_work(work_struct *work);
bool cancel_work_sync(work_struct *work);
bool flush_delayed_work(delayed_work *dwork);
bool cancel_delayed_work(delayed_work *dwork);
bool cancel_delayed_work_sync(delayed_work *dwork);
bool flush_rcu_work(rcu_work *rwork);

void workqueue_set_max_active(workqueue_struct *wq, int max_active);
work_struct *current_work(void);
bool current_is_workqueue_rescuer(void);
bool workqueue_congested(int cpu, workqueue_struct *wq);
unsigned int work_busy(work_struct *work);
__printf(1, 2) void set_worker_desc(const char *fmt, ...);
struct task_struct;
void print_worker_info(const char *log_lvl, task_struct *task);
void show_workqueue_state(void);
void wq_worker_comm(char *buf, size_t size, task_struct *task);
void wq_worker_sleeping(task_struct *task);
void wq_worker_running(task_struct *task);

long work_on_cpu(int cpu, long (*fn)(void *), void *arg);
long work_on_cpu_safe(int cpu, long (*fn)(void *), void *arg);

void freeze_workqueues_begin(void);
bool freeze_workqueues_busy(void);
void thaw_workqueues(void);

void workqueue_init_early(void);
void workqueue_init(void);
int workqueue_prepare_cpu(unsigned int cpu);
int workqueue_online_cpu(unsigned int cpu);
int workqueue_offline_cpu(unsigned int cpu);

inline bool queue_work(workqueue_struct *wq, work_struct *work) { return queue_work_on(WORK_CPU_UNBOUND, wq, work); }
inline bool queue_delayed_work(workqueue_struct *wq, delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
inline bool mod_delayed_work(workqueue_struct *wq, delayed_work *dwork, unsigned long delay)
{
	return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
inline bool schedule_work_on(int cpu, work_struct *work) { return queue_work_on(cpu, system_wq, work); }
inline bool schedule_work(work_struct *work) { return queue_work(system_wq, work); }
inline bool schedule_delayed_work_on(int cpu, delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(cpu, system_wq, dwork, delay);
}
inline bool schedule_delayed_work(delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work(system_wq, dwork, delay);
}
inline void flush_scheduled_work(void) { flush_workqueue(system_wq); }

#ifdef KORVA_HOST
// Host test programs have no worker threads: queued items wait until a test
// runs them all here (or waits for one with flush_work). Returns how many ran.
unsigned int host_run_queued_work(void);
#endif
