// Waiting for children: one engine (do_wait) scans the children and
// tracees of every thread of the caller's process and either reports one
// event, reports that there is nothing to wait for, or sleeps until a child
// changes state.
#include <korva/cred.h>
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/resource.h>
#include <korva/sched/task.h>
#include <korva/syscall_wrapper.h>
#include <korva/uaccess.h>
#include <korva/wait.h>

constexpr int P_ALL = 0, P_PID = 1, P_PGID = 2;
constexpr int CLD_EXITED = 1, CLD_KILLED = 2, CLD_DUMPED = 3, CLD_TRAPPED = 4, CLD_STOPPED = 5, CLD_CONTINUED = 6;

struct waitid_info {
	int pid;
	u32 uid;
	int status;
	int cause;
};

struct wait_opts {
	pid_type wo_type;
	int wo_flags;
	pid *wo_pid;
	waitid_info *wo_info;
	int wo_stat;
	rusage *wo_rusage;
	wait_queue_entry child_wait;
	int notask_error;
};

void __wake_up_parent(task_struct *p, task_struct *parent)
{
	__wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1, p);
}

static pid *task_pid_type(task_struct *task, pid_type type)
{
	if (type != PIDTYPE_PID)
		task = task->group_leader;
	return type == PIDTYPE_PID ? task->thread_pid : task->signal->pids[type];
}

static bool eligible_pid(wait_opts *wo, task_struct *p)
{
	return wo->wo_type == PIDTYPE_MAX || task_pid_type(p, wo->wo_type) == wo->wo_pid;
}

static int eligible_child(wait_opts *wo, bool ptrace, task_struct *p)
{
	if (!eligible_pid(wo, p))
		return 0;
	// Unless waiting for all children, a clone child (exit signal other
	// than SIGCHLD) is seen exactly when __WCLONE asks for one.
	if (ptrace || (static_cast<unsigned>(wo->wo_flags) & __WALL))
		return 1;
	if ((p->exit_signal != SIGCHLD) ^ !!(static_cast<unsigned>(wo->wo_flags) & __WCLONE))
		return 0;
	return 1;
}

static bool task_is_traced(task_struct *p)
{
	if (READ_ONCE(p->state) & __TASK_TRACED)
		return true;
	unsigned long flags;
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	bool traced = p->saved_state & __TASK_TRACED;
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	return traced;
}

static int wait_task_zombie(wait_opts *wo, task_struct *p)
{
	int pid = task_pid_vnr(p);
	u32 uid = from_kuid_munged(current_user_ns(), task_uid(p));
	if (!(wo->wo_flags & WEXITED))
		return 0;
	int status;
	if (unlikely(wo->wo_flags & WNOWAIT)) {
		status = p->exit_code;
		get_task_struct(p);
		read_unlock(&tasklist_lock);
		if (wo->wo_rusage)
			getrusage(p, RUSAGE_BOTH, wo->wo_rusage);
		put_task_struct(p);
		goto out_info;
	}
	{
		int state = (p->ptrace && thread_group_leader(p) && ptrace_reparented(p)) ? EXIT_TRACE : EXIT_DEAD;
		int expected = EXIT_ZOMBIE;
		if (!__atomic_compare_exchange_n(&p->exit_state, &expected, state, false, __ATOMIC_SEQ_CST,
						 __ATOMIC_RELAXED))
			return 0;
		read_unlock(&tasklist_lock);

		if (state == EXIT_DEAD && thread_group_leader(p)) {
			signal_struct *psig = current->signal, *sig = p->signal;
			spin_lock_irq(&current->sighand->siglock);
			write_seqcount_begin(&psig->stats_lock);
			psig->cutime += sig->utime + p->utime + sig->cutime;
			psig->cstime += sig->stime + p->stime + sig->cstime;
			psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
			psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
			psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
			psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
			psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
			psig->cinblock += sig->inblock + sig->cinblock;
			psig->coublock += sig->oublock + sig->coublock;
			unsigned long maxrss = kstd::max(sig->maxrss, sig->cmaxrss);
			if (psig->cmaxrss < maxrss)
				psig->cmaxrss = maxrss;
			write_seqcount_end(&psig->stats_lock);
			spin_unlock_irq(&current->sighand->siglock);
		}
		if (wo->wo_rusage)
			getrusage(p, RUSAGE_BOTH, wo->wo_rusage);
		status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
		wo->wo_stat = status;

		if (state == EXIT_TRACE) {
			write_lock_irq(&tasklist_lock);
			state = EXIT_ZOMBIE;
			if (do_notify_parent(p, p->exit_signal))
				state = EXIT_DEAD;
			p->exit_state = state;
			write_unlock_irq(&tasklist_lock);
		}
		if (state == EXIT_DEAD)
			release_task(p);
	}
out_info:
	if (waitid_info *infop = wo->wo_info) {
		if ((status & 0x7f) == 0) {
			infop->cause = CLD_EXITED;
			infop->status = status >> 8;
		} else {
			infop->cause = (status & 0x80) ? CLD_DUMPED : CLD_KILLED;
			infop->status = status & 0x7f;
		}
		infop->pid = pid;
		infop->uid = uid;
	}
	return pid;
}

