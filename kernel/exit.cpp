// Exit: a task gives back what it holds in a fixed order, hands its
// children to a new parent, tells its own parent, and stays a zombie until
// it is reaped by release_task.
#include <asm/thread_flags.h>
#include <korva/bug.h>
#include <korva/completion.h>
#include <korva/cred.h>
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/kthread.h>
#include <korva/preempt.h>
#include <korva/printk.h>
#include <korva/random.h>
#include <korva/rcupdate.h>
#include <korva/sched/mm.h>
#include <korva/sched/task.h>
#include <korva/syscall_wrapper.h>

void exit_rcu(void);
void exit_tasks_rcu_start(void);
void exit_tasks_rcu_finish(void);

static void __unhash_process(task_struct *p, bool group_dead)
{
	nr_threads--;
	detach_pid(p, PIDTYPE_PID);
	if (group_dead) {
		detach_pid(p, PIDTYPE_TGID);
		detach_pid(p, PIDTYPE_PGID);
		detach_pid(p, PIDTYPE_SID);
		list_del_rcu(&p->tasks);
		list_del_init(&p->sibling);
		this_cpu_dec(process_counts);
	}
	list_del_rcu(&p->thread_group);
	list_del_rcu(&p->thread_node);
}

// Folds a released thread into its group's totals and unhashes it.
static void __exit_signal(task_struct *tsk)
{
	signal_struct *sig = tsk->signal;
	bool group_dead = thread_group_leader(tsk);
	sighand_struct *sighand = tsk->sighand;
	spin_lock(&sighand->siglock);
	if (!group_dead) {
		if (sig->notify_count > 0 && !--sig->notify_count && sig->group_exit_task)
			wake_up_process(sig->group_exit_task);
		if (tsk == sig->curr_target)
			sig->curr_target = next_thread(tsk);
	} else {
		sig->tty = nullptr;
	}
	add_device_randomness(&tsk->se.sum_exec_runtime, sizeof(unsigned long long));

	write_seqcount_begin(&sig->stats_lock);
	sig->utime += tsk->utime;
	sig->stime += tsk->stime;
	sig->gtime += tsk->gtime;
	sig->min_flt += tsk->min_flt;
	sig->maj_flt += tsk->maj_flt;
	sig->nvcsw += tsk->nvcsw;
	sig->nivcsw += tsk->nivcsw;
	sig->sum_sched_runtime += tsk->se.sum_exec_runtime;
	sig->nr_threads--;
	__unhash_process(tsk, group_dead);
	write_seqcount_end(&sig->stats_lock);

	flush_sigqueue(&sig->shared_pending);
	tsk->sighand = nullptr;
	spin_unlock(&sighand->siglock);
	__cleanup_sighand(sighand);
	clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
}

static void delayed_put_task_struct(rcu_head *rhp)
{
	task_struct *tsk = container_of(rhp, task_struct, rcu);
	put_task_struct(tsk);
}

void release_task(task_struct *p)
{
	task_struct *leader;
repeat:
	rcu_read_lock();
	atomic_dec(&__task_cred(p)->user->processes);
	rcu_read_unlock();
	cgroup_release(p);

	write_lock_irq(&tasklist_lock);
	BUG_ON(!list_empty(&p->ptraced));
	__exit_signal(p);

	// A thread that was the last one of a zombie leader's group lets the
	// leader be reported now.
	bool zap_leader = false;
	leader = p->group_leader;
	if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
		zap_leader = do_notify_parent(leader, leader->exit_signal);
		if (zap_leader)
			leader->exit_state = EXIT_DEAD;
	}
	write_unlock_irq(&tasklist_lock);
	release_thread(p);
	call_rcu(&p->rcu, delayed_put_task_struct);

	p = leader;
	if (unlikely(zap_leader))
		goto repeat;
}

// Whether a process group will be orphaned: no member outside it (but in
// the same session) is the parent of a member, other than init.
static bool will_become_orphaned_pgrp(pid *pgrp, task_struct *ignored_task)
{
	if (!pgrp)
		return true;
	task_struct *p;
	for_each_pid_task(pgrp, PIDTYPE_PGID, p) {
		if ((p == ignored_task) || (p->exit_state && thread_group_empty(p)) ||
		    is_global_init(p->real_parent))
			continue;
		if (task_pgrp(p->real_parent) != pgrp && task_session(p->real_parent) == task_session(p))
			return false;
	}
	return true;
}

