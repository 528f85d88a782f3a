#pragma once
// The scheduler's own records: run queues, class run queues and the class
// operation table. Only kernel/sched/ includes this.
#include <asm/processor.h>
#include <korva/bitmap.h>
#include <korva/bug.h>
#include <korva/hrtimer.h>
#include <korva/irqflags.h>
#include <korva/jump_label.h>
#include <korva/plist.h>
#include <korva/kernel.h>
#include <korva/preempt.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/smp.h>
#include <korva/smp_call.h>
#include <korva/spinlock.h>
#include <korva/stop_machine.h>
#include <korva/tick_nohz_full.h>
#include "features.h"
#include <korva/time64.h>
#include <korva/tsc.h>
#include <korva/user_ptr.h>
#include "loadweight.h"
#include "pelt_math.h"
#include "topology.h"

// Visits the CPUs of mask starting at start and wrapping past the end.
#define for_each_cpu_wrap(cpu, mask, start)                                                      \
	for ((cpu) = cpumask_next_wrap((start) - 1, (mask), (start), false); (cpu) < nr_cpu_ids;  \
	     (cpu) = cpumask_next_wrap((cpu), (mask), (start), true))

struct rq;
struct rq_flags;

// Time units come from the time headers.
constexpr u64 RUNTIME_INF = ~0ull;

// Enqueue and dequeue flags.
constexpr int ENQUEUE_WAKEUP = 0x01, ENQUEUE_RESTORE = 0x02, ENQUEUE_MOVE = 0x04;
constexpr int ENQUEUE_NOCLOCK = 0x08, ENQUEUE_HEAD = 0x10, ENQUEUE_REPLENISH = 0x20;
constexpr int ENQUEUE_MIGRATED = 0x40;
constexpr int DEQUEUE_SLEEP = 0x01, DEQUEUE_SAVE = 0x02, DEQUEUE_MOVE = 0x04, DEQUEUE_NOCLOCK = 0x08;

// Wake flags and balance flags.
constexpr int WF_SYNC = 0x01, WF_FORK = 0x02, WF_MIGRATED = 0x04;
constexpr int SD_BALANCE_EXEC = 0x04, SD_BALANCE_FORK = 0x08, SD_BALANCE_WAKE = 0x10;

// Clock-update request bits.
constexpr unsigned RQCF_REQ_SKIP = 1, RQCF_ACT_SKIP = 2, RQCF_UPDATED = 4;

// Returned by a pick that dropped the lock: a higher class may have work.
#define RETRY_TASK (reinterpret_cast<task_struct *>(~0ul))

struct callback_head {
	callback_head *next;
	void (*func)(callback_head *head);
};

struct cfs_rq {
	load_weight load;
	unsigned long runnable_weight;
	unsigned int nr_running;
	unsigned int h_nr_running;
	u64 exec_clock;
	u64 min_vruntime;
	rb_root_cached tasks_timeline;
	sched_entity *curr, *next, *last, *skip;
	unsigned int nr_spread_over;
	sched_avg avg;
	struct {
		raw_spinlock_t lock;
		int nr;
		unsigned long load_avg;
		unsigned long util_avg;
		unsigned long runnable_sum;
	} removed;
	// Load changes below this queue not yet carried into its group entity.
	long propagate;
	long prop_runnable_sum;
	// Hierarchical load: this queue's share of the CPU's load, once per jiffy.
	unsigned long h_load;
	u64 last_h_load_update;
	sched_entity *h_load_next;
	struct rq *rq;

	// Groups and bandwidth.
	unsigned long tg_load_avg_contrib;
	int on_list;
	list_head leaf_cfs_rq_list;
	struct task_group *tg;
	int runtime_enabled;
	s64 runtime_remaining;
	u64 throttled_clock;
	u64 throttled_clock_task;
	u64 throttled_clock_task_time;
	int throttled;
	int throttle_count;
	list_head throttled_list;
};

// A task group's CPU-time limit: a pool of runtime refilled every period
// and handed to the group's per-CPU queues in slices.
struct cfs_bandwidth {
	raw_spinlock_t lock;
	ktime_t period;
	u64 quota;
	u64 runtime;
	s64 hierarchical_quota;
	short idle;
	short period_active;
	hrtimer period_timer;
	hrtimer slack_timer;
	list_head throttled_cfs_rq;
	int nr_periods;
	int nr_throttled;
	u64 throttled_time;
	bool distribute_running;
};

