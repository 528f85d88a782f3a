#pragma once
// The task record: one thread of control. Each subsystem keeps its fields
// in its own group below; a group is added to by the subsystem that owns it.
#include <asm/thread_info.h>
#include <asm/thread_struct.h>
#include <korva/atomic.h>
#include <korva/compiler.h>
#include <korva/cpumask.h>
#include <korva/hrtimer_types.h>
#include <korva/list.h>
#include <korva/llist.h>
#include <korva/percpu.h>
#include <korva/plist.h>
#include <korva/rbtree.h>
#include <korva/restart_block.h>
#include <korva/sched/cputime_types.h>
#include <korva/sched/wake_q.h>
#include <korva/spinlock.h>
#include <korva/rcu_types.h>
#include <korva/rwlock.h>
#include <korva/types.h>

constexpr int TASK_COMM_LEN = 16;

// Task states (the `state` field).
constexpr long TASK_RUNNING = 0x0000;
constexpr long TASK_INTERRUPTIBLE = 0x0001;
constexpr long TASK_UNINTERRUPTIBLE = 0x0002;
constexpr long __TASK_STOPPED = 0x0004;
constexpr long __TASK_TRACED = 0x0008;
constexpr long EXIT_DEAD = 0x0010;
constexpr long EXIT_ZOMBIE = 0x0020;
constexpr long TASK_PARKED = 0x0040;
constexpr long TASK_DEAD = 0x0080;
constexpr long TASK_WAKEKILL = 0x0100;
constexpr long TASK_WAKING = 0x0200;
constexpr long TASK_NOLOAD = 0x0400;
constexpr long TASK_NEW = 0x0800;
constexpr long TASK_KILLABLE = TASK_WAKEKILL | TASK_UNINTERRUPTIBLE;
constexpr long TASK_IDLE = TASK_UNINTERRUPTIBLE | TASK_NOLOAD;
constexpr long TASK_NORMAL = TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE;

// Task flags (the `flags` field).
constexpr unsigned int PF_IN_SOFTIRQ = 0x00000001;
constexpr unsigned int PF_IDLE = 0x00000002;
constexpr unsigned int PF_EXITING = 0x00000004;
constexpr unsigned int PF_VCPU = 0x00000010;
constexpr unsigned int PF_WQ_WORKER = 0x00000020;
constexpr unsigned int PF_FORKNOEXEC = 0x00000040;
constexpr unsigned int PF_SUPERPRIV = 0x00000100;
constexpr unsigned int PF_MEMALLOC = 0x00000800;
constexpr unsigned int PF_NOFREEZE = 0x00008000;
constexpr unsigned int PF_KTHREAD = 0x00200000;
constexpr unsigned int PF_NO_SETAFFINITY = 0x04000000;

// Scheduling policies.
constexpr unsigned int SCHED_NORMAL = 0;
constexpr unsigned int SCHED_FIFO = 1;
constexpr unsigned int SCHED_RR = 2;
constexpr unsigned int SCHED_BATCH = 3;
constexpr unsigned int SCHED_IDLE = 5;
constexpr unsigned int SCHED_DEADLINE = 6;
constexpr unsigned int SCHED_RESET_ON_FORK = 0x40000000;

constexpr int MAX_NICE = 19, MIN_NICE = -20;
constexpr int MAX_USER_RT_PRIO = 100, MAX_RT_PRIO = MAX_USER_RT_PRIO;
constexpr int MAX_PRIO = MAX_RT_PRIO + 40;
constexpr int DEFAULT_PRIO = MAX_RT_PRIO + 20;
constexpr int MAX_DL_PRIO = 0;
constexpr int NICE_TO_PRIO(int nice) { return nice + DEFAULT_PRIO; }
constexpr int PRIO_TO_NICE(int prio) { return prio - DEFAULT_PRIO; }

struct sched_class;
struct cfs_rq;
struct rt_rq;
struct task_struct;

struct load_weight {
	unsigned long weight;
	u32 inv_weight;
};

struct util_est {
	unsigned int enqueued;
	unsigned int ewma;
};

// Load tracking of one entity or queue, in 1024-ns units.
struct sched_avg {
	u64 last_update_time;
	u64 load_sum;
	u64 runnable_load_sum;
	u32 util_sum;
	u32 period_contrib;
	unsigned long load_avg;
	unsigned long runnable_load_avg;
	unsigned long util_avg;
	struct util_est util_est;
};

