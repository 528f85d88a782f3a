// Process groups and sessions: a process's group and session are pids
// linked from its thread-group leader; changes hold tasklist_lock.
#include <korva/errno.h>
#include <korva/sched/task.h>
#include <korva/syscall_wrapper.h>

int security_task_setpgid(task_struct *p, int pgid);
int security_task_getpgid(task_struct *p);
int security_task_getsid(task_struct *p);

long sys_setpgid(int pid, int pgid)
{
	task_struct *group_leader = current->group_leader;
	if (!pid)
		pid = task_pid_vnr(group_leader);
	if (!pgid)
		pgid = pid;
	if (pgid < 0)
		return -EINVAL;
	rcu_read_lock();
	write_lock_irq(&tasklist_lock);
	long err = -ESRCH;
	task_struct *p = find_task_by_vpid(pid);
	struct pid *pgrp;
	if (!p)
		goto out;
	err = -EINVAL;
	if (!thread_group_leader(p))
		goto out;
	if (same_thread_group(p->real_parent, group_leader)) {
		err = -EPERM;
		if (task_session(p) != task_session(group_leader))
			goto out;
		err = -EACCES;
		if (!(p->flags & PF_FORKNOEXEC))
			goto out;
	} else {
		err = -ESRCH;
		if (p != group_leader)
			goto out;
	}
	err = -EPERM;
	if (p->signal->leader)
		goto out;
	pgrp = task_pid(p);
	if (pgid != pid) {
		pgrp = find_vpid(pgid);
		task_struct *g = pid_task(pgrp, PIDTYPE_PGID);
		if (!g || task_session(g) != task_session(group_leader))
			goto out;
	}
	err = security_task_setpgid(p, pgid);
	if (err)
		goto out;
	if (task_pgrp(p) != pgrp)
		change_pid(p, PIDTYPE_PGID, pgrp);
	err = 0;
out:
	write_unlock_irq(&tasklist_lock);
	rcu_read_unlock();
	return err;
}

static long do_getpgid(int pid)
{
	rcu_read_lock();
	long retval;
	struct pid *grp;
	if (!pid) {
		grp = task_pgrp(current);
	} else {
		retval = -ESRCH;
		task_struct *p = find_task_by_vpid(pid);
		if (!p)
			goto out;
		grp = task_pgrp(p);
		if (!grp)
			goto out;
		retval = security_task_getpgid(p);
		if (retval)
			goto out;
	}
	retval = pid_vnr(grp);
out:
	rcu_read_unlock();
	return retval;
}

long sys_getpgid(int pid) { return do_getpgid(pid); }
long sys_getpgrp() { return do_getpgid(0); }

long sys_getsid(int pid)
{
	rcu_read_lock();
	long retval;
	struct pid *sid;
	if (!pid) {
		sid = task_session(current);
	} else {
		retval = -ESRCH;
		task_struct *p = find_task_by_vpid(pid);
		if (!p)
			goto out;
		sid = task_session(p);
		if (!sid)
			goto out;
		retval = security_task_getsid(p);
		if (retval)
			goto out;
	}
	retval = pid_vnr(sid);
out:
	rcu_read_unlock();
	return retval;
}

static void set_special_pids(pid *p)
{
	task_struct *curr = current->group_leader;
	if (task_session(curr) != p)
		change_pid(curr, PIDTYPE_SID, p);
	if (task_pgrp(curr) != p)
		change_pid(curr, PIDTYPE_PGID, p);
}

int ksys_setsid(void)
{
	task_struct *group_leader = current->group_leader;
	struct pid *sid = task_pid(group_leader);
	int session = pid_vnr(sid);
	int err = -EPERM;
	write_lock_irq(&tasklist_lock);
	if (group_leader->signal->leader)
		goto out;
	// An existing process group with this ID: the caller leads it.
	if (pid_task(sid, PIDTYPE_PGID))
		goto out;
	group_leader->signal->leader = 1;
	set_special_pids(sid);
	proc_clear_tty(group_leader);
	err = session;
out:
	write_unlock_irq(&tasklist_lock);
	return err;
}

long sys_setsid() { return ksys_setsid(); }

#define BOTH(name, fn) SYSCALL_WRAPPER_64(name, fn) SYSCALL_WRAPPER_IA32(name, fn)
BOTH(setpgid, sys_setpgid)
BOTH(getpgid, sys_getpgid)
BOTH(getpgrp, sys_getpgrp)
BOTH(getsid, sys_getsid)
BOTH(setsid, sys_setsid)
