#pragma once
// Workqueue internals shared by the queueing, worker, flush, unbound and
// start-up files. Lock order: cpus_read_lock, wq_pool_mutex, a workqueue's
// mutex, wq_pool_attach_mutex, a pool's raw lock, wq_mayday_lock.
#include <korva/atomic.h>
#include <korva/completion.h>
#include <korva/idr.h>
#include <korva/list.h>
#include <asm/processor.h>
#include <korva/mmzone.h>
#include <korva/mutex.h>
#include <korva/nodemask.h>
#include <korva/percpu.h>
#include <korva/slab.h>
#include <korva/sched.h>
#include <korva/spinlock.h>
#include <korva/timer.h>
#include <korva/wait.h>
#include <korva/workqueue.h>

struct worker_pool;
struct pool_workqueue;

struct worker {
	list_head entry; // idle_list while idle
	hlist_node hentry; // busy_hash while running an item
	work_struct *current_work;
	work_func_t current_func;
	pool_workqueue *current_pwq;
	list_head scheduled;
	task_struct *task;
	worker_pool *pool;
	list_head node; // pool->workers
	unsigned long last_active;
	unsigned int flags;
	int id;
	int sleeping;
	char desc[WORKER_DESC_LEN];
	workqueue_struct *rescue_wq;
};

struct worker_pool {
	raw_spinlock_t lock;
	int cpu;
	int node;
	int id;
	unsigned int flags;
	unsigned long watchdog_ts;
	list_head worklist;
	int nr_workers;
	int nr_idle;
	list_head idle_list;
	timer_list idle_timer;
	timer_list mayday_timer;
	hlist_head busy_hash[1 << BUSY_WORKER_HASH_ORDER];
	worker *manager;
	list_head workers;
	completion *detach_completion;
	ida worker_ida;
	workqueue_attrs *attrs;
	hlist_node hash_node;
	int refcnt;
	atomic_t nr_running;
	rcu_head rcu;
};

struct alignas(1 << WORK_STRUCT_FLAG_BITS) pool_workqueue {
	worker_pool *pool;
	workqueue_struct *wq;
	int work_color;
	int flush_color;
	int refcnt;
	int nr_in_flight[WORK_NR_COLORS];
	int nr_active;
	int max_active;
	list_head delayed_works;
	list_head pwqs_node;
	list_head mayday_node;
	work_struct unbound_release_work;
	rcu_head rcu;
};
static_assert(alignof(pool_workqueue) == 256, "the data word keeps flags in the low 8 bits of the address");

struct wq_flusher {
	list_head list;
	int flush_color;
	completion done;
};

struct wq_device;

struct wq_barrier {
	work_struct work;
	completion done;
	task_struct *task;
};
void wq_barrier_func(work_struct *work);

struct workqueue_struct {
	list_head pwqs;
	list_head list;
	struct mutex mutex;
	int work_color;
	int flush_color;
	atomic_t nr_pwqs_to_flush;
	wq_flusher *first_flusher;
	list_head flusher_queue;
	list_head flusher_overflow;
	list_head maydays;
	worker *rescuer;
	int nr_drainers;
	int saved_max_active;
	workqueue_attrs *unbound_attrs;
	pool_workqueue *dfl_pwq;
	wq_device *wq_dev;
	char name[WQ_NAME_LEN];
	rcu_head rcu;
	unsigned int flags;
	// Bound: one pool_workqueue per possible CPU, indexed by CPU.
	pool_workqueue **cpu_pwqs;
	// Unbound: one per node, read under RCU.
	pool_workqueue *numa_pwq_tbl[];
};

// Global state (workqueue.cpp).
extern mutex wq_pool_mutex;
extern mutex wq_pool_attach_mutex;
extern raw_spinlock_t wq_mayday_lock;
extern list_head workqueues;
extern idr worker_pool_idr;
extern bool wq_online;
extern bool workqueue_freezing;
extern cpumask wq_unbound_cpumask;
extern kmem_cache *pwq_cache;
extern wait_queue_head wq_manager_wait;
extern workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
extern workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];
extern bool wq_numa_enabled;

DECLARE_PER_CPU(worker_pool[NR_STD_WORKER_POOLS], cpu_worker_pools);

#define for_each_cpu_worker_pool(pool, cpu)                                                       \
	for ((pool) = &per_cpu(cpu_worker_pools, cpu)[0];                                         \
	     (pool) < &per_cpu(cpu_worker_pools, cpu)[NR_STD_WORKER_POOLS]; (pool)++)

// Queueing and data word (workqueue.cpp).
worker_pool *get_work_pool(work_struct *work);
int get_work_pool_id(work_struct *work);
pool_workqueue *get_work_pwq(work_struct *work);
void set_work_pool_and_clear_pending(work_struct *work, int pool_id);
void set_work_pool_and_keep_pending(work_struct *work, int pool_id);
void insert_work(pool_workqueue *pwq, work_struct *work, list_head *head, unsigned int extra_flags);
void __queue_work(int cpu, workqueue_struct *wq, work_struct *work);
void pwq_activate_delayed_work(work_struct *work);
void pwq_dec_nr_in_flight(pool_workqueue *pwq, int color);
void get_pwq(pool_workqueue *pwq);
void put_pwq(pool_workqueue *pwq);
void put_pwq_unlocked(pool_workqueue *pwq);
void pwq_adjust_max_active(pool_workqueue *pwq);
void init_pwq(pool_workqueue *pwq, workqueue_struct *wq, worker_pool *pool);
void link_pwq(pool_workqueue *pwq);
void pwq_unbound_release_workfn(work_struct *work);
void rcu_free_wq(rcu_head *rcu);
void move_linked_works(work_struct *work, list_head *head, work_struct **nextp);
worker *current_wq_worker(void);

// Workers and pools (workqueue_worker.cpp).
int init_worker_pool(worker_pool *pool);
worker *create_worker(worker_pool *pool);
void destroy_worker(worker *worker);
int init_rescuer(workqueue_struct *wq);
worker *find_worker_executing_work(worker_pool *pool, work_struct *work);
void wake_up_worker(worker_pool *pool);
bool need_more_worker(worker_pool *pool);
void worker_attach_to_pool(worker *worker, worker_pool *pool);
void worker_detach_from_pool(worker *worker);

// Flushing (workqueue_flush.cpp).
bool __flush_work(work_struct *work, bool from_cancel);

// Unbound pools (workqueue_unbound.cpp).
int apply_workqueue_attrs_locked(workqueue_struct *wq, const workqueue_attrs *attrs);
void copy_workqueue_attrs(workqueue_attrs *to, const workqueue_attrs *from);
void put_unbound_pool(worker_pool *pool);
void wq_update_unbound_numa(workqueue_struct *wq, int cpu, bool online);
void wq_numa_init(void);
extern hlist_head unbound_pool_hash[1 << UNBOUND_POOL_HASH_ORDER];

inline void pool_lock_irq(worker_pool *pool) { raw_spin_lock_irq(&pool->lock); }
inline void pool_unlock_irq(worker_pool *pool) { raw_spin_unlock_irq(&pool->lock); }