struct sched_entity {
	struct load_weight load;
	unsigned long runnable_weight;
	rb_node run_node;
	list_head group_node;
	unsigned int on_rq;
	u64 exec_start;
	u64 sum_exec_runtime;
	u64 vruntime;
	u64 prev_sum_exec_runtime;
	u64 nr_migrations;
	int depth;
	sched_entity *parent;
	struct cfs_rq *cfs_rq; // queue this entity is (to be) queued on
	struct cfs_rq *my_q;   // queue this entity owns (groups only)
	sched_avg avg;
};

struct sched_rt_entity {
	list_head run_list;
	unsigned long timeout;
	unsigned long watchdog_stamp;
	unsigned int time_slice;
	unsigned short on_rq;
	unsigned short on_list;
	sched_rt_entity *back;
	sched_rt_entity *parent;
	struct rt_rq *rt_rq;
	struct rt_rq *my_q;
};

struct sched_dl_entity {
	struct rb_node rb_node;
	u64 dl_runtime;
	u64 dl_deadline;
	u64 dl_period;
	u64 dl_bw;
	u64 dl_density;
	s64 runtime;
	u64 deadline;
	unsigned int flags;
	unsigned int dl_throttled : 1;
	unsigned int dl_boosted : 1;
	unsigned int dl_yielded : 1;
	unsigned int dl_non_contending : 1;
	unsigned int dl_overrun : 1;
	hrtimer dl_timer;
	hrtimer inactive_timer;
};

struct sched_info {
	unsigned long pcount;
	u64 run_delay;
	u64 last_arrival;
	u64 last_queued;
};

// Per-task cache of recently found mappings, valid while its seqnum
// matches the address space's.
constexpr int VMACACHE_SIZE = 4;
struct vm_area_struct;
struct vmacache {
	u64 seqnum;
	vm_area_struct *vmas[VMACACHE_SIZE];
};

struct task_struct {
	// Low-level thread flags: must stay first.
	struct thread_info thread_info;

	// Scheduler (state, priorities, class, placement).
	volatile long state;
	volatile long saved_state;
	unsigned int flags;
	atomic_t usage;
	int on_cpu;
	llist_node wake_entry;
	unsigned int cpu;
	int wake_cpu;
	int recent_used_cpu;
	unsigned int wakee_flips;
	unsigned long wakee_flip_decay_ts;
	struct task_struct *last_wakee;
	int on_rq;
	int prio;
	int static_prio;
	int normal_prio;
	unsigned int rt_priority;
	const struct sched_class *sched_class;
	sched_entity se;
	sched_rt_entity rt;
	sched_dl_entity dl;
	plist_node pushable_tasks;	  // on the run queue's real-time pushable list
	struct rb_node pushable_dl_tasks; // in the run queue's pushable deadline tree
	unsigned int policy;
	int nr_cpus_allowed;
	const cpumask *cpus_ptr;
	cpumask cpus_mask;
	int migrate_disable;
	bool migrate_disable_scheduled;
	int pinned_on_cpu;
	unsigned int sched_reset_on_fork : 1;
	unsigned int sched_contributes_to_load : 1;
	unsigned int sched_remote_wakeup : 1;
	unsigned int in_iowait : 1;
	unsigned long nvcsw, nivcsw;
	struct sched_info sched_info;
	struct task_group *sched_task_group;

	// CPU time: charged totals, the last scaled answer, and the
	// measured-but-uncharged time of a CPU without a tick.
	u64 utime, stime, gtime;
	struct prev_cputime prev_cputime;
	struct vtime vtime;

	// Locking (priority inheritance).
	raw_spinlock_t pi_lock;
	rb_root_cached pi_waiters;	    // top waiters of the locks this task owns
	task_struct *pi_top_task;	    // the donor of a boost, set by rt_mutex_setprio
	struct rt_mutex_waiter *pi_blocked_on; // the waiter this task sleeps through
	int sleeping_lock;		    // sleeping spinlocks held
	wake_q_node wake_q;
	wake_q_node wake_q_sleeper;