// A group of tasks scheduled as one entity per CPU in its parent's queue.
struct task_group {
	sched_entity **se;
	struct cfs_rq **cfs_rq;
	unsigned long shares;
	atomic_long_t load_avg;
	list_head list;
	task_group *parent;
	list_head siblings;
	list_head children;
	struct cfs_bandwidth cfs_bandwidth;
};

// One list per real-time priority, with a bitmap whose bit 100 is the
// delimiter that makes the search stop.
struct rt_prio_array {
	unsigned long bitmap[BITS_TO_LONGS(MAX_RT_PRIO + 1)];
	list_head queue[MAX_RT_PRIO];
};

struct rt_rq {
	rt_prio_array active;
	unsigned int rt_nr_running;
	unsigned int rr_nr_running;
	struct {
		int curr;
		int next;
	} highest_prio;
	unsigned long rt_nr_migratory;
	unsigned long rt_nr_total;
	int overloaded;
	plist_head pushable_tasks;
	int rt_queued;
	int rt_throttled;
	u64 rt_time;
	u64 rt_runtime;
	raw_spinlock_t rt_runtime_lock;
};

struct rt_bandwidth {
	raw_spinlock_t rt_runtime_lock;
	u64 rt_period;  // ns
	u64 rt_runtime; // ns, or RUNTIME_INF
	hrtimer rt_period_timer;
	unsigned int rt_period_active;
};

struct dl_rq {
	rb_root_cached root;
	unsigned long dl_nr_running;
	struct {
		u64 curr;
		u64 next;
	} earliest_dl;
	unsigned long dl_nr_migratory;
	int overloaded;
	rb_root_cached pushable_dl_tasks_root;
	u64 running_bw;
	u64 this_bw;
	u64 extra_bw;
	u64 bw_ratio;
};

struct dl_bandwidth {
	raw_spinlock_t dl_runtime_lock;
	u64 dl_runtime;
	u64 dl_period;
};

struct rq {
	raw_spinlock_t lock;
	unsigned int nr_running;
	load_weight load;
	unsigned long nr_load_updates;
	u64 nr_switches;
	cfs_rq cfs;
	rt_rq rt;
	dl_rq dl;
	unsigned long nr_uninterruptible;
	task_struct *curr;
	task_struct *idle;
	task_struct *stop;
	void *prev_mm;
	unsigned int clock_update_flags;
	u64 clock;
	u64 clock_task;
	atomic_t nr_iowait;
	unsigned long cpu_capacity;
	unsigned long cpu_capacity_orig;
	callback_head *balance_callback;
	unsigned char idle_balance;
	int cpu;
	int online;
	list_head cfs_tasks;
	sched_avg avg_rt, avg_dl, avg_irq;
	u64 idle_stamp;
	u64 avg_idle;
	u64 max_idle_balance_cost;
	unsigned long calc_load_update;
	long calc_load_active;
	int hrtick_csd_pending;
	call_single_data_t hrtick_csd;
	hrtimer hrtick_timer;
	ktime_t hrtick_time; // expiry handed to the owning CPU by the cross-call
	sched_info rq_sched_info;
	u64 rq_cpu_time;
	unsigned int yld_count, sched_count, sched_goidle, ttwu_count, ttwu_local;
	llist_head wake_list;
	struct cpuidle_state *idle_state;
	int nr_pinned;

	// Balancing (domains, load balancing, tick-less idle balancing).
	root_domain *rd;
	sched_domain *sd;
	unsigned long cpu_load[5];
	unsigned long last_load_update_tick;
	unsigned long last_blocked_load_update_tick;
	unsigned int has_blocked_load;
	unsigned long next_balance;
	int active_balance;
	int push_cpu;
	cpu_stop_work active_balance_work;
	unsigned int nohz_tick_stopped;
	atomic_t nohz_flags;

	// Group queues with runnable or not yet decayed entities, children
	// before parents; the insertion point while a branch is added.
	list_head leaf_cfs_rq_list;
	list_head *tmp_alone_branch;
	u64 prev_steal_time;
};

