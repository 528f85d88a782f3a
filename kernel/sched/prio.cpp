// Priorities and policies: nice, priority inheritance, policy changes and
// the scheduling system calls.
#include <korva/sched_attr.h>
#include <korva/uaccess.h>
#include "sched.h"
#include <korva/cred.h>
#include <korva/sched/task.h>

unsigned long to_ratio(u64 period, u64 runtime)
{
	if (runtime == RUNTIME_INF)
		return 1ul << 20;
	if (period == 0)
		return 0;
	return static_cast<unsigned long>((runtime << 20) / period);
}

static int __normal_prio(const task_struct *p)
{
	return p->static_prio;
}

static int normal_prio(const task_struct *p)
{
	if (task_has_dl_policy(p))
		return MAX_DL_PRIO - 1;
	if (task_has_rt_policy(p))
		return MAX_RT_PRIO - 1 - static_cast<int>(p->rt_priority);
	return __normal_prio(p);
}

static int effective_prio(task_struct *p)
{
	p->normal_prio = normal_prio(p);
	if (!rt_prio(p->prio))
		return p->normal_prio;
	return p->prio;
}

int task_prio(const task_struct *p) { return p->prio - MAX_RT_PRIO; }

// The "nice" limit counts 1 to 40 for nice 19 to -20.
int can_nice(const task_struct *p, const int nice)
{
	int nice_rlim = 20 - nice;
	return nice_rlim <= static_cast<int>(task_rlimit(p, RLIMIT_NICE)) || capable(CAP_SYS_NICE);
}

// Whether the caller may change the target's scheduling: it acts as the
// target's owner (real or effective uid).
bool check_same_owner(task_struct *p)
{
	const cred *c = current_cred();
	rcu_read_lock();
	const cred *pcred = __task_cred(p);
	bool match = uid_eq(c->euid, pcred->euid) || uid_eq(c->euid, pcred->uid);
	rcu_read_unlock();
	return match;
}

static void check_class_changed(rq *rq, task_struct *p, const sched_class *prev_class, int oldprio)
{
	if (prev_class != p->sched_class) {
		if (prev_class->switched_from)
			prev_class->switched_from(rq, p);
		p->sched_class->switched_to(rq, p);
	} else if (oldprio != p->prio || dl_task(p)) {
		p->sched_class->prio_changed(rq, p, oldprio);
	}
}

// ---------------------------------------------------------------------
// Priority inheritance.

void rt_mutex_setprio(task_struct *p, task_struct *pi_task)
{
	int prio = p->normal_prio;
	if (pi_task && pi_task->prio < prio)
		prio = pi_task->prio;
	if (p->pi_top_task == pi_task && prio == p->prio && !dl_prio(prio))
		return;

	rq_flags rf;
	rq *rq = __task_rq_lock(p, &rf);
	update_rq_clock(rq);
	p->pi_top_task = pi_task;
	if (prio == p->prio && !dl_prio(prio))
		goto out_unlock;
	if (unlikely(p == rq->idle)) {
		WARN_ON(p != rq->curr);
		WARN_ON(p->pi_blocked_on);
		goto out_unlock;
	}
	{
		int oldprio = p->prio;
		int queue_flag = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
		if (oldprio == prio)
			queue_flag &= ~DEQUEUE_MOVE;
		const sched_class *prev_class = p->sched_class;
		bool queued = task_on_rq_queued(p);
		bool running = rq->curr == p;
		if (queued)
			p->sched_class->dequeue_task(rq, p, queue_flag);
		if (running)
			put_prev_task(rq, p);
		if (dl_prio(prio)) {
			if (!dl_prio(p->normal_prio) ||
			    (pi_task && dl_prio(pi_task->prio) &&
			     static_cast<s64>(pi_task->dl.deadline - p->dl.deadline) < 0)) {
				p->dl.dl_boosted = 1;
				queue_flag |= ENQUEUE_REPLENISH;
			} else {
				p->dl.dl_boosted = 0;
			}
			p->sched_class = &dl_sched_class;
		} else if (rt_prio(prio)) {
			if (dl_prio(oldprio))
				p->dl.dl_boosted = 0;
			if (oldprio < prio)
				queue_flag |= ENQUEUE_HEAD;
			p->sched_class = &rt_sched_class;
		} else {
			if (dl_prio(oldprio))
				p->dl.dl_boosted = 0;
			if (rt_prio(oldprio))
				p->rt.timeout = 0;
			p->sched_class = &fair_sched_class;
		}
		p->prio = prio;
		if (queued)
			p->sched_class->enqueue_task(rq, p, queue_flag);
		if (running)
			set_curr_task(rq, p);
		check_class_changed(rq, p, prev_class, oldprio);
	}
out_unlock:
	preempt_disable();
	__task_rq_unlock(rq, &rf);
	balance_callback(rq);
	preempt_enable();
}

