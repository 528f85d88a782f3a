// Priorities, resource limits and usage: getpriority/setpriority, the
// rlimit calls and prlimit64, getrusage and times.
#include <korva/cred.h>
#include <korva/errno.h>
#include <korva/jiffies.h>
#include <korva/kernel_stat.h>
#include <korva/resource.h>
#include <korva/sched/mm.h>
#include <korva/sched/task.h>
#include <korva/syscall_wrapper.h>
#include <korva/uaccess.h>

constexpr int PRIO_PROCESS = 0, PRIO_PGRP = 1, PRIO_USER = 2;
int can_nice(const task_struct *p, const int nice);
int security_task_setnice(task_struct *p, int nice);
int security_task_setrlimit(task_struct *p, unsigned int resource, struct rlimit *new_rlim);
int security_task_prlimit(const cred *c, const cred *tcred, unsigned int flags);

// The maximum descriptor count a limit may allow (fs.nr_open).
__attribute__((weak)) unsigned int sysctl_nr_open = 1024 * 1024;

static bool set_one_prio_perm(task_struct *p)
{
	const cred *c = current_cred(), *pcred = __task_cred(p);
	if (uid_eq(pcred->uid, c->euid) || uid_eq(pcred->euid, c->euid))
		return true;
	return ns_capable(pcred->user_ns, CAP_SYS_NICE);
}

static int set_one_prio(task_struct *p, int niceval, int error)
{
	int no_nice;
	if (!set_one_prio_perm(p)) {
		error = -EPERM;
		goto out;
	}
	if (niceval < task_nice(p) && !can_nice(p, niceval)) {
		error = -EACCES;
		goto out;
	}
	no_nice = security_task_setnice(p, niceval);
	if (no_nice) {
		error = no_nice;
		goto out;
	}
	if (error == -ESRCH)
		error = 0;
	set_user_nice(p, niceval);
out:
	return error;
}

// Calls fn on every task which and who select; false when a user ID has
// no per-user record (no such tasks).
template <typename F> static void for_each_selected(int which, int who, F fn)
{
	task_struct *p, *g;
	switch (which) {
	case PRIO_PROCESS:
		p = who ? find_task_by_vpid(who) : current;
		if (p)
			fn(p);
		break;
	case PRIO_PGRP: {
		pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
		for_each_pid_task(pgrp, PIDTYPE_PGID, g) {
			for_each_thread(g, p)
				fn(p);
		}
		break;
	}
	case PRIO_USER: {
		kuid_t uid = make_kuid(current_user_ns(), static_cast<u32>(who));
		const cred *c = current_cred();
		user_struct *user = nullptr;
		if (!who) {
			uid = c->uid;
		} else if (!uid_eq(uid, c->uid)) {
			user = find_user(uid);
			if (!user)
				break;
		}
		for_each_process_thread(g, p) {
			if (uid_eq(task_uid(p), uid) && task_pid_vnr(p))
				fn(p);
		}
		if (user)
			free_uid(user);
		break;
	}
	}
}

long sys_setpriority(int which, int who, int niceval)
{
	if (static_cast<unsigned>(which) > PRIO_USER)
		return -EINVAL;
	niceval = kstd::clamp(niceval, MIN_NICE, MAX_NICE);
	int error = -ESRCH;
	rcu_read_lock();
	read_lock(&tasklist_lock);
	for_each_selected(which, who, [&](task_struct *p) { error = set_one_prio(p, niceval, error); });
	read_unlock(&tasklist_lock);
	rcu_read_unlock();
	return error;
}

long sys_getpriority(int which, int who)
{
	if (static_cast<unsigned>(which) > PRIO_USER)
		return -EINVAL;
	long retval = -ESRCH;
	rcu_read_lock();
	read_lock(&tasklist_lock);
	for_each_selected(which, who, [&](task_struct *p) {
		long niceval = 20 - task_nice(p);
		if (niceval > retval)
			retval = niceval;
	});
	read_unlock(&tasklist_lock);
	rcu_read_unlock();
	return retval;
}