int is_current_pgrp_orphaned(void)
{
	read_lock(&tasklist_lock);
	bool retval = will_become_orphaned_pgrp(task_pgrp(current), nullptr);
	read_unlock(&tasklist_lock);
	return retval;
}

static bool has_stopped_jobs(pid *pgrp)
{
	task_struct *p;
	for_each_pid_task(pgrp, PIDTYPE_PGID, p)
		if (p->signal->flags & SIGNAL_STOP_STOPPED)
			return true;
	return false;
}

static void kill_orphaned_pgrp(task_struct *tsk, task_struct *parent)
{
	pid *pgrp = task_pgrp(tsk);
	task_struct *ignored_task = tsk;
	if (!parent)
		parent = tsk->real_parent;
	else
		ignored_task = nullptr;
	if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
	    will_become_orphaned_pgrp(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
		kill_pgrp(pgrp, SIGHUP, 1);
		kill_pgrp(pgrp, SIGCONT, 1);
	}
}

static task_struct *find_alive_thread(task_struct *p)
{
	task_struct *t;
	for_each_thread(p, t) {
		if (!(t->flags & PF_EXITING))
			return t;
	}
	return nullptr;
}

static task_struct *find_child_reaper(task_struct *father)
{
	pid_namespace *pid_ns = task_active_pid_ns(father);
	task_struct *reaper = pid_ns->child_reaper;
	if (likely(reaper != father))
		return reaper;
	reaper = find_alive_thread(father);
	if (reaper) {
		pid_ns->child_reaper = reaper;
		return reaper;
	}
	// INTERIM (docs/interim.md): with one PID namespace its reaper is the
	// global init, whose death panics before it gets here.
	return father;
}

static task_struct *find_new_reaper(task_struct *father, task_struct *child_reaper)
{
	task_struct *thread = find_alive_thread(father);
	if (thread)
		return thread;
	if (father->signal->has_child_subreaper) {
		unsigned int ns_level = task_pid(father)->level;
		for (task_struct *reaper = father->real_parent; task_pid(reaper)->level == ns_level;
		     reaper = reaper->real_parent) {
			if (reaper == &init_task)
				break;
			if (!reaper->signal->is_child_subreaper)
				continue;
			thread = find_alive_thread(reaper);
			if (thread)
				return thread;
		}
	}
	return child_reaper;
}

static void reparent_leader(task_struct *father, task_struct *p, list_head *dead)
{
	if (unlikely(p->exit_state == EXIT_DEAD))
		return;
	p->exit_signal = SIGCHLD;
	if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
		if (do_notify_parent(p, p->exit_signal)) {
			p->exit_state = EXIT_DEAD;
			list_add(&p->ptrace_entry, dead);
		}
	}
	kill_orphaned_pgrp(p, father);
}

static void forget_original_parent(task_struct *father, list_head *dead)
{
	task_struct *reaper = find_child_reaper(father);
	if (list_empty(&father->children))
		return;
	reaper = find_new_reaper(father, reaper);
	for (task_struct *p : list_entries(&father->children, &task_struct::sibling)) {
		task_struct *t;
		for_each_thread(p, t) {
			t->real_parent = reaper;
			BUG_ON((!t->ptrace) != (t->parent == father));
			if (likely(!t->ptrace))
				t->parent = t->real_parent;
			if (t->pdeath_signal)
				group_send_sig_info(t->pdeath_signal, nullptr, t);
		}
		if (!same_thread_group(reaper, father))
			reparent_leader(father, p, dead);
	}
	list_splice_tail_init(&father->children, &reaper->children);
}