DECLARE_PER_CPU(rq, runqueues);
#define cpu_rq(cpu) (&per_cpu(runqueues, (cpu)))
#define this_rq() this_cpu_ptr(&runqueues)
#define task_rq(p) cpu_rq(task_cpu(p))

struct rq_flags {
	unsigned long flags;
	unsigned int clock_update_flags;
};

struct sched_class {
	const sched_class *next;
	void (*enqueue_task)(rq *rq, task_struct *p, int flags);
	void (*dequeue_task)(rq *rq, task_struct *p, int flags);
	void (*yield_task)(rq *rq);
	bool (*yield_to_task)(rq *rq, task_struct *p, bool preempt);
	void (*check_preempt_curr)(rq *rq, task_struct *p, int flags);
	task_struct *(*pick_next_task)(rq *rq, task_struct *prev, rq_flags *rf);
	void (*put_prev_task)(rq *rq, task_struct *p);
	int (*select_task_rq)(task_struct *p, int task_cpu, int sd_flag, int flags);
	void (*migrate_task_rq)(task_struct *p, int new_cpu);
	void (*task_woken)(rq *rq, task_struct *p);
	void (*set_cpus_allowed)(task_struct *p, const cpumask *newmask);
	void (*rq_online)(rq *rq);
	void (*rq_offline)(rq *rq);
	void (*set_curr_task)(rq *rq);
	void (*task_tick)(rq *rq, task_struct *p, int queued);
	void (*task_fork)(task_struct *p);
	void (*task_dead)(task_struct *p);
	void (*switched_from)(rq *rq, task_struct *p);
	void (*switched_to)(rq *rq, task_struct *p);
	void (*prio_changed)(rq *rq, task_struct *p, int oldprio);
	unsigned int (*get_rr_interval)(rq *rq, task_struct *p);
	void (*update_curr)(rq *rq);
	void (*task_change_group)(task_struct *p, int type);
};

extern const sched_class stop_sched_class, dl_sched_class, rt_sched_class, fair_sched_class,
	idle_sched_class;
#define sched_class_highest (&stop_sched_class)
#define for_each_class(c) for (const sched_class *c = sched_class_highest; c; c = c->next)

// Policies and priorities.
inline bool fair_policy(int policy) { return policy == SCHED_NORMAL || policy == SCHED_BATCH; }
inline bool idle_policy(int policy) { return policy == SCHED_IDLE; }
inline bool rt_policy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }
inline bool dl_policy(int policy) { return policy == SCHED_DEADLINE; }
inline bool valid_policy(int policy)
{
	return idle_policy(policy) || fair_policy(policy) || rt_policy(policy) || dl_policy(policy);
}
inline bool dl_prio(int prio) { return prio < MAX_DL_PRIO; }
inline bool rt_prio(int prio) { return prio < MAX_RT_PRIO; }
inline bool dl_task(const task_struct *p) { return dl_prio(p->prio); }
inline bool rt_task(const task_struct *p) { return rt_prio(p->prio); }
inline bool task_has_dl_policy(const task_struct *p) { return dl_policy(p->policy); }
inline bool task_has_rt_policy(const task_struct *p) { return rt_policy(p->policy); }
inline bool task_has_idle_policy(const task_struct *p) { return idle_policy(p->policy); }
inline bool task_on_rq_queued(const task_struct *p) { return p->on_rq == 1; }
inline bool sched_task_on_rq(const task_struct *p) { return task_on_rq_queued(p); }
inline int __migrate_disabled(const task_struct *p) { return p->migrate_disable; }
inline bool task_on_rq_migrating(const task_struct *p) { return READ_ONCE(p->on_rq) == 2; }
inline bool task_running(rq *, const task_struct *p) { return p->on_cpu; }
inline bool task_current(rq *rq, const task_struct *p) { return rq->curr == p; }
inline int cpu_of(const rq *rq) { return rq->cpu; }

// Clock.
void update_rq_clock(rq *rq);
inline u64 rq_clock(rq *rq) { return rq->clock; }
inline u64 rq_clock_task(rq *rq) { return rq->clock_task; }
inline void rq_clock_skip_update(rq *rq) { rq->clock_update_flags |= RQCF_REQ_SKIP; }

