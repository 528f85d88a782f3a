#pragma once
// Task creation and release, the thread-group walks and the namespace set
// a task runs in.
#include <korva/pid.h>
#include <korva/sched.h>
#include <korva/sched/signal.h>
#include <asm/switch_to.h>
#include <korva/rculist.h>
#include <korva/rcupdate.h>

struct files_struct;
struct fs_struct;
struct uts_namespace;
struct new_utsname;

// The namespaces a task runs in. INTERIM (docs/interim.md): only the
// initial ones exist, shared by every task.
struct nsproxy {
	atomic_t count;
	uts_namespace *uts_ns;
	pid_namespace *pid_ns_for_children;
};
extern nsproxy init_nsproxy;
inline nsproxy *get_nsproxy(nsproxy *ns)
{
	atomic_inc(&ns->count);
	return ns;
}
void put_nsproxy(nsproxy *ns);
int copy_namespaces(unsigned long flags, task_struct *tsk);
void exit_task_namespaces(task_struct *p);

void fork_init(void);
void proc_caches_init(void);
task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
			  int *child_tidptr, pid *pid, int trace, unsigned long tls, int node);
void __put_task_struct(task_struct *t);
void put_task_stack(task_struct *tsk);
void *try_get_task_stack(task_struct *tsk);
task_struct *task_rcu_dereference(task_struct **ptask);
void walk_process_tree(task_struct *top, int (*visitor)(task_struct *, void *), void *data);
void __wake_up_parent(task_struct *p, task_struct *parent);
int is_current_pgrp_orphaned(void);
extern int nr_threads;
DECLARE_PER_CPU(unsigned long, process_counts);

// The task that hangs on a pid through its link of that type.
inline task_struct *pid_link_task(hlist_node *n, pid_type type)
{
	return reinterpret_cast<task_struct *>(reinterpret_cast<char *>(n) - __builtin_offsetof(task_struct, pid_links) -
					       type * sizeof(hlist_node));
}
// Every task attached to a pid through one link type (RCU or tasklist_lock).
#define for_each_pid_task(pid_, type, task)                                                      \
	for (hlist_node *__n = (pid_) ? rcu_dereference((pid_)->tasks[type].first) : nullptr;         \
	     __n && ((task) = pid_link_task(__n, type), true); __n = rcu_dereference(__n->next))
// Traced by a task outside the real parent's process.
inline bool ptrace_reparented(task_struct *child) { return !same_thread_group(child->real_parent, child->parent); }

// The namespace of the innermost number of the task's pid, or null once
// its pid is gone.
inline pid_namespace *task_active_pid_ns(task_struct *tsk)
{
	pid *p = READ_ONCE(tsk->thread_pid);
	return p ? p->numbers[p->level].ns : nullptr;
}

// The running task's own PID or TGID number: only the task itself changes
// those links, so no lock is needed to read them.
inline int current_pid_vnr(pid_type type)
{
	task_struct *me = current;
	pid *own = me->thread_pid;
	pid *p = type == PIDTYPE_PID ? own : me->signal->pids[PIDTYPE_TGID];
	return pid_nr_ns(p, own->numbers[own->level].ns);
}

// The task's pids.
inline pid *task_pid(task_struct *t) { return t->thread_pid; }
inline pid *task_tgid(task_struct *t) { return t->signal->pids[PIDTYPE_TGID]; }
inline pid *task_pgrp(task_struct *t) { return t->signal->pids[PIDTYPE_PGID]; }
inline pid *task_session(task_struct *t) { return t->signal->pids[PIDTYPE_SID]; }
inline int task_pid_vnr(task_struct *t) { return __task_pid_nr_ns(t, PIDTYPE_PID, nullptr); }
inline int task_tgid_vnr(task_struct *t) { return __task_pid_nr_ns(t, PIDTYPE_TGID, nullptr); }
inline int task_tgid_nr(task_struct *t) { return t->tgid; }
inline bool is_global_init(task_struct *t) { return t->tgid == 1; }
inline bool is_child_reaper(pid *p) { return p->numbers[p->level].nr == 1; }

struct rusage;
template <typename T> class user_ptr;
long kernel_wait4(int upid, user_ptr<int> stat_addr, int options, rusage *ru);
constexpr int WNOHANG = 0x1, WUNTRACED = 0x2, WSTOPPED = WUNTRACED, WEXITED = 0x4, WCONTINUED = 0x8,
	      WNOWAIT = 0x01000000;
constexpr unsigned __WNOTHREAD = 0x20000000, __WALL = 0x40000000, __WCLONE = 0x80000000;

// Resource limits of a task's process.
inline unsigned long task_rlimit(const task_struct *tsk, unsigned int limit)
{
	return READ_ONCE(tsk->signal->rlim[limit].rlim_cur);
}
inline unsigned long task_rlimit_max(const task_struct *tsk, unsigned int limit)
{
	return READ_ONCE(tsk->signal->rlim[limit].rlim_max);
}
inline unsigned long rlimit(unsigned int limit) { return task_rlimit(current, limit); }
inline unsigned long rlimit_max(unsigned int limit) { return task_rlimit_max(current, limit); }
int do_prlimit(task_struct *tsk, unsigned int resource, struct rlimit *new_rlim, struct rlimit *old_rlim);

// Neighbours' steps of fork and exit.
files_struct *dup_fd(files_struct *oldf, int *errorp);
void exit_files(task_struct *tsk);
int copy_files(unsigned long clone_flags, task_struct *tsk);
int copy_fs(unsigned long clone_flags, task_struct *tsk);
void exit_fs(task_struct *tsk);
void exit_sem(task_struct *tsk);
void exit_shm(task_struct *tsk);
int copy_semundo(unsigned long clone_flags, task_struct *tsk);
void cgroup_fork(task_struct *p);
int cgroup_can_fork(task_struct *p);
void cgroup_cancel_fork(task_struct *p);
void cgroup_post_fork(task_struct *p);
void cgroup_exit(task_struct *p);
void cgroup_release(task_struct *p);
void cgroup_free(task_struct *p);
int security_task_alloc(task_struct *task, unsigned long clone_flags);
void security_task_free(task_struct *task);
void flush_sigqueue(sigpending *queue);
void signalfd_cleanup(sighand_struct *sighand);
void disassociate_ctty(int on_exit);
void proc_clear_tty(task_struct *p);
void task_work_run(void);
void init_idle(task_struct *idle, int cpu);
int sched_fork(unsigned long clone_flags, task_struct *p);