int do_prlimit(task_struct *tsk, unsigned int resource, struct rlimit *new_rlim, struct rlimit *old_rlim)
{
	int retval = 0;
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	if (new_rlim) {
		if (new_rlim->rlim_cur > new_rlim->rlim_max)
			return -EINVAL;
		if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > sysctl_nr_open)
			return -EPERM;
	}
	// The caller's own records cannot go while it runs; another task's
	// are kept by the task-list lock.
	bool self = tsk == current;
	if (!self)
		read_lock(&tasklist_lock);
	if (!tsk->sighand) {
		retval = -ESRCH;
		goto out;
	}
	{
		struct rlimit *rlim = tsk->signal->rlim + resource;
		task_lock(tsk->group_leader);
		if (new_rlim) {
			if (new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE))
				retval = -EPERM;
			if (!retval)
				retval = security_task_setrlimit(tsk, resource, new_rlim);
			// To the timer code a limit of 0 means none was ever set.
			if (resource == RLIMIT_CPU && new_rlim->rlim_cur == 0)
				new_rlim->rlim_cur = 1;
		}
		if (!retval) {
			if (old_rlim)
				*old_rlim = *rlim;
			if (new_rlim)
				*rlim = *new_rlim;
		}
		task_unlock(tsk->group_leader);
		// INTERIM (docs/interim.md): no process CPU-time timers to re-arm
		// for a new RLIMIT_CPU.
	}
out:
	if (!self)
		read_unlock(&tasklist_lock);
	return retval;
}

static int check_prlimit_permission(task_struct *task, unsigned int flags)
{
	const cred *c = current_cred(), *tcred;
	if (current == task)
		return 0;
	tcred = __task_cred(task);
	bool id_match = uid_eq(c->uid, tcred->euid) && uid_eq(c->uid, tcred->suid) && uid_eq(c->uid, tcred->uid) &&
			gid_eq(c->gid, tcred->egid) && gid_eq(c->gid, tcred->sgid) && gid_eq(c->gid, tcred->gid);
	if (!id_match && !ns_capable(tcred->user_ns, CAP_SYS_RESOURCE))
		return -EPERM;
	return security_task_prlimit(c, tcred, flags);
}

long sys_prlimit64(int pid, unsigned int resource, user_ptr<const struct rlimit> new_rlim,
		   user_ptr<struct rlimit> old_rlim)
{
	struct rlimit old, n;
	unsigned int checkflags = 0;
	if (old_rlim)
		checkflags |= 1;
	if (new_rlim) {
		if (copy_from_user(&n, new_rlim, sizeof(n)))
			return -EFAULT;
		checkflags |= 2;
	}
	rcu_read_lock();
	task_struct *tsk = pid ? find_task_by_vpid(pid) : current;
	if (!tsk) {
		rcu_read_unlock();
		return -ESRCH;
	}
	long ret = check_prlimit_permission(tsk, checkflags);
	if (ret) {
		rcu_read_unlock();
		return ret;
	}
	bool self = tsk == current;
	if (!self)
		get_task_struct(tsk);
	rcu_read_unlock();
	ret = do_prlimit(tsk, resource, new_rlim ? &n : nullptr, old_rlim ? &old : nullptr);
	if (!ret && old_rlim && copy_to_user(old_rlim, &old, sizeof(old)))
		ret = -EFAULT;
	if (!self)
		put_task_struct(tsk);
	return ret;
}

long sys_getrlimit(unsigned int resource, user_ptr<struct rlimit> rlim)
{
	struct rlimit value;
	long ret = do_prlimit(current, resource, nullptr, &value);
	if (!ret && copy_to_user(rlim, &value, sizeof(value)))
		return -EFAULT;
	return ret;
}

long sys_setrlimit(unsigned int resource, user_ptr<const struct rlimit> rlim)
{
	struct rlimit n;
	if (copy_from_user(&n, rlim, sizeof(n)))
		return -EFAULT;
	return do_prlimit(current, resource, &n, nullptr);
}

// The 32-bit forms: all ones means infinite in either direction.
struct compat_rlimit {
	u32 rlim_cur, rlim_max;
};
static_assert(sizeof(compat_rlimit) == 8);

