#pragma once
// The thread-group records: `signal_struct` (what the threads of a process
// share: limits, exit and stop state, accounting of dead threads and reaped
// children) and `sighand_struct` (the handler table, usually shared by the
// same threads).
#include <asm/traps.h>
#include <korva/atomic.h>
#include <korva/list.h>
#include <korva/mutex.h>
#include <korva/seqlock.h>
#include <korva/spinlock.h>
#include <korva/types.h>
#include <korva/wait.h>

struct task_struct;
struct pid;
struct mm_struct;

constexpr int SIGHUP = 1, SIGCHLD = 17, SIGCONT = 18, SIGSTOP = 19;
constexpr int _NSIG = 64;
constexpr bool valid_signal(unsigned long sig) { return sig <= _NSIG; }

// One word: bit n-1 is signal n.
struct sigset_t {
	unsigned long sig;
};
inline bool sigismember(const sigset_t *s, int sig) { return (s->sig >> (sig - 1)) & 1; }
inline void sigaddset(sigset_t *s, int sig) { s->sig |= 1ul << (sig - 1); }
inline void sigdelset(sigset_t *s, int sig) { s->sig &= ~(1ul << (sig - 1)); }

struct sigpending {
	list_head list;
	sigset_t signal;
};
inline void init_sigpending(sigpending *p)
{
	INIT_LIST_HEAD(&p->list);
	p->signal.sig = 0;
}

using __sighandler_t = void (*)(int);
#define SIG_DFL (reinterpret_cast<__sighandler_t>(0))
#define SIG_IGN (reinterpret_cast<__sighandler_t>(1))
constexpr unsigned long SA_NOCLDSTOP = 1, SA_NOCLDWAIT = 2;

struct k_sigaction {
	__sighandler_t sa_handler;
	unsigned long sa_flags;
	void (*sa_restorer)(void);
	sigset_t sa_mask;
};

struct sighand_struct {
	atomic_t count;
	k_sigaction action[_NSIG];
	spinlock_t siglock;
	wait_queue_head signalfd_wqh;
};

// Resource limits.
struct rlimit {
	u64 rlim_cur;
	u64 rlim_max;
};
static_assert(sizeof(rlimit) == 16);
constexpr u64 RLIM_INFINITY = ~0ull;
enum : unsigned {
	RLIMIT_CPU = 0,
	RLIMIT_FSIZE,
	RLIMIT_DATA,
	RLIMIT_STACK,
	RLIMIT_CORE,
	RLIMIT_RSS,
	RLIMIT_NPROC,
	RLIMIT_NOFILE,
	RLIMIT_MEMLOCK,
	RLIMIT_AS,
	RLIMIT_LOCKS,
	RLIMIT_SIGPENDING,
	RLIMIT_MSGQUEUE,
	RLIMIT_NICE,
	RLIMIT_RTPRIO,
	RLIMIT_RTTIME,
	RLIM_NLIMITS
};

// Signal-record flags.
constexpr unsigned SIGNAL_STOP_STOPPED = 0x1, SIGNAL_STOP_CONTINUED = 0x2, SIGNAL_GROUP_EXIT = 0x4,
		       SIGNAL_GROUP_COREDUMP = 0x8, SIGNAL_CLD_STOPPED = 0x10, SIGNAL_CLD_CONTINUED = 0x20,
		       SIGNAL_UNKILLABLE = 0x40;

struct task_io_accounting {
	u64 rchar, wchar, syscr, syscw, read_bytes, write_bytes, cancelled_write_bytes;
};

// A fork in progress collects the signals sent to whole groups meanwhile.
struct multiprocess_signals {
	sigset_t signal;
	hlist_node node;
};

struct signal_struct {
	atomic_t sigcnt;
	atomic_t live;
	int nr_threads;
	list_head thread_head;
	wait_queue_head wait_chldexit;
	task_struct *curr_target;
	sigpending shared_pending;
	hlist_head multiprocess;
	int group_exit_code;
	int notify_count;
	task_struct *group_exit_task;
	int group_stop_count;
	unsigned int flags;
	unsigned int is_child_subreaper : 1;
	unsigned int has_child_subreaper : 1;
	pid *pids[4];
	atomic_t tick_dep_mask;
	pid *tty_old_pgrp;
	int leader;
	void *tty;
	// Guards the totals below; written under the group's siglock.
	seqcount_t stats_lock;
	u64 utime, stime, cutime, cstime;
	u64 gtime, cgtime;
	unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
	unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
	unsigned long inblock, oublock, cinblock, coublock;
	unsigned long maxrss, cmaxrss;
	task_io_accounting ioac;
	unsigned long long sum_sched_runtime;
	rlimit rlim[RLIM_NLIMITS];
	bool oom_flag_origin;
	short oom_score_adj;
	short oom_score_adj_min;
	mm_struct *oom_mm;
	mutex cred_guard_mutex;
};

extern signal_struct init_signals;
extern sighand_struct init_sighand;

// Signal hooks of the lifecycle (the signal code owns them).
bool do_notify_parent(task_struct *tsk, int sig);
void exit_signals(task_struct *tsk);
void ignore_signals(task_struct *t);
void flush_signals(task_struct *t);
void zap_other_threads(task_struct *p);
int kill_pgrp(pid *pgrp, int sig, int priv);
int group_send_sig_info(int sig, void *info, task_struct *p);
void __cleanup_sighand(sighand_struct *sighand);

