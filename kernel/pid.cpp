// Process identifiers: numbers handed out per namespace by an IDR that maps
// number to `pid`, tasks hung on the pid per link type, lookups under RCU.
#include <korva/bug.h>
#include <korva/cpumask.h>
#include <korva/kstd.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/pid.h>
#include <korva/printk.h>
#include <korva/rculist.h>
#include <korva/sched.h>
#include <korva/sched/signal.h>
#include <korva/sched/task.h>
#include <korva/slab.h>
#include <korva/spinlock.h>

int pid_max = 32768;
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = 4 * 1024 * 1024;

pid init_struct_pid = {
	.count = ATOMIC_INIT(1),
	.level = 0,
	.tasks = {{&init_task.pid_links[PIDTYPE_PID]},
		  {&init_task.pid_links[PIDTYPE_TGID]},
		  {&init_task.pid_links[PIDTYPE_PGID]},
		  {&init_task.pid_links[PIDTYPE_SID]}},
	.rcu = {},
	.numbers = {{0, &init_pid_ns}},
};

pid_namespace init_pid_ns = {
	.count = ATOMIC_INIT(2),
	.idr = IDR_INIT(init_pid_ns.idr),
	.rcu = {},
	.pid_allocated = PIDNS_ADDING,
	.child_reaper = &init_task,
	.pid_cachep = nullptr,
	.level = 0,
	.parent = nullptr,
	.user_ns = nullptr,
	.reboot = 0,
};

// Guards every namespace's IDR and pid_allocated; a sleeping lock taken
// with interrupts off in the original design, a raw one here because
// free_pid runs under tasklist_lock from the exit path.
static DEFINE_RAW_SPINLOCK(pidmap_lock);

// The IDR entry of a number that is reserved but not yet published: a
// lookup must find no pid there until alloc_pid has finished.
static char pid_reserved_marker;
static void *const PID_RESERVED = &pid_reserved_marker;

void put_pid_ns(pid_namespace *ns)
{
	// Only the initial namespace exists; it is never freed.
	(void)ns;
}

void put_pid(pid *p)
{
	if (!p)
		return;
	if (atomic_read(&p->count) == 1 || atomic_dec_and_test(&p->count)) {
		pid_namespace *ns = p->numbers[p->level].ns;
		kmem_cache_free(ns->pid_cachep, p);
		put_pid_ns(ns);
	}
}

static void delayed_put_pid(rcu_head *rhp) { put_pid(container_of(rhp, pid, rcu)); }

void free_pid(pid *p)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&pidmap_lock, flags);
	for (unsigned i = 0; i <= p->level; i++) {
		upid *up = p->numbers + i;
		pid_namespace *ns = up->ns;
		switch (--ns->pid_allocated) {
		case 2:
		case 1:
			// The reaper may wait in the namespace's zap for it to empty.
			if (ns->child_reaper)
				wake_up_process(ns->child_reaper);
			break;
		case PIDNS_ADDING:
			// The first fork into the namespace failed.
			WARN_ON(ns->child_reaper);
			ns->pid_allocated = 0;
			break;
		default:
			break;
		}
		idr_remove(&ns->idr, up->nr);
	}
	raw_spin_unlock_irqrestore(&pidmap_lock, flags);
	call_rcu(&p->rcu, delayed_put_pid);
}

pid *alloc_pid(pid_namespace *ns)
{
	pid *p = static_cast<pid *>(kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL));
	if (!p)
		return ERR_PTR<pid>(-ENOMEM);
	p->level = ns->level;
	int retval = 0;
	int i = static_cast<int>(ns->level);
	pid_namespace *tmp = ns;
	for (; i >= 0; i--) {
		int pid_min = 1;
		idr_preload(GFP_KERNEL);
		raw_spin_lock_irq(&pidmap_lock);
		// Past the reserved range once the cursor has gone beyond it.
		if (idr_get_cursor(&tmp->idr) > RESERVED_PIDS)
			pid_min = RESERVED_PIDS;
		int nr = idr_alloc_cyclic(&tmp->idr, PID_RESERVED, pid_min, pid_max, GFP_ATOMIC);
		raw_spin_unlock_irq(&pidmap_lock);
		idr_preload_end();
		if (nr < 0) {
			retval = nr == -ENOSPC ? -EAGAIN : nr;
			goto out_free;
		}
		p->numbers[i].nr = nr;
		p->numbers[i].ns = tmp;
		tmp = tmp->parent;
	}

	get_pid_ns(ns);
	atomic_set(&p->count, 1);
	for (auto &h : p->tasks)
		INIT_HLIST_HEAD(&h);

	raw_spin_lock_irq(&pidmap_lock);
	if (!(ns->pid_allocated & PIDNS_ADDING)) {
		raw_spin_unlock_irq(&pidmap_lock);
		put_pid_ns(ns);
		retval = -ENOMEM;
		goto out_free;
	}
	for (int l = static_cast<int>(ns->level); l >= 0; l--) {
		upid *up = p->numbers + l;
		idr_replace(&up->ns->idr, p, up->nr);
		up->ns->pid_allocated++;
	}
	raw_spin_unlock_irq(&pidmap_lock);
	return p;