// Locking.
rq *task_rq_lock(task_struct *p, rq_flags *rf);
rq *__task_rq_lock(task_struct *p, rq_flags *rf);
void task_rq_unlock(rq *rq, task_struct *p, rq_flags *rf);
inline void __task_rq_unlock(rq *rq, rq_flags *) { raw_spin_unlock(&rq->lock); }
void double_rq_lock(rq *rq1, rq *rq2);
void double_rq_unlock(rq *rq1, rq *rq2);

// Takes busiest's lock as well as this_rq's, which is dropped first so that
// both are taken in address order: the caller must re-check what it read.
inline void double_lock_balance(rq *this_rq, rq *busiest)
{
	raw_spin_unlock(&this_rq->lock);
	double_rq_lock(this_rq, busiest);
}
inline void double_unlock_balance(rq *, rq *busiest) { raw_spin_unlock(&busiest->lock); }

// Queueing and preemption.
void activate_task(rq *rq, task_struct *p, int flags);
void deactivate_task(rq *rq, task_struct *p, int flags);
void check_preempt_curr(rq *rq, task_struct *p, int flags);
void resched_curr(rq *rq);
void __resched_curr_lazy_remote(rq *rq);
// Fair-over-fair preemption waits for the next preemption point that holds
// no lazy count; a request for another CPU needs its interrupt unless it
// polls.
inline void resched_curr_lazy(rq *rq)
{
	if (!sched_feat(PREEMPT_LAZY)) {
		resched_curr(rq);
		return;
	}
	task_struct *curr = rq->curr;
	if (test_tsk_need_resched(curr) || test_tsk_need_resched_lazy(curr))
		return;
	set_tsk_thread_flag(curr, TIF_NEED_RESCHED_LAZY);
	if (cpu_of(rq) != smp_processor_id())
		__resched_curr_lazy_remote(rq);
}
inline void add_nr_running(rq *rq, unsigned count)
{
	rq->nr_running += count;
	sched_update_tick_dependency(rq);
}
inline void sub_nr_running(rq *rq, unsigned count)
{
	rq->nr_running -= count;
	sched_update_tick_dependency(rq);
}
void set_task_cpu(task_struct *p, unsigned int cpu);
void __set_task_cpu(task_struct *p, unsigned int cpu);
int select_fallback_rq(int cpu, task_struct *p);
bool is_cpu_allowed(task_struct *p, int cpu);
void set_cpus_allowed_common(task_struct *p, const cpumask *new_mask);
int select_task_rq_common_interim(task_struct *p, int cpu);
void queue_balance_callback(struct rq *rq, callback_head *head, void (*func)(struct rq *rq));
void __balance_callback(rq *rq);
inline void balance_callback(rq *rq)
{
	if (unlikely(rq->balance_callback))
		__balance_callback(rq);
}
void update_rt_migration(rt_rq *rt_rq);
void update_dl_migration(dl_rq *dl_rq);

// Class helpers shared between files.
void set_load_weight(task_struct *p, bool update_load);
void init_cfs_rq(cfs_rq *cfs_rq);
void init_rt_rq(rt_rq *rt_rq);
void init_dl_rq(dl_rq *dl_rq);
void init_entity_runnable_average(sched_entity *se);
void post_init_entity_util_avg(sched_entity *se);
void init_sched_fair_class(void);
void init_rt_bandwidth(rt_bandwidth *rt_b, u64 period, u64 runtime);
void init_dl_bandwidth(dl_bandwidth *dl_b, u64 period, u64 runtime);
void init_dl_task_timer(sched_dl_entity *dl_se);
void init_dl_inactive_task_timer(sched_dl_entity *dl_se);
void __dl_clear_params(task_struct *p);
void __setparam_dl(task_struct *p, const struct sched_attr *attr);
void __getparam_dl(task_struct *p, struct sched_attr *attr);
bool __checkparam_dl(const struct sched_attr *attr);
bool dl_param_changed(task_struct *p, const struct sched_attr *attr);
void hrtick_rq_init(rq *rq);
void calc_global_load_tick(rq *rq);
int update_rt_rq_load_avg(u64 now, rq *rq, int running);
int update_dl_rq_load_avg(u64 now, rq *rq, int running);
int update_irq_load_avg(rq *rq, u64 running);
int sched_dl_overflow(task_struct *p, int policy, const struct sched_attr *attr);
extern int scheduler_running;
unsigned long to_ratio(u64 period, u64 runtime);
int sched_rr_timeslice_jiffies(void);
extern rt_bandwidth def_rt_bandwidth;
extern dl_bandwidth def_dl_bandwidth;
extern unsigned int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
extern int sched_rr_timeslice;
extern int sysctl_sched_rr_timeslice;
constexpr int RR_TIMESLICE = 25; // ticks: 100 ms
// The settings in nanoseconds; a negative runtime means no limit.
inline u64 global_rt_period() { return static_cast<u64>(sysctl_sched_rt_period) * NSEC_PER_USEC; }
inline u64 global_rt_runtime()
{
	return sysctl_sched_rt_runtime < 0 ? RUNTIME_INF : static_cast<u64>(sysctl_sched_rt_runtime) * NSEC_PER_USEC;
}
int sched_dl_global_validate(void);
void sched_dl_do_global(void);
struct ctl_table;
int sched_rt_handler(ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos);
int sched_rr_handler(ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos);
extern unsigned int sysctl_sched_latency, sysctl_sched_min_granularity,
	sysctl_sched_wakeup_granularity, sched_nr_latency;