static int wait_task_stopped(wait_opts *wo, bool ptrace, task_struct *p)
{
	if (!ptrace && !(wo->wo_flags & WUNTRACED))
		return 0;
	int *p_code;
	if (ptrace)
		p_code = task_is_traced(p) ? &p->exit_code : nullptr;
	else
		p_code = (p->signal->flags & SIGNAL_STOP_STOPPED) ? &p->signal->group_exit_code : nullptr;
	if (!p_code || !READ_ONCE(*p_code))
		return 0;
	int exit_code = 0;
	u32 uid = 0;
	spin_lock_irq(&p->sighand->siglock);
	exit_code = *p_code;
	if (exit_code) {
		if (!(wo->wo_flags & WNOWAIT))
			*p_code = 0;
		uid = from_kuid_munged(current_user_ns(), task_uid(p));
	}
	spin_unlock_irq(&p->sighand->siglock);
	if (!exit_code)
		return 0;
	get_task_struct(p);
	int pid = task_pid_vnr(p);
	int why = ptrace ? CLD_TRAPPED : CLD_STOPPED;
	read_unlock(&tasklist_lock);
	if (wo->wo_rusage)
		getrusage(p, RUSAGE_BOTH, wo->wo_rusage);
	put_task_struct(p);
	if (likely(!(wo->wo_flags & WNOWAIT)))
		wo->wo_stat = (exit_code << 8) | 0x7f;
	if (waitid_info *infop = wo->wo_info) {
		infop->cause = why;
		infop->status = exit_code;
		infop->pid = pid;
		infop->uid = uid;
	}
	return pid;
}

static int wait_task_continued(wait_opts *wo, task_struct *p)
{
	if (!(wo->wo_flags & WCONTINUED))
		return 0;
	if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
		return 0;
	spin_lock_irq(&p->sighand->siglock);
	if (!(p->signal->flags & SIGNAL_STOP_CONTINUED)) {
		spin_unlock_irq(&p->sighand->siglock);
		return 0;
	}
	if (!(wo->wo_flags & WNOWAIT))
		p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
	u32 uid = from_kuid_munged(current_user_ns(), task_uid(p));
	spin_unlock_irq(&p->sighand->siglock);
	int pid = task_pid_vnr(p);
	get_task_struct(p);
	read_unlock(&tasklist_lock);
	if (wo->wo_rusage)
		getrusage(p, RUSAGE_BOTH, wo->wo_rusage);
	put_task_struct(p);
	if (waitid_info *infop = wo->wo_info) {
		infop->cause = CLD_CONTINUED;
		infop->status = SIGCONT;
		infop->pid = pid;
		infop->uid = uid;
	} else {
		wo->wo_stat = 0xffff;
	}
	return pid;
}

