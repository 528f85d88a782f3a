#pragma once
// Process identifiers: a counted `pid` stands for one task, thread group,
// process group or session, with one number per PID-namespace level.
#include <korva/atomic.h>
#include <korva/idr.h>
#include <korva/list.h>
#include <korva/rcu_types.h>
#include <korva/types.h>

struct task_struct;
struct kmem_cache;
struct user_namespace;

enum pid_type { PIDTYPE_PID, PIDTYPE_TGID, PIDTYPE_PGID, PIDTYPE_SID, PIDTYPE_MAX };

struct pid_namespace;
struct upid {
	int nr;
	pid_namespace *ns;
};

struct pid {
	atomic_t count;
	unsigned int level;
	hlist_head tasks[PIDTYPE_MAX];
	rcu_head rcu;
	upid numbers[1];
};

// `pid_allocated` counts the pids of the namespace plus this flag while it
// still accepts new ones.
constexpr unsigned PIDNS_ADDING = 1u << 31;

struct pid_namespace {
	atomic_t count;
	struct idr idr;
	rcu_head rcu;
	unsigned int pid_allocated;
	task_struct *child_reaper;
	kmem_cache *pid_cachep;
	unsigned int level;
	pid_namespace *parent;
	user_namespace *user_ns;
	int reboot;
};
extern pid_namespace init_pid_ns;
extern pid init_struct_pid;

constexpr int RESERVED_PIDS = 300;
extern int pid_max, pid_max_min, pid_max_max;

void pid_idr_init(void);
pid *alloc_pid(pid_namespace *ns);
void free_pid(pid *pid);
void put_pid(pid *pid);
inline pid *get_pid(pid *p)
{
	if (p)
		atomic_inc(&p->count);
	return p;
}
void attach_pid(task_struct *task, pid_type type);
void detach_pid(task_struct *task, pid_type type);
void change_pid(task_struct *task, pid_type type, pid *pid);
void transfer_pid(task_struct *old, task_struct *new_task, pid_type type);
task_struct *pid_task(pid *pid, pid_type type);
task_struct *get_pid_task(pid *pid, pid_type type);
pid *get_task_pid(task_struct *task, pid_type type);
pid *find_pid_ns(int nr, pid_namespace *ns);
pid *find_vpid(int nr);
pid *find_get_pid(int nr);
pid *find_ge_pid(int nr, pid_namespace *ns);
task_struct *find_get_task_by_vpid(int nr);
inline int pid_nr_ns(pid *p, pid_namespace *ns)
{
	if (p && ns->level <= p->level) {
		upid *up = &p->numbers[ns->level];
		if (up->ns == ns)
			return up->nr;
	}
	return 0;
}
int pid_vnr(pid *pid);
inline int pid_nr(pid *p) { return p ? p->numbers[0].nr : 0; }
int __task_pid_nr_ns(task_struct *task, pid_type type, pid_namespace *ns);
void disable_pid_allocation(pid_namespace *ns);
inline bool pid_has_task(pid *p, pid_type type) { return p && !hlist_empty(&p->tasks[type]); }

inline pid_namespace *get_pid_ns(pid_namespace *ns)
{
	if (ns != &init_pid_ns)
		atomic_inc(&ns->count);
	return ns;
}
void put_pid_ns(pid_namespace *ns);