	// RCU: read-side nesting, the work left for the outermost unlock, the
	// leaf this task is queued on while preempted in a section, and the
	// tasks-RCU hold-out marks.
	int rcu_read_lock_nesting;
	union rcu_special {
		struct {
			u8 blocked;
			u8 need_qs;
			u8 exp_need_qs;
			u8 pad;
		} b;
		u32 s;
	} rcu_read_unlock_special;
	list_head rcu_node_entry;
	struct rcu_node *rcu_blocked_node;
	unsigned long rcu_tasks_nvcsw;
	u8 rcu_tasks_holdout;
	u8 rcu_tasks_idx;
	int rcu_tasks_idle_cpu;
	list_head rcu_tasks_holdout_list;

	// Interrupts: bottom-half sections and the soft interrupts to run at
	// their end.
	int softirq_nestcnt;
	unsigned int softirqs_raised;

	// Tasks: identity and life.
	void *stack;
	unsigned long stack_canary;
	int pid;
	int tgid;
	int exit_code;
	char comm[TASK_COMM_LEN];
	list_head tasks;
	struct mm_struct *mm;        // user address space; null for kernel threads
	struct mm_struct *active_mm; // address space in use (borrowed by kernel threads)
	struct vmacache vmacache; // recently found mappings of mm
	unsigned long atomic_flags; // per-task speculation controls, atomic bit operations

	// Tasks: family, thread group, exit and wait state, credentials and
	// the per-process records. Family links change under tasklist_lock.
	unsigned int ptrace;
	int exit_state;
	int exit_signal;
	int pdeath_signal;
	unsigned long jobctl;
	unsigned int personality;
	int *clear_child_tid; // user address
	struct pid *thread_pid;
	hlist_node pid_links[4];
	list_head thread_group;
	list_head thread_node;
	task_struct *group_leader;
	task_struct *real_parent;
	task_struct *parent;
	list_head children;
	list_head sibling;
	list_head ptraced;
	list_head ptrace_entry;
	u64 self_exec_id, parent_exec_id;
	u64 start_time, real_start_time;
	unsigned long min_flt, maj_flt;
	unsigned long last_switch_count, last_switch_time;
	u64 default_timer_slack_ns;
	const struct cred *ptracer_cred;
	const struct cred *real_cred;
	const struct cred *cred;
	struct signal_struct *signal;
	struct sighand_struct *sighand;
	struct files_struct *files;
	struct fs_struct *fs;
	struct nsproxy *nsproxy;
	rcu_head *task_works; // callback_head records of task work
	spinlock_t alloc_lock;
	atomic_t stack_refcount;
	rcu_head rcu;	  // release_task's delayed put
	rcu_head put_rcu; // the last put's delayed free
	int nr_dirtied, nr_dirtied_pause;
	unsigned long dirty_paused_when;
	int pagefault_disabled;
	struct robust_list_head *robust_list;
	int futex_state;
	int seccomp_mode;
	u32 rseq_sig;
	void *rseq;
	unsigned long sas_ss_sp;
	size_t sas_ss_size;
	unsigned int sas_ss_flags;

	// Resource director: class of service and monitoring id; 0 = the
	// CPU's default.
	u32 closid;
	u32 rmid;

	// Kernel threads: the control block (a kernel thread's use of the
	// field), the completion signalled at exit, the node kthreadd forks its
	// next thread on.
	void *set_child_tid;
	struct completion *vfork_done;
	short pref_node_fork;

	// Time: the slack given to this task's timed sleeps, the record an
	// interrupted sleep leaves for its restart, and the tick dependencies
	// that follow the task across CPUs.
	u64 timer_slack_ns;
	struct restart_block restart_block;
	int tick_dep_mask;

	// Processor-specific thread state: must stay last.
	struct thread_struct thread;
};
// preempt_enable reads the running task's flags through its task pointer.
static_assert(__builtin_offsetof(task_struct, thread_info) == 0);

extern task_struct init_task;

// A new task starts outside any read-side section and on no list.
inline void rcu_copy_process(task_struct *p)
{
	p->rcu_read_lock_nesting = 0;
	p->rcu_read_unlock_special.s = 0;
	p->rcu_blocked_node = nullptr;
	INIT_LIST_HEAD(&p->rcu_node_entry);
	p->rcu_tasks_holdout = 0;
	INIT_LIST_HEAD(&p->rcu_tasks_holdout_list);
	p->rcu_tasks_idle_cpu = -1;
}

// The running task of each CPU.
DECLARE_PER_CPU(task_struct *, current_task);
__always_inline task_struct *get_current() { return this_cpu_read(current_task); }
#define current get_current()