extern unsigned int sysctl_sched_child_runs_first;
u64 sched_clock_cpu(int cpu);
u64 sched_clock(void);
void sched_clock_tick(void);
// The run-queue clock's read: with a stable clock it is the raw clock plus
// the offset, read here without a call through the filtered path.
extern bool __sched_clock_stable;
extern u64 __sched_clock_offset;
inline u64 rq_sched_clock(int cpu)
{
	if (likely(__sched_clock_stable))
		return native_sched_clock_preempt_off() + __sched_clock_offset;
	return sched_clock_cpu(cpu);
}
// Scheduler statistics: off at start-up unless "schedstats=enable".
// INTERIM (docs/interim.md): a plain flag, not a patched branch; the
// setting's handler has no sysctl row to serve yet.
extern bool sched_schedstats;
extern bool __sched_schedstats;
void set_schedstats(bool enabled);
int setup_schedstats(char *str);
int sysctl_schedstats(ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos);
inline bool schedstat_enabled() { return unlikely(sched_schedstats); }
void hrtick_start(rq *rq, u64 delay);
void hrtick_clear(rq *rq);
// The slice-end tick needs the CPU up and its timers in high-resolution
// mode: on the periodic tick it could not fire any sooner.
inline bool hrtick_enabled(rq *rq)
{
	return sched_feat(HRTICK) && cpu_active(static_cast<unsigned>(rq->cpu)) &&
	       rq->hrtick_timer.base->cpu_base->hres_active;
}
void __sched_fork(unsigned long clone_flags, task_struct *p);
int sched_fork(unsigned long clone_flags, task_struct *p);
void init_idle(task_struct *idle, int cpu);
void idle_task_exit_interim(void);
void cpu_idle_poll_ctrl(bool enable);
void sched_idle_set_state(struct cpuidle_state *idle_state);
__noreturn void cpu_startup_entry(int state);

// The lazy preemption count lives in the running task's thread information.
inline void preempt_lazy_disable() { current->thread_info.preempt_lazy_count++; barrier(); }
inline void preempt_lazy_enable()
{
	barrier();
	current->thread_info.preempt_lazy_count--;
}

inline void put_prev_task(rq *rq, task_struct *prev) { prev->sched_class->put_prev_task(rq, prev); }
inline void set_curr_task(rq *rq, task_struct *curr) { curr->sched_class->set_curr_task(rq); }

