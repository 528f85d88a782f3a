#pragma once
// The task record: one thread of control. Each subsystem keeps its fields
// in its own group below; a group is added to by the subsystem that owns it.
#include <korva/compiler.h>
#include <korva/cpumask.h>
#include <korva/list.h>
#include <korva/percpu.h>
#include <korva/rbtree.h>
#include <korva/sched/wake_q.h>
#include <korva/spinlock_types.h>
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
constexpr unsigned int PF_IDLE = 0x00000002;
constexpr unsigned int PF_EXITING = 0x00000004;
constexpr unsigned int PF_WQ_WORKER = 0x00000020;
constexpr unsigned int PF_FORKNOEXEC = 0x00000040;
constexpr unsigned int PF_SUPERPRIV = 0x00000100;
constexpr unsigned int PF_MEMALLOC = 0x00000800;
constexpr unsigned int PF_NOFREEZE = 0x00008000;
constexpr unsigned int PF_KTHREAD = 0x00200000;
constexpr unsigned int PF_NO_SETAFFINITY = 0x04000000;

struct task_struct {
	// Scheduler (state, priorities, class, placement).
	volatile long state;
	long saved_state;
	unsigned int flags;
	int on_cpu;
	int on_rq;
	unsigned int cpu;
	int prio;
	int static_prio;
	int normal_prio;
	unsigned int rt_priority;
	unsigned int policy;
	int nr_cpus_allowed;
	const cpumask *cpus_ptr;
	cpumask cpus_mask;
	int migration_disabled;
	struct {
		u64 deadline;
	} dl;

	// Locking (priority inheritance).
	raw_spinlock_t pi_lock;
	rb_root_cached pi_waiters;	    // top waiters of the locks this task owns
	task_struct *pi_top_task;	    // the donor of a boost, set by rt_mutex_setprio
	struct rt_mutex_waiter *pi_blocked_on; // the waiter this task sleeps through
	int sleeping_lock;		    // sleeping spinlocks held
	wake_q_node wake_q;
	wake_q_node wake_q_sleeper;

	// Tasks: identity and life.
	void *stack;
	unsigned long stack_canary;
	int pid;
	int tgid;
	char comm[TASK_COMM_LEN];
	list_head tasks;
};

extern task_struct init_task;

// The running task of each CPU.
DECLARE_PER_CPU(task_struct *, current_task);
__always_inline task_struct *get_current() { return this_cpu_read(current_task); }
#define current get_current()