out_free:
	raw_spin_lock_irq(&pidmap_lock);
	while (++i <= static_cast<int>(ns->level)) {
		upid *up = p->numbers + i;
		idr_remove(&up->ns->idr, up->nr);
	}
	// No pid was ever completed here: the next attempt may have number 1.
	if (ns->pid_allocated == PIDNS_ADDING)
		idr_set_cursor(&ns->idr, 0);
	raw_spin_unlock_irq(&pidmap_lock);
	kmem_cache_free(ns->pid_cachep, p);
	return ERR_PTR<pid>(retval);
}

void disable_pid_allocation(pid_namespace *ns)
{
	raw_spin_lock_irq(&pidmap_lock);
	ns->pid_allocated &= ~PIDNS_ADDING;
	raw_spin_unlock_irq(&pidmap_lock);
}

pid *find_pid_ns(int nr, pid_namespace *ns)
{
	void *p = idr_find(&ns->idr, static_cast<unsigned long>(nr));
	return p == PID_RESERVED ? nullptr : static_cast<pid *>(p);
}

pid *find_vpid(int nr)
{
	pid_namespace *ns = task_active_pid_ns(current);
	return find_pid_ns(nr, ns ? ns : &init_pid_ns);
}

static pid **task_pid_ptr(task_struct *task, pid_type type)
{
	return type == PIDTYPE_PID ? &task->thread_pid : &task->signal->pids[type];
}

void attach_pid(task_struct *task, pid_type type)
{
	pid *p = *task_pid_ptr(task, type);
	hlist_add_head_rcu(&task->pid_links[type], &p->tasks[type]);
}

static void __change_pid(task_struct *task, pid_type type, pid *new_pid)
{
	pid **pid_ptr = task_pid_ptr(task, type);
	pid *p = *pid_ptr;
	hlist_del_rcu(&task->pid_links[type]);
	*pid_ptr = new_pid;
	for (int tmp = PIDTYPE_MAX; --tmp >= 0;)
		if (pid_has_task(p, static_cast<pid_type>(tmp)))
			return;
	free_pid(p);
}

void detach_pid(task_struct *task, pid_type type) { __change_pid(task, type, nullptr); }

void change_pid(task_struct *task, pid_type type, pid *p)
{
	__change_pid(task, type, p);
	attach_pid(task, type);
}

void transfer_pid(task_struct *old, task_struct *new_task, pid_type type)
{
	if (type == PIDTYPE_PID)
		new_task->thread_pid = old->thread_pid;
	hlist_replace_rcu(&old->pid_links[type], &new_task->pid_links[type]);
}

task_struct *pid_task(pid *p, pid_type type)
{
	if (!p)
		return nullptr;
	hlist_node *first = rcu_dereference(p->tasks[type].first);
	if (!first)
		return nullptr;
	return reinterpret_cast<task_struct *>(reinterpret_cast<char *>(first) - __builtin_offsetof(task_struct, pid_links) -
					       type * sizeof(hlist_node));
}

task_struct *find_task_by_pid_ns(int nr, pid_namespace *ns)
{
	return pid_task(find_pid_ns(nr, ns ? ns : &init_pid_ns), PIDTYPE_PID);
}

task_struct *find_task_by_vpid(int nr)
{
	pid_namespace *ns = task_active_pid_ns(current);
	return find_task_by_pid_ns(nr, ns ? ns : &init_pid_ns);
}

task_struct *find_get_task_by_vpid(int nr)
{
	rcu_read_lock();
	task_struct *t = find_task_by_vpid(nr);
	if (t)
		get_task_struct(t);
	rcu_read_unlock();
	return t;
}

pid *get_task_pid(task_struct *task, pid_type type)
{
	rcu_read_lock();
	pid *p = get_pid(rcu_dereference(*task_pid_ptr(task, type)));
	rcu_read_unlock();
	return p;
}

task_struct *get_pid_task(pid *p, pid_type type)
{
	rcu_read_lock();
	task_struct *result = pid_task(p, type);
	if (result)
		get_task_struct(result);
	rcu_read_unlock();
	return result;
}

pid *find_get_pid(int nr)
{
	rcu_read_lock();
	pid *p = get_pid(find_vpid(nr));
	rcu_read_unlock();
	return p;
}

int pid_vnr(pid *p) { return pid_nr_ns(p, task_active_pid_ns(current)); }

int __task_pid_nr_ns(task_struct *task, pid_type type, pid_namespace *ns)
{
	int nr = 0;
	rcu_read_lock();
	if (!ns)
		ns = task_active_pid_ns(current);
	if (likely(READ_ONCE(task->thread_pid)))
		nr = pid_nr_ns(rcu_dereference(*task_pid_ptr(task, type)), ns);
	rcu_read_unlock();
	return nr;
}

pid *find_ge_pid(int nr, pid_namespace *ns)
{
	for (;;) {
		void *p = idr_get_next(&ns->idr, &nr);
		if (p != PID_RESERVED)
			return static_cast<pid *>(p);
		nr++;
	}
}

void __init pid_idr_init(void)
{
	int possible = static_cast<int>(cpumask_weight(cpu_possible_mask));
	pid_max = kstd::min(pid_max_max, kstd::max(pid_max, 1024 * possible));
	pid_max_min = kstd::max(pid_max_min, 8 * possible);
	pr_info("pid_max: default: %u minimum: %u\n", pid_max, pid_max_min);
	idr_init(&init_pid_ns.idr);
	init_pid_ns.pid_cachep =
		kmem_cache_create("pid", sizeof(pid), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_MEMCG_ACCOUNT, nullptr);
}