// The scheduling system calls, reached from the kernel until programs
// exist.
#include <korva/sched_attr.h>
#include <korva/user_ptr.h>
struct __kernel_timespec_sched;
long sys_sched_setattr(int pid, user_ptr<sched_attr> uattr, unsigned int flags);
long sys_sched_getattr(int pid, user_ptr<sched_attr> uattr, unsigned int size, unsigned int flags);
long sys_sched_setscheduler(int pid, int policy, user_ptr<const sched_param> param);
long sys_sched_setparam(int pid, user_ptr<const sched_param> param);
long sys_sched_getscheduler(int pid);
long sys_sched_getparam(int pid, user_ptr<sched_param> param);
long sys_sched_get_priority_max(int policy);
long sys_sched_get_priority_min(int policy);
long sys_nice(int increment);
long sys_sched_setaffinity(int pid, unsigned int len, user_ptr<const unsigned long> user_mask_ptr);
long sys_sched_getaffinity(int pid, unsigned int len, user_ptr<unsigned long> user_mask_ptr);
long __x64_sys_sched_yield(void);
int sched_setscheduler(task_struct *p, int policy, const sched_param *param);
int sched_setscheduler_nocheck(task_struct *p, int policy, const sched_param *param);
int sched_setattr(task_struct *p, const sched_attr *attr);
int sched_setattr_nocheck(task_struct *p, const sched_attr *attr);
void sched_ttwu_pending(void);
bool sched_can_stop_tick(rq *rq);
extern int cpu_idle_force_poll;

// Balancing and placement of the fair class.
int select_task_rq_fair(task_struct *p, int prev_cpu, int sd_flag, int wake_flags);
int idle_balance(rq *this_rq, rq_flags *rf);
void trigger_load_balance(rq *rq);
void cpu_load_update_active(rq *this_rq);
void update_max_interval(void);
void init_sched_fair_balance(void);
void sync_entity_load_avg(sched_entity *se);
void update_blocked_averages(int cpu);
void nohz_balance_enter_idle(int cpu);
void nohz_balance_exit_idle(rq *rq);
bool got_nohz_idle_kick(void);
void kick_ilb(unsigned int flags);
int load_balance(int this_cpu, rq *this_rq, sched_domain *sd, cpu_idle_type idle, int *continue_balancing);
void __update_idle_core(rq *rq);
extern int sched_smt_present;
extern unsigned long max_load_balance_interval;
extern unsigned int sysctl_sched_nr_migrate;
extern unsigned int sysctl_sched_migration_cost;
bool dl_cpu_busy(unsigned int cpu);
int dl_task_can_attach(task_struct *p, const cpumask *cs_cpus_allowed);
int dl_cpuset_cpumask_can_shrink(const cpumask *cur, const cpumask *trial);
int cpuset_cpumask_can_shrink(const cpumask *cur, const cpumask *trial);
int task_can_attach(task_struct *p, const cpumask *cs_cpus_allowed);
void init_sched_rt_class(void);
bool sched_rt_bandwidth_account(rt_rq *rt_rq);
int try_to_unthrottle_rt_rq(rt_rq *rt_rq);
void init_sched_dl_class(void);
int alloc_rt_sched_group(task_group *tg, task_group *parent);
void free_rt_sched_group(task_group *tg);
void sched_init_smp(void);
int available_idle_cpu(int cpu);
bool cpus_share_cache(int this_cpu, int that_cpu);
void wake_up_if_idle(int cpu);

