// Process creation: every task is a copy of the current one, sharing or
// copying its resources according to the clone flags. A failure unwinds
// the steps taken in exact reverse order.
#include <asm/boot_layout.h>
#include <asm/thread_flags.h>
#include <korva/bug.h>
#include <korva/kstd.h>
#include <korva/completion.h>
#include <korva/cred.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/kthread.h>
#include <korva/mm_types.h>
#include <korva/nodemask.h>
#include <korva/percpu.h>
#include <korva/printk.h>
#include <korva/random.h>
#include <korva/sched/mm.h>
#include <korva/sched/task.h>
#include <korva/slab.h>
#include <korva/string.h>
#include <korva/syscall_wrapper.h>
#include <korva/sysctl.h>
#include <korva/timekeeping.h>
#include <korva/utsname.h>
#include <korva/uaccess.h>

extern unsigned long totalram_pages;

DEFINE_RWLOCK(tasklist_lock);
int nr_threads;
int max_threads;
unsigned long total_forks;
DEFINE_PER_CPU(unsigned long, process_counts);

static kmem_cache *task_struct_cachep;
static kmem_cache *sighand_cachep;
static kmem_cache *signal_cachep;

nsproxy init_nsproxy = {.count = ATOMIC_INIT(1), .uts_ns = &init_uts_ns, .pid_ns_for_children = &init_pid_ns};
void put_nsproxy(nsproxy *ns)
{
	// Only the initial set exists, and it is never freed.
	atomic_dec(&ns->count);
}

int nr_processes(void)
{
	unsigned long total = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		total += per_cpu(process_counts, cpu);
	return static_cast<int>(total);
}

// Thread records and stacks may use at most one eighth of RAM.
static int set_max_threads_for(unsigned long pages)
{
	u64 threads;
	if (fls64(pages) + 13 > 64)
		threads = 0x3fffffff;
	else
		threads = kstd::min<u64>(static_cast<u64>(pages) * 4096 / 131072, 0x3fffffff);
	return static_cast<int>(kstd::max<u64>(threads, 20));
}

// The "threads-max" row: 1 to 0x3fffffff.
int sysctl_max_threads(ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	int threads = max_threads;
	int min = 1, max = 0x3fffffff;
	ctl_table t = *table;
	t.data = &threads;
	t.extra1 = &min;
	t.extra2 = &max;
	int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	max_threads = threads;
	return 0;
}

// INTERIM (docs/interim.md): the row waits for the kernel sysctl table.
ctl_table fork_sysctls[] = {
	{"threads-max", nullptr, sizeof(int), 0644, nullptr, sysctl_max_threads, nullptr, nullptr, nullptr},
	{},
};

void __init fork_init(void)
{
	task_struct_cachep = kmem_cache_create("task_struct", sizeof(task_struct), 64, SLAB_PANIC | SLAB_MEMCG_ACCOUNT, nullptr);
	max_threads = set_max_threads_for(totalram_pages);
	init_task.signal->rlim[RLIMIT_NPROC].rlim_cur = max_threads / 2;
	init_task.signal->rlim[RLIMIT_NPROC].rlim_max = max_threads / 2;
	init_task.signal->rlim[RLIMIT_SIGPENDING] = init_task.signal->rlim[RLIMIT_NPROC];
}

static void sighand_ctor(void *data)
{
	auto *sighand = static_cast<sighand_struct *>(data);
	spin_lock_init(&sighand->siglock);
	init_waitqueue_head(&sighand->signalfd_wqh);
}