static void exit_notify(task_struct *tsk, bool group_dead)
{
	LIST_HEAD(dead);
	write_lock_irq(&tasklist_lock);
	forget_original_parent(tsk, &dead);
	if (group_dead)
		kill_orphaned_pgrp(tsk->group_leader, nullptr);

	bool autoreap;
	if (unlikely(tsk->ptrace)) {
		int sig = thread_group_leader(tsk) && thread_group_empty(tsk) && !ptrace_reparented(tsk)
				  ? tsk->exit_signal
				  : SIGCHLD;
		autoreap = do_notify_parent(tsk, sig);
	} else if (thread_group_leader(tsk)) {
		autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->exit_signal);
	} else {
		autoreap = true;
	}
	tsk->exit_state = autoreap ? EXIT_DEAD : EXIT_ZOMBIE;
	if (tsk->exit_state == EXIT_DEAD)
		list_add(&tsk->ptrace_entry, &dead);
	if (unlikely(tsk->signal->notify_count < 0))
		wake_up_process(tsk->signal->group_exit_task);
	write_unlock_irq(&tasklist_lock);

	list_head *n, *pos;
	list_for_each_safe(pos, n, &dead) {
		task_struct *p = list_entry_of(pos, &task_struct::ptrace_entry);
		list_del_init(&p->ptrace_entry);
		release_task(p);
	}
}

__noreturn void do_exit(long code)
{
	task_struct *tsk = current;
	if (unlikely(in_interrupt()))
		panic("Aiee, killing interrupt handler!");
	if (unlikely(!tsk->pid))
		panic("Attempted to kill the idle task!");

	// INTERIM (docs/interim.md): the address limit belongs to the one flow
	// of control until tasks carry it, so exit cannot reset it.
	set_tsk_thread_flag(tsk, TIF_ADDR_LIMIT_CHECK);

	if (unlikely(preempt_count() != 0)) {
		pr_info("note: %s[%d] exited with preempt_count %d\n", tsk->comm, task_pid_nr(tsk), preempt_count());
		preempt_count_set(PREEMPT_ENABLED);
	}

	if (unlikely(tsk->flags & PF_EXITING)) {
		pr_alert("Fixing recursive fault but reboot is needed!\n");
		futex_exit_release(tsk);
		set_current_state(TASK_UNINTERRUPTIBLE);
		for (;;)
			schedule();
	}

	exit_signals(tsk);
	bool group_dead = atomic_dec_and_test(&tsk->signal->live);
	if (group_dead) {
		if (unlikely(is_global_init(tsk)))
			panic("Attempted to kill init! exitcode=0x%08x\n",
			      static_cast<unsigned>(tsk->signal->group_exit_code ?: code));
		if (tsk->mm) {
			unsigned long hw = tsk->mm->hiwater_rss;
			if (tsk->signal->maxrss < hw)
				tsk->signal->maxrss = hw;
		}
	}
	tsk->exit_code = static_cast<int>(code);

	exit_mm();

	exit_sem(tsk);
	exit_shm(tsk);
	exit_files(tsk);
	exit_fs(tsk);
	if (group_dead)
		disassociate_ctty(1);
	exit_task_namespaces(tsk);
	task_work_run();
	exit_thread(tsk);
	cgroup_exit(tsk);

	exit_tasks_rcu_start();
	exit_notify(tsk, group_dead);

	// From here to the last switch nothing may preempt the task: once its
	// state says dead, a preemption would let the switch drop the last
	// reference while the task is still queued to run again.
	preempt_disable();
	exit_rcu();
	exit_tasks_rcu_finish();
	do_task_dead();
}

__noreturn void complete_and_exit(completion *comp, long code)
{
	if (comp)
		complete(comp);
	do_exit(code);
}

__noreturn void do_group_exit(int exit_code)
{
	BUG_ON(exit_code & 0x80);
	signal_struct *sig = current->signal;
	if (sig->flags & SIGNAL_GROUP_EXIT) {
		exit_code = sig->group_exit_code;
	} else if (!thread_group_empty(current)) {
		sighand_struct *const sighand = current->sighand;
		spin_lock_irq(&sighand->siglock);
		if (sig->flags & SIGNAL_GROUP_EXIT) {
			exit_code = sig->group_exit_code;
		} else {
			sig->group_exit_code = exit_code;
			sig->flags = SIGNAL_GROUP_EXIT;
			zap_other_threads(current);
		}
		spin_unlock_irq(&sighand->siglock);
	}
	do_exit(exit_code);
}

static long sys_exit(int error_code) { do_exit((error_code & 0xff) << 8); }
static long sys_exit_group(int error_code) { do_group_exit((error_code & 0xff) << 8); }
SYSCALL_WRAPPER_64(exit, sys_exit)
SYSCALL_WRAPPER_IA32(exit, sys_exit)
SYSCALL_WRAPPER_64(exit_group, sys_exit_group)
SYSCALL_WRAPPER_IA32(exit_group, sys_exit_group)