// Returns 0 with tasklist_lock still held, or the reported PID with it
// released.
static int wait_consider_task(wait_opts *wo, bool ptrace, task_struct *p)
{
	int exit_state = READ_ONCE(p->exit_state);
	if (unlikely(exit_state == EXIT_DEAD))
		return 0;
	if (!eligible_child(wo, ptrace, p))
		return 0;
	if (unlikely(exit_state == EXIT_TRACE)) {
		if (!ptrace)
			wo->notask_error = 0;
		return 0;
	}
	if (likely(!ptrace) && unlikely(p->ptrace)) {
		// Traced by a thread of the real parent's process: reap it as
		// its tracer would.
		if (!ptrace_reparented(p))
			ptrace = true;
	}
	if (exit_state == EXIT_ZOMBIE) {
		if (!(thread_group_leader(p) && !thread_group_empty(p) && atomic_read(&p->signal->live)) &&
		    (ptrace || !p->ptrace))
			return wait_task_zombie(wo, p);
		if (likely(!ptrace) || (wo->wo_flags & (WCONTINUED | WEXITED)))
			wo->notask_error = 0;
	} else {
		wo->notask_error = 0;
	}
	int ret = wait_task_stopped(wo, ptrace, p);
	if (ret)
		return ret;
	return wait_task_continued(wo, p);
}

static int do_wait_thread(wait_opts *wo, task_struct *tsk)
{
	for (task_struct *p : list_entries(&tsk->children, &task_struct::sibling)) {
		int ret = wait_consider_task(wo, false, p);
		if (ret)
			return ret;
	}
	return 0;
}

static int ptrace_do_wait(wait_opts *wo, task_struct *tsk)
{
	for (task_struct *p : list_entries(&tsk->ptraced, &task_struct::ptrace_entry)) {
		int ret = wait_consider_task(wo, true, p);
		if (ret)
			return ret;
	}
	return 0;
}

static int child_wait_callback(wait_queue_entry *wait, unsigned mode, int sync, void *key)
{
	wait_opts *wo = container_of(wait, wait_opts, child_wait);
	auto *p = static_cast<task_struct *>(key);
	if (!eligible_pid(wo, p))
		return 0;
	if ((static_cast<unsigned>(wo->wo_flags) & __WNOTHREAD) && wait->private_ != p->parent)
		return 0;
	return default_wake_function(wait, mode, sync, key);
}

static long do_wait(wait_opts *wo)
{
	init_waitqueue_func_entry(&wo->child_wait, child_wait_callback);
	wo->child_wait.private_ = current;
	add_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
	long retval;
repeat:
	wo->notask_error = -ECHILD;
	if ((wo->wo_type < PIDTYPE_MAX) && (!wo->wo_pid || !pid_has_task(wo->wo_pid, wo->wo_type))) {
		retval = wo->notask_error;
		goto end;
	}
	set_current_state(TASK_INTERRUPTIBLE);
	read_lock(&tasklist_lock);
	{
		task_struct *tsk = current;
		do {
			retval = do_wait_thread(wo, tsk);
			if (retval)
				goto end;
			retval = ptrace_do_wait(wo, tsk);
			if (retval)
				goto end;
			if (static_cast<unsigned>(wo->wo_flags) & __WNOTHREAD)
				break;
			tsk = next_thread(tsk);
		} while (tsk != current);
	}
	read_unlock(&tasklist_lock);
	retval = wo->notask_error;
	if (!retval && !(wo->wo_flags & WNOHANG)) {
		retval = -ERESTARTSYS;
		if (!signal_pending(current)) {
			schedule();
			goto repeat;
		}
	}
end:
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
	return retval;
}