void __init proc_caches_init(void)
{
	sighand_cachep = kmem_cache_create("sighand_cache", sizeof(sighand_struct), 0,
					   SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_DESTROY_BY_RCU | SLAB_MEMCG_ACCOUNT, sighand_ctor);
	signal_cachep =
		kmem_cache_create("signal_cache", sizeof(signal_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_MEMCG_ACCOUNT,
					  nullptr);
}

// Before start-up's caches exist (tests of the early kernel) records come
// from the general allocator.
static task_struct *alloc_task_struct_node(int)
{
	if (!task_struct_cachep)
		task_struct_cachep = kmem_cache_create("task_struct", sizeof(task_struct), 64, SLAB_PANIC | SLAB_MEMCG_ACCOUNT, nullptr);
	return static_cast<task_struct *>(kmem_cache_alloc(task_struct_cachep, GFP_KERNEL));
}
static void free_task_struct(task_struct *tsk) { kmem_cache_free(task_struct_cachep, tsk); }

constexpr unsigned THREAD_SIZE_ORDER = 2;
constexpr unsigned long STACK_END_MAGIC = 0x57AC6E9D;

static void *alloc_thread_stack_node(task_struct *, int node)
{
	page *pg = alloc_pages_node(node, GFP_KERNEL | __GFP_ZERO, THREAD_SIZE_ORDER);
	return pg ? page_address(pg) : nullptr;
}

static void release_task_stack(task_struct *tsk)
{
	if (WARN_ON(tsk->state != TASK_DEAD))
		return; // Better to leak the stack than to free it early.
	free_pages(reinterpret_cast<unsigned long>(tsk->stack), THREAD_SIZE_ORDER);
	tsk->stack = nullptr;
}

void put_task_stack(task_struct *tsk)
{
	if (atomic_dec_and_test(&tsk->stack_refcount))
		release_task_stack(tsk);
}

void *try_get_task_stack(task_struct *tsk)
{
	return atomic_inc_not_zero(&tsk->stack_refcount) ? tsk->stack : nullptr;
}

static void free_task(task_struct *tsk)
{
	WARN_ON_ONCE(atomic_read(&tsk->stack_refcount) != 0);
	if (tsk->flags & PF_KTHREAD)
		free_kthread_struct(tsk);
	free_task_struct(tsk);
}

static void __delayed_free_task(rcu_head *rhp) { free_task(container_of(rhp, task_struct, rcu)); }

static void free_signal_struct(signal_struct *sig)
{
	if (sig->oom_mm)
		mmdrop(sig->oom_mm);
	kmem_cache_free(signal_cachep, sig);
}

static void put_signal_struct(signal_struct *sig)
{
	if (atomic_dec_and_test(&sig->sigcnt))
		free_signal_struct(sig);
}

void __cleanup_sighand(sighand_struct *sighand)
{
	if (atomic_dec_and_test(&sighand->count)) {
		signalfd_cleanup(sighand);
		kmem_cache_free(sighand_cachep, sighand);
	}
}

static void __put_task_struct_cb(rcu_head *rhp)
{
	task_struct *tsk = container_of(rhp, task_struct, put_rcu);
	WARN_ON(!tsk->exit_state);
	WARN_ON(atomic_read(&tsk->usage));
	WARN_ON(tsk == current);
	put_task_stack(tsk);
	cgroup_free(tsk);
	security_task_free(tsk);
	exit_creds(tsk);
	put_signal_struct(tsk->signal);
	free_task(tsk);
}

void put_task_struct(task_struct *t)
{
	if (atomic_dec_and_test(&t->usage)) {
		// The initial task, idle tasks and stand-in records of tests were
		// not made by fork.
		if (t == &init_task || !t->real_cred)
			return;
		call_rcu(&t->put_rcu, __put_task_struct_cb);
	}
}

task_struct *task_rcu_dereference(task_struct **ptask)
{
	for (;;) {
		task_struct *task = READ_ONCE(*ptask);
		if (!task)
			return nullptr;
		// The record may have been freed and reused; its memory stays in
		// the direct map, so the read cannot fault.
		sighand_struct *sighand = READ_ONCE(task->sighand);
		smp_rmb();
		if (task != READ_ONCE(*ptask))
			continue;
		return sighand ? task : nullptr;
	}
}

static task_struct *dup_task_struct(task_struct *orig, int node)
{
	if (node == NUMA_NO_NODE)
		node = orig->pref_node_fork >= 0 && (orig->flags & PF_KTHREAD) ? orig->pref_node_fork : NUMA_NO_NODE;
	task_struct *tsk = alloc_task_struct_node(node);
	if (!tsk)
		return nullptr;
	void *stack = alloc_thread_stack_node(tsk, node);
	if (!stack) {
		free_task_struct(tsk);
		return nullptr;
	}
	if (arch_dup_task_struct(tsk, orig)) {
		free_pages(reinterpret_cast<unsigned long>(stack), THREAD_SIZE_ORDER);
		free_task_struct(tsk);
		return nullptr;
	}
	tsk->stack = stack;
	atomic_set(&tsk->stack_refcount, 1);
	tsk->seccomp_mode = 0; // set under the lock below
	clear_tsk_thread_flag(tsk, TIF_NEED_RESCHED);
	*static_cast<unsigned long *>(stack) = STACK_END_MAGIC;
	tsk->stack_canary = get_random_u64() & ~0xfful;
	if (orig->cpus_ptr == &orig->cpus_mask)
		tsk->cpus_ptr = &tsk->cpus_mask;
	atomic_set(&tsk->usage, 2);
	tsk->wake_q.next = nullptr;
	tsk->wake_q_sleeper.next = nullptr;
	tsk->wake_entry.next = nullptr;
	return tsk;
}

static int copy_sighand(unsigned long clone_flags, task_struct *tsk)
{
	if (clone_flags & CLONE_SIGHAND) {
		atomic_inc(&current->sighand->count);
		return 0;
	}
	auto *sig = static_cast<sighand_struct *>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
	rcu_assign_pointer(tsk->sighand, sig);
	if (!sig)
		return -ENOMEM;
	atomic_set(&sig->count, 1);
	spin_lock_irq(&current->sighand->siglock);
	memcpy(sig->action, current->sighand->action, sizeof(sig->action));
	spin_unlock_irq(&current->sighand->siglock);
	return 0;
}

static int copy_signal(unsigned long clone_flags, task_struct *tsk)
{
	if (clone_flags & CLONE_THREAD)
		return 0;
	auto *sig = static_cast<signal_struct *>(kmem_cache_zalloc(signal_cachep, GFP_KERNEL));
	tsk->signal = sig;
	if (!sig)
		return -ENOMEM;
	sig->nr_threads = 1;
	atomic_set(&sig->live, 1);
	atomic_set(&sig->sigcnt, 1);
	INIT_LIST_HEAD(&sig->thread_head);
	list_add(&tsk->thread_node, &sig->thread_head);
	init_waitqueue_head(&sig->wait_chldexit);
	sig->curr_target = tsk;
	init_sigpending(&sig->shared_pending);
	INIT_HLIST_HEAD(&sig->multiprocess);
	task_lock(current->group_leader);
	memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
	task_unlock(current->group_leader);
	sig->oom_score_adj = current->signal->oom_score_adj;
	sig->oom_score_adj_min = current->signal->oom_score_adj_min;
	mutex_init(&sig->cred_guard_mutex);
	return 0;
}

static int copy_mm(unsigned long clone_flags, task_struct *tsk)
{
	tsk->min_flt = tsk->maj_flt = 0;
	tsk->nvcsw = tsk->nivcsw = 0;
	tsk->last_switch_count = tsk->last_switch_time = 0;
	tsk->mm = nullptr;
	tsk->active_mm = nullptr;
	mm_struct *oldmm = current->mm;
	if (!oldmm)
		return 0;
	mm_struct *mm;
	if (clone_flags & CLONE_VM) {
		mmget(oldmm);
		mm = oldmm;
	} else {
		mm = dup_mm(tsk, oldmm);
		if (!mm)
			return -ENOMEM;
	}
	tsk->mm = mm;
	tsk->active_mm = mm;
	return 0;
}

static void copy_seccomp(task_struct *p)
{
	// INTERIM (docs/interim.md): seccomp keeps only its mode (0) until
	// filtering exists.
	p->seccomp_mode = current->seccomp_mode;
}

static void rt_mutex_init_task(task_struct *p)
{
	raw_spin_lock_init(&p->pi_lock);
	p->pi_waiters = RB_ROOT_CACHED;
	p->pi_top_task = nullptr;
	p->pi_blocked_on = nullptr;
}

static void init_task_pid_links(task_struct *task)
{
	for (auto &l : task->pid_links)
		INIT_HLIST_NODE(&l);
}

static void init_task_pid(task_struct *task, pid_type type, pid *p)
{
	if (type == PIDTYPE_PID)
		task->thread_pid = p;
	else
		task->signal->pids[type] = p;
}

static bool fatal_pending(task_struct *t)
{
	// INTERIM (docs/interim.md): with no signal delivery, no fatal signal
	// is ever pending.
	(void)t;
	return false;
}

task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
			  int *child_tidptr, pid *p_pid, int trace, unsigned long tls, int node)
{
	(void)trace;
	int retval;
	task_struct *p;
	multiprocess_signals delayed;

	if ((clone_flags & CLONE_PARENT) && (current->signal->flags & SIGNAL_UNKILLABLE))
		return ERR_PTR<task_struct>(-EINVAL);
	if (clone_flags & CLONE_THREAD) {
		if ((clone_flags & (CLONE_NEWUSER | CLONE_NEWPID)) ||
		    task_active_pid_ns(current) != current->nsproxy->pid_ns_for_children)
			return ERR_PTR<task_struct>(-EINVAL);
	}

	// 1: a signal sent to a whole group while we fork reaches the child too.
	delayed.signal.sig = 0;
	INIT_HLIST_NODE(&delayed.node);
	spin_lock_irq(&current->sighand->siglock);
	if (!(clone_flags & CLONE_THREAD))
		hlist_add_head(&delayed.node, &current->signal->multiprocess);
	spin_unlock_irq(&current->sighand->siglock);
	retval = -ERESTARTNOINTR;
	if (signal_pending(current))
		goto fork_out;

	// 2
	retval = -ENOMEM;
	p = dup_task_struct(current, node);
	if (!p)
		goto fork_out;

	// 3
	p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? child_tidptr : nullptr;
	p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? child_tidptr : nullptr;
	rt_mutex_init_task(p);

	// 4
	retval = -EAGAIN;
	if (atomic_read(&p->real_cred->user->processes) >= static_cast<int>(task_rlimit(p, RLIMIT_NPROC))) {
		if (p->real_cred->user != &root_user && !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN))
			goto bad_fork_free;
	}
	current->flags &= ~PF_NPROC_EXCEEDED;

	// 5
	retval = copy_creds(p, clone_flags);
	if (retval < 0)
		goto bad_fork_free;

	// 6
	retval = -EAGAIN;
	if (READ_ONCE(nr_threads) >= max_threads)
		goto bad_fork_cleanup_count;

	// 7, 8
	p->flags &= ~(PF_SUPERPRIV | PF_WQ_WORKER | PF_IDLE);
	p->flags |= PF_FORKNOEXEC;
	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling);
	rcu_copy_process(p);
	p->vfork_done = nullptr;
	spin_lock_init(&p->alloc_lock);
	p->utime = p->stime = p->gtime = 0;
	p->prev_cputime = {};
	p->vtime = {};
	p->default_timer_slack_ns = current->timer_slack_ns;
	p->exit_code = 0;
	p->exit_state = 0;
	cgroup_fork(p);
	p->pagefault_disabled = 0;
	p->saved_state = TASK_RUNNING;
	p->migrate_disable = 0;
	p->migrate_disable_scheduled = false;
	p->pinned_on_cpu = -1;
	p->in_iowait = 0;
	p->sleeping_lock = 0;
	p->softirq_nestcnt = 0;
	p->softirqs_raised = 0;
	INIT_LIST_HEAD(&p->tasks);

	// 9
	retval = sched_fork(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_policy;
	// 12
	retval = security_task_alloc(p, clone_flags);
	if (retval)
		goto bad_fork_cleanup_policy;
	// 13
	retval = copy_semundo(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_security;
	// 14
	retval = copy_files(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_semundo;
	// 15
	retval = copy_fs(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_files;
	// 16
	retval = copy_sighand(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_fs;
	// 17
	retval = copy_signal(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_sighand;
	// 18
	retval = copy_mm(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_signal;
	// 19
	retval = copy_namespaces(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_mm;
	// 21
	retval = copy_thread_tls(clone_flags, stack_start, stack_size, p, tls);
	if (retval)
		goto bad_fork_cleanup_namespaces;

	// 22
	if (p_pid != &init_struct_pid) {
		p_pid = alloc_pid(p->nsproxy->pid_ns_for_children);
		if (IS_ERR(p_pid)) {
			retval = static_cast<int>(PTR_ERR(p_pid));
			goto bad_fork_cleanup_thread;
		}
	}

	// 23
	p->robust_list = nullptr;
	p->futex_state = 0;
	if ((clone_flags & (CLONE_VM | CLONE_VFORK)) == CLONE_VM) {
		p->sas_ss_sp = p->sas_ss_size = 0;
		p->sas_ss_flags = 2; // SS_DISABLE
	}
	clear_tsk_thread_flag(p, TIF_SYSCALL_TRACE);
	clear_tsk_thread_flag(p, TIF_SYSCALL_EMU);

	// 24
	p->pid = pid_nr(p_pid);
	if (clone_flags & CLONE_THREAD) {
		p->group_leader = current->group_leader;
		p->tgid = current->tgid;
	} else {
		p->group_leader = p;
		p->tgid = p->pid;
	}
	p->nr_dirtied = 0;
	p->nr_dirtied_pause = 32;
	p->dirty_paused_when = 0;
	p->pdeath_signal = 0;
	INIT_LIST_HEAD(&p->thread_group);
	p->task_works = nullptr;

	// 25
	retval = cgroup_can_fork(p);
	if (retval)
		goto bad_fork_free_pid;
	p->start_time = ktime_get_ns();
	p->real_start_time = static_cast<u64>(ktime_get_boottime());

	// 26
	write_lock_irq(&tasklist_lock);
	if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
		p->real_parent = current->real_parent;
		p->parent_exec_id = current->parent_exec_id;
		p->exit_signal = (clone_flags & CLONE_THREAD) ? -1 : current->group_leader->exit_signal;
	} else {
		p->real_parent = current;
		p->parent_exec_id = current->self_exec_id;
		p->exit_signal = static_cast<int>(clone_flags & CSIGNAL);
	}

	// 27
	spin_lock(&current->sighand->siglock);
	copy_seccomp(p);
	if (clone_flags & CLONE_VM) {
		p->rseq = nullptr;
		p->rseq_sig = 0;
	}

	// 28
	if (unlikely(!(p->nsproxy->pid_ns_for_children->pid_allocated & PIDNS_ADDING))) {
		retval = -ENOMEM;
		goto bad_fork_cancel_cgroup;
	}
	if (fatal_pending(current)) {
		retval = -EINTR;
		goto bad_fork_cancel_cgroup;
	}

	// 29
	init_task_pid_links(p);
	if (likely(p->pid)) {
		INIT_LIST_HEAD(&p->ptrace_entry);
		INIT_LIST_HEAD(&p->ptraced);
		p->jobctl = 0;
		p->ptrace = 0;
		p->parent = p->real_parent;
		p->ptracer_cred = nullptr;
		init_task_pid(p, PIDTYPE_PID, p_pid);
		if (thread_group_leader(p)) {
			init_task_pid(p, PIDTYPE_TGID, p_pid);
			init_task_pid(p, PIDTYPE_PGID, task_pgrp(current));
			init_task_pid(p, PIDTYPE_SID, task_session(current));
			if (is_child_reaper(p_pid)) {
				p->nsproxy->pid_ns_for_children->child_reaper = p;
				p->signal->flags |= SIGNAL_UNKILLABLE;
			}
			p->signal->shared_pending.signal = delayed.signal;
			p->signal->tty = current->signal->tty;
			p->signal->has_child_subreaper = p->real_parent->signal->has_child_subreaper ||
							 p->real_parent->signal->is_child_subreaper;
			list_add_tail(&p->sibling, &p->real_parent->children);
			list_add_tail_rcu(&p->tasks, &init_task.tasks);
			attach_pid(p, PIDTYPE_TGID);
			attach_pid(p, PIDTYPE_PGID);
			attach_pid(p, PIDTYPE_SID);
			__this_cpu_inc(process_counts);
		} else {
			current->signal->nr_threads++;
			atomic_inc(&current->signal->live);
			atomic_inc(&current->signal->sigcnt);
			list_add_tail_rcu(&p->thread_group, &p->group_leader->thread_group);
			list_add_tail_rcu(&p->thread_node, &p->signal->thread_head);
		}
		attach_pid(p, PIDTYPE_PID);
		nr_threads++;
	}

	// 30
	total_forks++;
	hlist_del_init(&delayed.node);
	spin_unlock(&current->sighand->siglock);
	if (test_tsk_thread_flag(current, TIF_SYSCALL_TRACEPOINT))
		set_tsk_thread_flag(p, TIF_SYSCALL_TRACEPOINT);
	else
		clear_tsk_thread_flag(p, TIF_SYSCALL_TRACEPOINT);
	write_unlock_irq(&tasklist_lock);

	// 31
	cgroup_post_fork(p);
	return p;

bad_fork_cancel_cgroup:
	spin_unlock(&current->sighand->siglock);
	write_unlock_irq(&tasklist_lock);
	cgroup_cancel_fork(p);
bad_fork_free_pid:
	if (p_pid != &init_struct_pid)
		free_pid(p_pid);
bad_fork_cleanup_thread:
	exit_thread(p);
bad_fork_cleanup_namespaces:
	exit_task_namespaces(p);
bad_fork_cleanup_mm:
	if (p->mm) {
		if (p->mm->owner == p)
			p->mm->owner = nullptr;
		mmput(p->mm);
	}
bad_fork_cleanup_signal:
	if (!(clone_flags & CLONE_THREAD))
		free_signal_struct(p->signal);
bad_fork_cleanup_sighand:
	__cleanup_sighand(p->sighand);
bad_fork_cleanup_fs:
	exit_fs(p);
bad_fork_cleanup_files:
	exit_files(p);
bad_fork_cleanup_semundo:
	exit_sem(p);
bad_fork_cleanup_security:
	security_task_free(p);
bad_fork_cleanup_policy:
bad_fork_cleanup_count:
	atomic_dec(&p->cred->user->processes);
	exit_creds(p);
bad_fork_free:
	p->state = TASK_DEAD;
	put_task_stack(p);
	call_rcu(&p->rcu, __delayed_free_task);
fork_out:
	spin_lock_irq(&current->sighand->siglock);
	hlist_del_init(&delayed.node);
	spin_unlock_irq(&current->sighand->siglock);
	return ERR_PTR<task_struct>(retval);
}

task_struct *fork_idle(int cpu)
{
	task_struct *task = copy_process(CLONE_VM, 0, 0, nullptr, &init_struct_pid, 0, 0, cpu_to_node(cpu));
	if (!IS_ERR(task)) {
		init_task_pid_links(task);
		task->thread_pid = &init_struct_pid;
		for (int t = PIDTYPE_TGID; t < PIDTYPE_MAX; t++)
			task->signal->pids[t] = &init_struct_pid;
		init_idle(task, cpu);
	}
	return task;
}

// The fork checks made before anything is allocated.
static long fork_precheck(unsigned long clone_flags)
{
	if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
		return -EINVAL;
	if ((clone_flags & (CLONE_NEWUSER | CLONE_FS)) == (CLONE_NEWUSER | CLONE_FS))
		return -EINVAL;
	if ((clone_flags & CLONE_NEWUSER) && !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;
	if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
		return -EINVAL;
	if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM))
		return -EINVAL;
	return 0;
}

static int wait_for_vfork_done(task_struct *child, completion *vfork)
{
	current->flags |= PF_FREEZER_SKIP;
	int killed = wait_for_completion_killable(vfork);
	current->flags &= ~PF_FREEZER_SKIP;
	if (killed) {
		task_lock(child);
		child->vfork_done = nullptr;
		task_unlock(child);
	}
	put_task_struct(child);
	return killed;
}

long _do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size, int *parent_tidptr,
	      int *child_tidptr, unsigned long tls)
{
	long err = fork_precheck(clone_flags);
	if (err)
		return err;
	task_struct *p =
		copy_process(clone_flags, stack_start, stack_size, child_tidptr, nullptr, 0, tls, NUMA_NO_NODE);
	if (IS_ERR(p))
		return PTR_ERR(p);
	pid *child_pid = get_task_pid(p, PIDTYPE_PID);
	long nr = pid_vnr(child_pid);
	if (clone_flags & CLONE_PARENT_SETTID) {
		auto up = user_ptr<int>::from_addr(reinterpret_cast<unsigned long>(parent_tidptr));
		(void)put_user(static_cast<int>(nr), up);
	}
	completion vfork;
	if (clone_flags & CLONE_VFORK) {
		p->vfork_done = &vfork;
		init_completion(&vfork);
		get_task_struct(p);
	}
	wake_up_new_task(p);
	if (clone_flags & CLONE_VFORK)
		wait_for_vfork_done(p, &vfork);
	put_pid(child_pid);
	return nr;
}

int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	return static_cast<int>(_do_fork(flags | CLONE_VM | CLONE_UNTRACED, reinterpret_cast<unsigned long>(fn),
					 reinterpret_cast<unsigned long>(arg), nullptr, nullptr, 0));
}

void walk_process_tree(task_struct *top, int (*visitor)(task_struct *, void *), void *data)
{
	task_struct *leader, *parent, *child;
	list_head *tnode, *cnode;
	read_lock(&tasklist_lock);
	leader = top = top->group_leader;
down:
	tnode = leader->signal->thread_head.next;
thread_loop:
	if (tnode == &leader->signal->thread_head)
		goto climb;
	parent = list_entry_of(tnode, &task_struct::thread_node);
	cnode = parent->children.next;
child_loop:
	if (cnode == &parent->children) {
		tnode = tnode->next;
		goto thread_loop;
	}
	child = list_entry_of(cnode, &task_struct::sibling);
	if (int res = visitor(child, data)) {
		if (res < 0)
			goto out;
		leader = child;
		goto down;
	}
	cnode = cnode->next;
	goto child_loop;
climb:
	if (leader != top) {
		// Back in the parent's group, after the child we came from.
		child = leader;
		parent = child->real_parent;
		leader = parent->group_leader;
		tnode = &parent->thread_node;
		cnode = child->sibling.next;
		goto child_loop;
	}
out:
	read_unlock(&tasklist_lock);
}

// The process-creation system calls.
static long sys_fork() { return _do_fork(SIGCHLD, 0, 0, nullptr, nullptr, 0); }
static long sys_vfork() { return _do_fork(CLONE_VFORK | CLONE_VM | SIGCHLD, 0, 0, nullptr, nullptr, 0); }
static long sys_clone(unsigned long clone_flags, unsigned long newsp, unsigned long parent_tidptr,
		      unsigned long child_tidptr, unsigned long tls)
{
	return _do_fork(clone_flags, newsp, 0, reinterpret_cast<int *>(parent_tidptr),
			reinterpret_cast<int *>(child_tidptr), tls);
}
static long sys_clone_ia32(unsigned long clone_flags, unsigned long newsp, unsigned long parent_tidptr,
			   unsigned long tls, unsigned long child_tidptr)
{
	return sys_clone(clone_flags, newsp, parent_tidptr, child_tidptr, tls);
}
static long sys_set_tid_address(unsigned long tidptr)
{
	current->clear_child_tid = reinterpret_cast<int *>(tidptr);
	return task_pid_vnr(current);
}
SYSCALL_WRAPPER_64(fork, sys_fork)
SYSCALL_WRAPPER_64(vfork, sys_vfork)
SYSCALL_WRAPPER_64(clone, sys_clone)
SYSCALL_WRAPPER_64(set_tid_address, sys_set_tid_address)
SYSCALL_WRAPPER_IA32(fork, sys_fork)
SYSCALL_WRAPPER_IA32(vfork, sys_vfork)
SYSCALL_WRAPPER_IA32(set_tid_address, sys_set_tid_address)
COMPAT_SYSCALL_WRAPPER_IA32(x86_clone, sys_clone_ia32)