// Task groups and bandwidth control of the fair class.
extern task_group root_task_group;
extern list_head task_groups;
inline task_group *task_group_of(const task_struct *p)
{
	return p->sched_task_group ? p->sched_task_group : &root_task_group;
}
void set_task_rq_fair(sched_entity *se, cfs_rq *prev, cfs_rq *next);
// Points the task's entity at its group's queue and entity on cpu.
inline void set_task_rq(task_struct *p, unsigned int cpu)
{
	task_group *tg = task_group_of(p);
	set_task_rq_fair(&p->se, p->se.cfs_rq, tg->cfs_rq[cpu]);
	p->se.cfs_rq = tg->cfs_rq[cpu];
	p->se.parent = tg->se[cpu];
}
constexpr unsigned long MIN_SHARES = 1ul << 1, MAX_SHARES = 1ul << 18;
constexpr int TASK_SET_GROUP = 0, TASK_MOVE_GROUP = 1;
int alloc_fair_sched_group(task_group *tg, task_group *parent);
void online_fair_sched_group(task_group *tg);
void unregister_fair_sched_group(task_group *tg);
void free_fair_sched_group(task_group *tg);
int sched_group_set_shares(task_group *tg, unsigned long shares);
void init_tg_cfs_entry(task_group *tg, cfs_rq *cfs_rq, sched_entity *se, int cpu, sched_entity *parent);
void init_cfs_bandwidth(cfs_bandwidth *cfs_b);
void start_cfs_bandwidth(cfs_bandwidth *cfs_b);
void __refill_cfs_bandwidth_runtime(cfs_bandwidth *cfs_b);
void unthrottle_cfs_rq(cfs_rq *cfs_rq);
void throttle_cfs_rq(cfs_rq *cfs_rq);
void cfs_bandwidth_usage_inc(void);
void cfs_bandwidth_usage_dec(void);
// Bandwidth limits are rare: every enqueue, dequeue and pick tests this
// key before anything of them.
DECLARE_STATIC_KEY_FALSE(__cfs_bandwidth_used);
inline bool cfs_bandwidth_used(void) { return static_branch_unlikely(&__cfs_bandwidth_used); }
inline int cfs_rq_throttled(const cfs_rq *cfs_rq) { return cfs_bandwidth_used() && cfs_rq->throttled; }
inline int throttled_hierarchy(const cfs_rq *cfs_rq) { return cfs_bandwidth_used() && cfs_rq->throttle_count; }
int throttled_lb_pair(task_group *tg, int src_cpu, int dest_cpu);
void update_runtime_enabled(rq *rq);
void unthrottle_offline_cfs_rqs(rq *rq);
using tg_visitor = int (*)(task_group *, void *);
int walk_tg_tree_from(task_group *from, tg_visitor down, tg_visitor up, void *data);
int tg_nop(task_group *tg, void *data);
void sched_init_root_task_group(void);
extern unsigned int sysctl_sched_cfs_bandwidth_slice;

// Interfaces of the per-entity code that the group and bandwidth code share.
void enqueue_entity(cfs_rq *cfs_rq, sched_entity *se, int flags);
void dequeue_entity(cfs_rq *cfs_rq, sched_entity *se, int flags);
void attach_entity_cfs_rq(sched_entity *se);
bool list_add_leaf_cfs_rq(cfs_rq *cfs_rq);
void list_del_leaf_cfs_rq(cfs_rq *cfs_rq);
void remove_entity_load_avg(sched_entity *se);
void update_load_avg_group(cfs_rq *cfs_rq, sched_entity *se);
int __propagate_entity_load_avg(sched_entity *se);
void update_cfs_rq_h_load(cfs_rq *cfs_rq);
void __account_cfs_rq_runtime(cfs_rq *cfs_rq, u64 delta_exec);
bool __check_cfs_rq_runtime(cfs_rq *cfs_rq);
void __check_enqueue_throttle(cfs_rq *cfs_rq);
void __return_cfs_rq_runtime(cfs_rq *cfs_rq);
inline void account_cfs_rq_runtime(cfs_rq *cfs_rq, u64 delta_exec)
{
	if (cfs_bandwidth_used() && cfs_rq->runtime_enabled)
		__account_cfs_rq_runtime(cfs_rq, delta_exec);
}
inline bool check_cfs_rq_runtime(cfs_rq *cfs_rq) { return cfs_bandwidth_used() && __check_cfs_rq_runtime(cfs_rq); }
inline void check_enqueue_throttle(cfs_rq *cfs_rq)
{
	if (cfs_bandwidth_used())
		__check_enqueue_throttle(cfs_rq);
}
inline void return_cfs_rq_runtime(cfs_rq *cfs_rq)
{
	if (cfs_bandwidth_used() && cfs_rq->runtime_enabled && !cfs_rq->nr_running)
		__return_cfs_rq_runtime(cfs_rq);
}
inline cfs_rq *group_cfs_rq(sched_entity *se) { return se->my_q; }
inline bool entity_is_task(const sched_entity *se) { return !se->my_q; }
// A group entity's weight follows its queue's share of the group; a task's
// is its own.
void __update_cfs_group(sched_entity *se);
inline void update_cfs_group(sched_entity *se)
{
	if (se->my_q)
		__update_cfs_group(se);
}
#define for_each_sched_entity(se) for (; se; se = se->parent)

// CPU time accounting.
void account_process_tick(task_struct *p, int user_tick);
void vtime_common_task_switch(task_struct *prev);
void vtime_init_idle(task_struct *tsk, int cpu);