static long compat_getrlimit(unsigned int resource, user_ptr<compat_rlimit> rlim)
{
	struct rlimit r;
	long ret = do_prlimit(current, resource, nullptr, &r);
	if (ret)
		return ret;
	compat_rlimit c = {static_cast<u32>(kstd::min<u64>(r.rlim_cur, 0xffffffff)),
			   static_cast<u32>(kstd::min<u64>(r.rlim_max, 0xffffffff))};
	return copy_to_user(rlim, &c, sizeof(c)) ? -EFAULT : 0;
}

static long compat_setrlimit(unsigned int resource, user_ptr<const compat_rlimit> rlim)
{
	compat_rlimit c;
	if (copy_from_user(&c, rlim, sizeof(c)))
		return -EFAULT;
	struct rlimit r = {c.rlim_cur == 0xffffffff ? RLIM_INFINITY : c.rlim_cur,
			   c.rlim_max == 0xffffffff ? RLIM_INFINITY : c.rlim_max};
	return do_prlimit(current, resource, &r, nullptr);
}

static long compat_old_getrlimit(unsigned int resource, user_ptr<compat_rlimit> rlim)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	task_lock(current->group_leader);
	struct rlimit r = current->signal->rlim[resource];
	task_unlock(current->group_leader);
	compat_rlimit c = {static_cast<u32>(kstd::min<u64>(r.rlim_cur, 0x7fffffff)),
			   static_cast<u32>(kstd::min<u64>(r.rlim_max, 0x7fffffff))};
	return copy_to_user(rlim, &c, sizeof(c)) ? -EFAULT : 0;
}

static void accumulate_thread_rusage(task_struct *t, rusage *r)
{
	r->ru_nvcsw += static_cast<long>(t->nvcsw);
	r->ru_nivcsw += static_cast<long>(t->nivcsw);
	r->ru_minflt += static_cast<long>(t->min_flt);
	r->ru_majflt += static_cast<long>(t->maj_flt);
}

static kernel_timeval ns_to_timeval(u64 ns) { return {static_cast<long>(ns / 1000000000), static_cast<long>(ns % 1000000000 / 1000)}; }

// The process's total CPU time: its dead threads' and its live threads'.
static void thread_group_cputime(task_struct *p, u64 *ut, u64 *st)
{
	signal_struct *sig = p->signal;
	*ut = sig->utime;
	*st = sig->stime;
	task_struct *t;
	for_each_thread(p, t) {
		u64 u, s;
		task_cputime_adjusted(t, &u, &s);
		*ut += u;
		*st += s;
	}
}

void getrusage(task_struct *p, int who, rusage *r)
{
	u64 utime = 0, stime = 0;
	unsigned long maxrss = 0;
	*r = {};
	if (who == RUSAGE_THREAD) {
		task_cputime_adjusted(current, &utime, &stime);
		accumulate_thread_rusage(p, r);
		maxrss = p->signal->maxrss;
		goto out;
	}
	{
		sighand_struct *sighand = p->sighand;
		if (!sighand)
			return;
		spin_lock_irq(&sighand->siglock);
		signal_struct *sig = p->signal;
		if (who == RUSAGE_CHILDREN || who == RUSAGE_BOTH) {
			utime = sig->cutime;
			stime = sig->cstime;
			r->ru_nvcsw = static_cast<long>(sig->cnvcsw);
			r->ru_nivcsw = static_cast<long>(sig->cnivcsw);
			r->ru_minflt = static_cast<long>(sig->cmin_flt);
			r->ru_majflt = static_cast<long>(sig->cmaj_flt);
			r->ru_inblock = static_cast<long>(sig->cinblock);
			r->ru_oublock = static_cast<long>(sig->coublock);
			maxrss = sig->cmaxrss;
		}
		if (who == RUSAGE_SELF || who == RUSAGE_BOTH) {
			u64 tu, ts;
			thread_group_cputime(p, &tu, &ts);
			utime += tu;
			stime += ts;
			r->ru_nvcsw += static_cast<long>(sig->nvcsw);
			r->ru_nivcsw += static_cast<long>(sig->nivcsw);
			r->ru_minflt += static_cast<long>(sig->min_flt);
			r->ru_majflt += static_cast<long>(sig->maj_flt);
			r->ru_inblock += static_cast<long>(sig->inblock);
			r->ru_oublock += static_cast<long>(sig->oublock);
			if (maxrss < sig->maxrss)
				maxrss = sig->maxrss;
			task_struct *t;
			for_each_thread(p, t)
				accumulate_thread_rusage(t, r);
		}
		spin_unlock_irq(&sighand->siglock);
	}
out:
	r->ru_utime = ns_to_timeval(utime);
	r->ru_stime = ns_to_timeval(stime);
	if (who != RUSAGE_CHILDREN) {
		if (mm_struct *mm = get_task_mm(p)) {
			unsigned long rss = mm->hiwater_rss;
			if (maxrss < rss)
				maxrss = rss;
			mmput(mm);
		}
	}
	r->ru_maxrss = static_cast<long>(maxrss * 4);
}