__always_inline thread_info *task_thread_info(task_struct *p) { return &p->thread_info; }
__always_inline bool test_tsk_thread_flag(const task_struct *p, unsigned flag)
{
	return (READ_ONCE(p->thread_info.flags) >> flag) & 1;
}
__always_inline void set_tsk_thread_flag(task_struct *p, unsigned flag)
{
	__atomic_fetch_or(&p->thread_info.flags, 1ul << flag, __ATOMIC_SEQ_CST);
}
__always_inline void clear_tsk_thread_flag(task_struct *p, unsigned flag)
{
	__atomic_fetch_and(&p->thread_info.flags, ~(1ul << flag), __ATOMIC_SEQ_CST);
}
__always_inline bool test_tsk_need_resched(const task_struct *p)
{
	return test_tsk_thread_flag(p, TIF_NEED_RESCHED);
}
__always_inline bool test_tsk_need_resched_lazy(const task_struct *p)
{
	return test_tsk_thread_flag(p, TIF_NEED_RESCHED_LAZY);
}
// Either kind of reschedule request: loops that repeat the schedule use it.
__always_inline bool need_resched()
{
	return (READ_ONCE(current->thread_info.flags) &
		((1ul << TIF_NEED_RESCHED) | (1ul << TIF_NEED_RESCHED_LAZY))) != 0;
}
__always_inline bool signal_pending(task_struct *p) { return test_tsk_thread_flag(p, TIF_SIGPENDING); }


__always_inline int task_nice(const task_struct *p) { return PRIO_TO_NICE(p->static_prio); }
__always_inline bool is_idle_task(const task_struct *p) { return (p->flags & PF_IDLE) != 0; }
__always_inline int task_cpu(const task_struct *p) { return static_cast<int>(READ_ONCE(p->cpu)); }
__always_inline task_struct *get_task_struct(task_struct *p)
{
	atomic_inc(&p->usage);
	return p;
}
void put_task_struct(task_struct *p);
__always_inline int task_pid_nr(const task_struct *p) { return p->pid; }

inline bool wake_q_empty(const wake_q_head *head) { return head->first == WAKE_Q_TAIL; }


constexpr long MAX_SCHEDULE_TIMEOUT = 0x7fffffffffffffffl;