static long kernel_waitid(int which, int upid, waitid_info *infop, int options, rusage *ru)
{
	if (static_cast<unsigned>(options) & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED | __WNOTHREAD |
					       __WCLONE | __WALL))
		return -EINVAL;
	if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
		return -EINVAL;
	pid_type type;
	pid *p = nullptr;
	switch (which) {
	case P_ALL:
		type = PIDTYPE_MAX;
		break;
	case P_PID:
		type = PIDTYPE_PID;
		if (upid <= 0)
			return -EINVAL;
		p = find_get_pid(upid);
		break;
	case P_PGID:
		type = PIDTYPE_PGID;
		if (upid <= 0)
			return -EINVAL;
		p = find_get_pid(upid);
		break;
	default:
		return -EINVAL;
	}
	wait_opts wo = {};
	wo.wo_type = type;
	wo.wo_pid = p;
	wo.wo_flags = options;
	wo.wo_info = infop;
	wo.wo_rusage = ru;
	long ret = do_wait(&wo);
	put_pid(p);
	return ret;
}

long kernel_wait4(int upid, user_ptr<int> stat_addr, int options, rusage *ru)
{
	if (static_cast<unsigned>(options) & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
		return -EINVAL;
	if (upid == INT_MIN)
		return -ESRCH;
	pid_type type;
	pid *p = nullptr;
	if (upid == -1) {
		type = PIDTYPE_MAX;
	} else if (upid < 0) {
		type = PIDTYPE_PGID;
		p = find_get_pid(-upid);
	} else if (upid == 0) {
		type = PIDTYPE_PGID;
		p = get_task_pid(current, PIDTYPE_PGID);
	} else {
		type = PIDTYPE_PID;
		p = find_get_pid(upid);
	}
	wait_opts wo = {};
	wo.wo_type = type;
	wo.wo_pid = p;
	wo.wo_flags = options | WEXITED;
	wo.wo_rusage = ru;
	long ret = do_wait(&wo);
	put_pid(p);
	// The child is reaped even when its status cannot be stored.
	if (ret > 0 && stat_addr && put_user(wo.wo_stat, stat_addr))
		ret = -EFAULT;
	return ret;
}

static long sys_wait4(int upid, user_ptr<int> stat_addr, int options, user_ptr<rusage> ru)
{
	rusage r;
	long err = kernel_wait4(upid, stat_addr, options, ru ? &r : nullptr);
	if (err > 0 && ru && copy_to_user(ru, &r, sizeof(r)))
		return -EFAULT;
	return err;
}

static long sys_waitpid(int upid, user_ptr<int> stat_addr, int options)
{
	return kernel_wait4(upid, stat_addr, options, nullptr);
}

// The part of the signal information record a wait writes.
struct waitid_siginfo {
	int si_signo, si_errno, si_code, pad;
	int si_pid;
	u32 si_uid;
	int si_status;
};
static_assert(__builtin_offsetof(waitid_siginfo, si_pid) == 16 && __builtin_offsetof(waitid_siginfo, si_status) == 24);
constexpr unsigned long SIGINFO_SIZE = 128;

static long sys_waitid(int which, int upid, user_ptr<waitid_siginfo> infop, int options, user_ptr<rusage> ru)
{
	rusage r;
	waitid_info info = {};
	long err = kernel_waitid(which, upid, &info, options, ru ? &r : nullptr);
	int signo = 0;
	if (err > 0) {
		signo = SIGCHLD;
		err = 0;
		if (ru && copy_to_user(ru, &r, sizeof(r)))
			return -EFAULT;
	}
	if (!infop)
		return err;
	if (!access_ok(infop, SIGINFO_SIZE))
		return -EFAULT;
	waitid_siginfo si = {signo, 0, info.cause, 0, info.pid, info.uid, info.status};
	if (put_user(si.si_signo, infop.cast<int>()) || put_user(0, infop.cast<int>() + 1) ||
	    put_user(si.si_code, infop.cast<int>() + 2) || put_user(si.si_pid, infop.cast<int>() + 4) ||
	    put_user(si.si_uid, infop.cast<u32>() + 5) || put_user(si.si_status, infop.cast<int>() + 6))
		return -EFAULT;
	return err;
}

SYSCALL_WRAPPER_64(wait4, sys_wait4)
SYSCALL_WRAPPER_64(waitid, sys_waitid)
SYSCALL_WRAPPER_IA32(waitpid, sys_waitpid)