long sys_getrusage(int who, user_ptr<rusage> ru)
{
	if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
		return -EINVAL;
	rusage r;
	getrusage(current, who, &r);
	return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

struct tms {
	long tms_utime, tms_stime, tms_cutime, tms_cstime;
};
static_assert(sizeof(tms) == 32);

void do_sys_times(tms *t)
{
	u64 tgutime, tgstime;
	spin_lock_irq(&current->sighand->siglock);
	thread_group_cputime(current, &tgutime, &tgstime);
	u64 cutime = current->signal->cutime, cstime = current->signal->cstime;
	spin_unlock_irq(&current->sighand->siglock);
	t->tms_utime = static_cast<long>(nsec_to_clock_t(tgutime));
	t->tms_stime = static_cast<long>(nsec_to_clock_t(tgstime));
	t->tms_cutime = static_cast<long>(nsec_to_clock_t(cutime));
	t->tms_cstime = static_cast<long>(nsec_to_clock_t(cstime));
}

long sys_times(user_ptr<tms> tbuf)
{
	if (tbuf) {
		tms tmp;
		do_sys_times(&tmp);
		if (copy_to_user(tbuf, &tmp, sizeof(tmp)))
			return -EFAULT;
	}
	return static_cast<long>(jiffies_64_to_clock_t(get_jiffies_64()));
}

// The 32-bit layout: four 4-byte tick counts.
struct compat_tms {
	s32 tms_utime, tms_stime, tms_cutime, tms_cstime;
};
static_assert(sizeof(compat_tms) == 16);

static long compat_sys_times(user_ptr<compat_tms> tbuf)
{
	if (tbuf) {
		tms t;
		do_sys_times(&t);
		compat_tms c = {static_cast<s32>(t.tms_utime), static_cast<s32>(t.tms_stime), static_cast<s32>(t.tms_cutime),
				static_cast<s32>(t.tms_cstime)};
		if (copy_to_user(tbuf, &c, sizeof(c)))
			return -EFAULT;
	}
	return static_cast<s32>(jiffies_64_to_clock_t(get_jiffies_64()));
}

#define BOTH(name, fn) SYSCALL_WRAPPER_64(name, fn) SYSCALL_WRAPPER_IA32(name, fn)
BOTH(setpriority, sys_setpriority)
BOTH(getpriority, sys_getpriority)
BOTH(prlimit64, sys_prlimit64)
SYSCALL_WRAPPER_64(getrlimit, sys_getrlimit)
SYSCALL_WRAPPER_64(setrlimit, sys_setrlimit)
SYSCALL_WRAPPER_64(getrusage, sys_getrusage)
SYSCALL_WRAPPER_64(times, sys_times)
COMPAT_SYSCALL_WRAPPER_IA32(getrlimit, compat_getrlimit)
COMPAT_SYSCALL_WRAPPER_IA32(setrlimit, compat_setrlimit)
COMPAT_SYSCALL_WRAPPER_IA32(old_getrlimit, compat_old_getrlimit)
COMPAT_SYSCALL_WRAPPER_IA32(times, compat_sys_times)