// The scheduler's entry points.
void schedule(void);
void schedule_idle(void);
void schedule_preempt_disabled(void);
long schedule_timeout(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_idle(long timeout);
// I/O wait: the sleeps between these two count as waiting for I/O. The
// token is the previous mark, so the calls nest.
// INTERIM (docs/interim.md): tasks have no block plug to flush yet.
__always_inline int io_schedule_prepare()
{
	task_struct *p = current;
	int old = p->in_iowait;
	p->in_iowait = 1;
	return old;
}
__always_inline void io_schedule_finish(int token) { current->in_iowait = token ? 1 : 0; }
void io_schedule(void);
long io_schedule_timeout(long timeout);
void schedule_user(void);
bool task_curr(const task_struct *p);
struct spinlock_t;
int __cond_resched_lock(spinlock_t *lock);
unsigned long nr_iowait(void);
unsigned long nr_iowait_cpu(int cpu);
void get_iowait_load(unsigned long *nr_waiters, unsigned long *load);
void sched_show_task(task_struct *p);
void show_state_filter(unsigned long state_filter);
void dump_cpu_task(int cpu);
void force_schedstat_enabled(void);
void play_idle(unsigned long duration_ms);
void preempt_schedule_irq(void);
void scheduler_tick(void);
void sched_init(void);
void sched_clock_init(void);
int wake_up_process(task_struct *p);
int wake_up_state(task_struct *p, unsigned int state);
int wake_up_lock_sleeper(task_struct *p);
int try_to_wake_up(task_struct *p, unsigned int state, int wake_flags);
void wake_up_new_task(task_struct *p);
void yield(void);
int yield_to(task_struct *p, bool preempt);
void set_user_nice(task_struct *p, long nice);
void rt_mutex_setprio(task_struct *p, task_struct *pi_task);
void migrate_disable(void);
void migrate_enable(void);
int idle_cpu(int cpu);
unsigned long wait_task_inactive(task_struct *p, long match_state);
void kick_process(task_struct *p);
void resched_cpu(int cpu);
__noreturn void do_task_dead(void);
bool in_sched_functions(unsigned long addr);

// Gives a task record that no fork made (a test's stand-in) the scheduling
// fields of a task that is not queued on any processor.
void sched_stand_in_init(task_struct *p);

// Affinity.
const cpumask *cpumask_of(unsigned int cpu);
int set_cpus_allowed_ptr(task_struct *p, const cpumask *new_mask);
// The mask change itself, for a task that is not running (kthread binding).
void do_set_cpus_allowed(task_struct *p, const cpumask *new_mask);
long sched_setaffinity(int pid, const cpumask *in_mask);
long sched_getaffinity(int pid, cpumask *mask);

// Process creation, exit and lookup (kernel/fork.cpp, exit.cpp, pid.cpp).
constexpr unsigned long CSIGNAL = 0xff;
constexpr unsigned long CLONE_VM = 0x100, CLONE_FS = 0x200, CLONE_FILES = 0x400;
constexpr unsigned long CLONE_SIGHAND = 0x800, CLONE_PTRACE = 0x2000, CLONE_VFORK = 0x4000;
constexpr unsigned long CLONE_PARENT = 0x8000, CLONE_THREAD = 0x10000, CLONE_NEWNS = 0x20000;
constexpr unsigned long CLONE_SYSVSEM = 0x40000, CLONE_SETTLS = 0x80000, CLONE_PARENT_SETTID = 0x100000;
constexpr unsigned long CLONE_CHILD_CLEARTID = 0x200000, CLONE_UNTRACED = 0x00800000;
constexpr unsigned long CLONE_CHILD_SETTID = 0x01000000, CLONE_NEWCGROUP = 0x02000000;
constexpr unsigned long CLONE_NEWUTS = 0x04000000, CLONE_NEWIPC = 0x08000000, CLONE_NEWUSER = 0x10000000;
constexpr unsigned long CLONE_NEWPID = 0x20000000, CLONE_NEWNET = 0x40000000, CLONE_IO = 0x80000000;

constexpr unsigned int PF_SIGNALED = 0x00000400, PF_NPROC_EXCEEDED = 0x00001000;
constexpr unsigned int PF_MCE_PROCESS = 0x00000080, PF_MCE_EARLY = 0x08000000;
constexpr unsigned int PF_FREEZER_SKIP = 0x40000000;
constexpr long EXIT_TRACE = EXIT_ZOMBIE | EXIT_DEAD;

int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
long _do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
	      int *parent_tidptr, int *child_tidptr, unsigned long tls);
task_struct *fork_idle(int cpu);
task_struct *find_task_by_vpid(int nr);
struct pid_namespace;
task_struct *find_task_by_pid_ns(int nr, pid_namespace *ns);
__noreturn void do_exit(long code);
__noreturn void do_group_exit(int exit_code);
__noreturn void complete_and_exit(struct completion *comp, long code);
void release_task(task_struct *p);
bool capable(int cap);
constexpr int CAP_SYS_ADMIN = 21, CAP_SYS_NICE = 23;

extern rwlock_t tasklist_lock;
extern int nr_threads;
extern int max_threads;
extern unsigned long total_forks;
int nr_processes(void);

// Under RCU or tasklist_lock.
inline bool thread_group_leader(const task_struct *p) { return p->exit_signal >= 0; }
inline bool same_thread_group(const task_struct *p1, const task_struct *p2)
{
	return p1->signal == p2->signal;
}
inline bool thread_group_empty(const task_struct *p) { return list_empty(&p->thread_group); }
inline task_struct *next_thread(const task_struct *p)
{
	return list_entry_of(READ_ONCE(p->thread_group.next), &task_struct::thread_group);
}
// Every process (thread-group leader), and every thread of one.
#define for_each_process(p) list_for_each_entry_rcu(p, &init_task.tasks, &task_struct::tasks)
#define for_each_thread(p, t)                                                                    \
	list_for_each_entry_rcu(t, &(p)->signal->thread_head, &task_struct::thread_node)
#define for_each_process_thread(p, t) for_each_process(p) for_each_thread(p, t)

// Not yet released by release_task.
inline bool pid_alive(const task_struct *p) { return p->thread_pid != nullptr; }

inline void task_lock(task_struct *p) { spin_lock(&p->alloc_lock); }
inline void task_unlock(task_struct *p) { spin_unlock(&p->alloc_lock); }