// ---------------------------------------------------------------------
// Nice.

void set_user_nice(task_struct *p, long nice)
{
	if (task_nice(p) == nice || nice < MIN_NICE || nice > MAX_NICE)
		return;
	rq_flags rf;
	rq *rq = task_rq_lock(p, &rf);
	update_rq_clock(rq);
	if (task_has_dl_policy(p) || task_has_rt_policy(p)) {
		p->static_prio = NICE_TO_PRIO(static_cast<int>(nice));
		goto out_unlock;
	}
	{
		bool queued = task_on_rq_queued(p);
		bool running = rq->curr == p;
		if (queued)
			p->sched_class->dequeue_task(rq, p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
		if (running)
			put_prev_task(rq, p);
		p->static_prio = NICE_TO_PRIO(static_cast<int>(nice));
		set_load_weight(p, true);
		int old_prio = p->prio;
		p->prio = effective_prio(p);
		int delta = p->prio - old_prio;
		if (queued) {
			p->sched_class->enqueue_task(rq, p, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
			if (delta < 0 || (delta > 0 && running))
				resched_curr(rq);
		}
		if (running)
			set_curr_task(rq, p);
	}
out_unlock:
	task_rq_unlock(rq, p, &rf);
}

// ---------------------------------------------------------------------
// Policy changes.

static void __setscheduler_params(task_struct *p, const sched_attr *attr)
{
	int policy = static_cast<int>(attr->sched_policy);
	if (policy == -1)
		policy = static_cast<int>(p->policy);
	p->policy = static_cast<unsigned>(policy);
	if (dl_policy(policy))
		__setparam_dl(p, attr);
	else if (fair_policy(policy) || idle_policy(policy))
		p->static_prio = NICE_TO_PRIO(attr->sched_nice);
	p->rt_priority = attr->sched_priority;
	p->normal_prio = normal_prio(p);
	set_load_weight(p, true);
}

static void __setscheduler(task_struct *p, const sched_attr *attr, bool keep_boost)
{
	__setscheduler_params(p, attr);
	p->prio = normal_prio(p);
	if (keep_boost && p->pi_top_task && p->pi_top_task->prio < p->prio)
		p->prio = p->pi_top_task->prio;
	if (dl_prio(p->prio))
		p->sched_class = &dl_sched_class;
	else if (rt_prio(p->prio))
		p->sched_class = &rt_sched_class;
	else
		p->sched_class = &fair_sched_class;
}

static int __sched_setscheduler(task_struct *p, const sched_attr *attr, bool user, bool pi)
{
	int newprio = dl_policy(static_cast<int>(attr->sched_policy))
			      ? MAX_DL_PRIO - 1
			      : MAX_RT_PRIO - 1 - static_cast<int>(attr->sched_priority);
	int oldpolicy = -1, policy = static_cast<int>(attr->sched_policy);
	int queue_flags = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
	bool reset_on_fork;
	rq_flags rf;
	rq *rq;

	BUG_ON(pi && in_interrupt());
recheck:
	if (policy < 0) {
		reset_on_fork = p->sched_reset_on_fork;
		policy = oldpolicy = static_cast<int>(p->policy);
	} else {
		reset_on_fork = !!(attr->sched_flags & SCHED_FLAG_RESET_ON_FORK);
		if (!valid_policy(policy))
			return -22;
	}
	if (attr->sched_flags & ~(SCHED_FLAG_ALL | SCHED_FLAG_SUGOV))
		return -22;
	if (attr->sched_priority > MAX_RT_PRIO - 1)
		return -22;
	if ((dl_policy(policy) && !__checkparam_dl(attr)) ||
	    (rt_policy(policy) != (attr->sched_priority != 0)))
		return -22;

	if (user && !capable(CAP_SYS_NICE)) {
		if (fair_policy(policy)) {
			if (attr->sched_nice < task_nice(p) && !can_nice(p, attr->sched_nice))
				return -1;
		}
		if (rt_policy(policy)) {
			unsigned long rlim_rtprio = task_rlimit(p, RLIMIT_RTPRIO);
			if (policy != static_cast<int>(p->policy) && !rlim_rtprio)
				return -1;
			if (attr->sched_priority > p->rt_priority && attr->sched_priority > rlim_rtprio)
				return -1;
		}
		if (dl_policy(policy))
			return -1;
		if (task_has_idle_policy(p) && !idle_policy(policy)) {
			if (!can_nice(p, task_nice(p)))
				return -1;
		}
		if (!check_same_owner(p))
			return -1;
		if (p->sched_reset_on_fork && !reset_on_fork)
			return -1;
	}
	if (user && (attr->sched_flags & SCHED_FLAG_SUGOV))
		return -22;

	rq = task_rq_lock(p, &rf);
	update_rq_clock(rq);
	if (p == rq->stop) {
		task_rq_unlock(rq, p, &rf);
		return -22;
	}
	if (unlikely(policy == static_cast<int>(p->policy))) {
		bool same;
		if (fair_policy(policy) || idle_policy(policy))
			same = attr->sched_nice == task_nice(p);
		else if (rt_policy(policy))
			same = attr->sched_priority == p->rt_priority;
		else
			same = !dl_param_changed(p, attr);
		if (same) {
			p->sched_reset_on_fork = reset_on_fork;
			task_rq_unlock(rq, p, &rf);
			return 0;
		}
	}
	if (unlikely(oldpolicy != -1 && oldpolicy != static_cast<int>(p->policy))) {
		policy = oldpolicy = -1;
		task_rq_unlock(rq, p, &rf);
		goto recheck;
	}
	if ((dl_policy(policy) || dl_task(p)) && sched_dl_overflow(p, policy, attr)) {
		task_rq_unlock(rq, p, &rf);
		return -16;
	}

	p->sched_reset_on_fork = reset_on_fork;
	{
		int oldprio = p->prio;
		if (pi) {
			int top = p->pi_top_task ? p->pi_top_task->prio : newprio;
			newprio = top < newprio ? top : newprio;
			if (newprio == oldprio)
				queue_flags &= ~DEQUEUE_MOVE;
		}
		bool queued = task_on_rq_queued(p);
		bool running = rq->curr == p;
		if (queued)
			p->sched_class->dequeue_task(rq, p, queue_flags);
		if (running)
			put_prev_task(rq, p);
		const sched_class *prev_class = p->sched_class;
		sched_attr a = *attr;
		a.sched_policy = static_cast<u32>(policy);
		__setscheduler(p, &a, pi);
		if (queued) {
			if (oldprio < p->prio)
				queue_flags |= ENQUEUE_HEAD;
			p->sched_class->enqueue_task(rq, p, queue_flags);
		}
		if (running)
			set_curr_task(rq, p);
		check_class_changed(rq, p, prev_class, oldprio);
	}
	preempt_disable();
	task_rq_unlock(rq, p, &rf);
	balance_callback(rq);
	preempt_enable();
	return 0;
}

static int _sched_setscheduler(task_struct *p, int policy, const sched_param *param, bool check)
{
	sched_attr attr = {};
	attr.sched_policy = static_cast<u32>(policy);
	attr.sched_priority = static_cast<u32>(param->sched_priority);
	attr.sched_nice = PRIO_TO_NICE(p->static_prio);
	if (policy >= 0 && (policy & static_cast<int>(SCHED_RESET_ON_FORK))) {
		attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
		policy &= ~static_cast<int>(SCHED_RESET_ON_FORK);
		attr.sched_policy = static_cast<u32>(policy);
	}
	return __sched_setscheduler(p, &attr, check, true);
}

int sched_setscheduler(task_struct *p, int policy, const sched_param *param)
{
	return _sched_setscheduler(p, policy, param, true);
}
int sched_setscheduler_nocheck(task_struct *p, int policy, const sched_param *param)
{
	return _sched_setscheduler(p, policy, param, false);
}
int sched_setattr(task_struct *p, const sched_attr *attr) { return __sched_setscheduler(p, attr, true, true); }
int sched_setattr_nocheck(task_struct *p, const sched_attr *attr)
{
	return __sched_setscheduler(p, attr, false, true);
}

// ---------------------------------------------------------------------
// System calls. A pid of 0 is the caller.

static task_struct *find_process_by_pid(int pid) { return pid ? find_task_by_vpid(pid) : current; }

static int sched_copy_attr(user_ptr<sched_attr> uattr, sched_attr *attr)
{
	u32 size;
	if (!access_ok(uattr, SCHED_ATTR_SIZE_VER0))
		return -14;
	memset(attr, 0, sizeof(*attr));
	if (get_user(size, uattr.cast<u32>()))
		return -14;
	if (size > 4096)
		goto err_size;
	if (!size)
		size = SCHED_ATTR_SIZE_VER0;
	if (size < SCHED_ATTR_SIZE_VER0)
		goto err_size;
	if (size > SCHED_ATTR_SIZE_VER0) {
		user_ptr<const u8> addr = uattr.cast<const u8>() + SCHED_ATTR_SIZE_VER0;
		for (u32 i = SCHED_ATTR_SIZE_VER0; i < size; i++, addr = addr + 1) {
			u8 val;
			if (get_user(val, addr))
				return -14;
			if (val)
				goto err_size;
		}
	}
	if (copy_from_user(attr, uattr, SCHED_ATTR_SIZE_VER0))
		return -14;
	attr->size = size;
	if (attr->sched_nice < MIN_NICE)
		attr->sched_nice = MIN_NICE;
	if (attr->sched_nice > MAX_NICE)
		attr->sched_nice = MAX_NICE;
	return 0;
err_size:
	(void)put_user(SCHED_ATTR_SIZE_VER0, uattr.cast<u32>());
	return -7;
}

long sys_sched_setattr(int pid, user_ptr<sched_attr> uattr, unsigned int flags)
{
	sched_attr attr;
	if (!uattr || pid < 0 || flags)
		return -22;
	int ret = sched_copy_attr(uattr, &attr);
	if (ret)
		return ret;
	if (static_cast<int>(attr.sched_policy) < 0)
		return -22;
	task_struct *p = find_process_by_pid(pid);
	if (!p)
		return -3;
	return sched_setattr(p, &attr);
}

static int sched_read_attr(user_ptr<sched_attr> uattr, sched_attr *attr, unsigned int usize)
{
	if (!access_ok(uattr, usize))
		return -14;
	if (usize < sizeof(*attr)) {
		const u8 *addr = reinterpret_cast<const u8 *>(attr) + usize;
		for (const u8 *end = reinterpret_cast<const u8 *>(attr) + sizeof(*attr); addr < end; addr++)
			if (*addr)
				return -27;
		attr->size = usize;
	}
	if (copy_to_user(uattr, attr, attr->size))
		return -14;
	return 0;
}

long sys_sched_getattr(int pid, user_ptr<sched_attr> uattr, unsigned int size, unsigned int flags)
{
	if (!uattr || pid < 0 || size > 4096 || size < SCHED_ATTR_SIZE_VER0 || flags)
		return -22;
	task_struct *p = find_process_by_pid(pid);
	if (!p)
		return -3;
	sched_attr attr = {};
	attr.size = sizeof(attr);
	attr.sched_policy = p->policy;
	if (p->sched_reset_on_fork)
		attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
	if (task_has_dl_policy(p))
		__getparam_dl(p, &attr);
	else if (task_has_rt_policy(p))
		attr.sched_priority = p->rt_priority;
	else
		attr.sched_nice = task_nice(p);
	return sched_read_attr(uattr, &attr, size);
}

static long do_sched_setscheduler(int pid, int policy, user_ptr<const sched_param> param)
{
	sched_param lparam;
	if (!param || pid < 0)
		return -22;
	if (copy_from_user(&lparam, param, sizeof(lparam)))
		return -14;
	task_struct *p = find_process_by_pid(pid);
	if (!p)
		return -3;
	return sched_setscheduler(p, policy, &lparam);
}

long sys_sched_setscheduler(int pid, int policy, user_ptr<const sched_param> param)
{
	if (policy < 0)
		return -22;
	return do_sched_setscheduler(pid, policy, param);
}

long sys_sched_setparam(int pid, user_ptr<const sched_param> param)
{
	return do_sched_setscheduler(pid, -1, param);
}

long sys_sched_getscheduler(int pid)
{
	if (pid < 0)
		return -22;
	task_struct *p = find_process_by_pid(pid);
	if (!p)
		return -3;
	return p->policy | (p->sched_reset_on_fork ? SCHED_RESET_ON_FORK : 0);
}

long sys_sched_getparam(int pid, user_ptr<sched_param> param)
{
	if (!param || pid < 0)
		return -22;
	task_struct *p = find_process_by_pid(pid);
	if (!p)
		return -3;
	sched_param lp = {0};
	if (task_has_rt_policy(p))
		lp.sched_priority = static_cast<int>(p->rt_priority);
	return copy_to_user(param, &lp, sizeof(lp)) ? -14 : 0;
}

long sys_sched_get_priority_max(int policy)
{
	switch (policy) {
	case SCHED_FIFO:
	case SCHED_RR:
		return MAX_USER_RT_PRIO - 1;
	case SCHED_DEADLINE:
	case SCHED_NORMAL:
	case SCHED_BATCH:
	case SCHED_IDLE:
		return 0;
	}
	return -22;
}

long sys_sched_get_priority_min(int policy)
{
	switch (policy) {
	case SCHED_FIFO:
	case SCHED_RR:
		return 1;
	case SCHED_DEADLINE:
	case SCHED_NORMAL:
	case SCHED_BATCH:
	case SCHED_IDLE:
		return 0;
	}
	return -22;
}

struct __kernel_timespec_sched {
	s64 tv_sec;
	long long tv_nsec;
};

long sys_sched_rr_get_interval(int pid, user_ptr<__kernel_timespec_sched> interval)
{
	if (pid < 0)
		return -22;
	task_struct *p = find_process_by_pid(pid);
	if (!p)
		return -3;
	rq_flags rf;
	rq *rq = task_rq_lock(p, &rf);
	unsigned int time_slice = p->sched_class->get_rr_interval ? p->sched_class->get_rr_interval(rq, p) : 0;
	task_rq_unlock(rq, p, &rf);
	u64 ns = static_cast<u64>(time_slice) * 4000000;
	__kernel_timespec_sched ts = {static_cast<s64>(ns / NSEC_PER_SEC), static_cast<long long>(ns % NSEC_PER_SEC)};
	return copy_to_user(interval, &ts, sizeof(ts)) ? -14 : 0;
}

long sys_nice(int increment)
{
	if (increment < -40)
		increment = -40;
	if (increment > 40)
		increment = 40;
	long nice = task_nice(current) + increment;
	if (nice < MIN_NICE)
		nice = MIN_NICE;
	if (nice > MAX_NICE)
		nice = MAX_NICE;
	if (increment < 0 && !can_nice(current, static_cast<int>(nice)))
		return -1;
	set_user_nice(current, nice);
	return 0;
}
