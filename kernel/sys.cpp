// Identity system calls: read and change the user and group IDs of the
// calling thread. Every change prepares new credentials, edits them and
// commits them; a refusal changes nothing.
#include <korva/cred.h>
#include <korva/errno.h>
#include <korva/sched/task.h>
#include <korva/syscall_wrapper.h>
#include <korva/uaccess.h>

constexpr int LSM_SETID_ID = 1, LSM_SETID_RE = 2, LSM_SETID_RES = 4, LSM_SETID_FS = 8;

static long sys_getpid() { return current_pid_vnr(PIDTYPE_TGID); }
static long sys_gettid() { return current_pid_vnr(PIDTYPE_PID); }
static long sys_getppid()
{
	task_struct *me = current;
	pid_namespace *ns = me->thread_pid->numbers[me->thread_pid->level].ns;
	rcu_read_lock();
	task_struct *parent = rcu_dereference(me->real_parent);
	long nr;
	if (!ns->level) // the initial namespace: the parent's own number
		nr = READ_ONCE(parent->tgid);
	else
		nr = READ_ONCE(parent->thread_pid) ? pid_nr_ns(parent->signal->pids[PIDTYPE_TGID], ns) : 0;
	rcu_read_unlock();
	return nr;
}

// An ID as the caller's namespace shows it; the initial namespace maps
// every ID to itself.
static inline u32 uid_seen(user_namespace *ns, kuid_t k)
{
	return ns == &init_user_ns && uid_valid(k) ? k.val : from_kuid_munged(ns, k);
}
static inline u32 gid_seen(user_namespace *ns, kgid_t k)
{
	return ns == &init_user_ns && gid_valid(k) ? k.val : from_kgid_munged(ns, k);
}
static long sys_getuid()
{
	const cred *c = current->cred;
	return uid_seen(c->user_ns, c->uid);
}
static long sys_geteuid()
{
	const cred *c = current->cred;
	return uid_seen(c->user_ns, c->euid);
}
static long sys_getgid()
{
	const cred *c = current->cred;
	return gid_seen(c->user_ns, c->gid);
}
static long sys_getegid()
{
	const cred *c = current->cred;
	return gid_seen(c->user_ns, c->egid);
}

// The real uid changes: the per-user record follows it.
static int set_user(cred *n)
{
	user_struct *new_user = alloc_uid(n->uid);
	if (!new_user)
		return -EAGAIN;
	if (atomic_read(&new_user->processes) >= static_cast<int>(rlimit(RLIMIT_NPROC)) && new_user != &root_user)
		current->flags |= PF_NPROC_EXCEEDED;
	else
		current->flags &= ~PF_NPROC_EXCEEDED;
	free_uid(n->user);
	n->user = new_user;
	return 0;
}

long __sys_setuid(u32 uid)
{
	user_namespace *ns = current_user_ns();
	kuid_t kuid = make_kuid(ns, uid);
	if (!uid_valid(kuid))
		return -EINVAL;
	cred *n = prepare_creds();
	if (!n)
		return -ENOMEM;
	const cred *old = current_cred();
	int retval = -EPERM;
	if (ns_capable(old->user_ns, CAP_SETUID)) {
		n->suid = n->uid = kuid;
		if (!uid_eq(kuid, old->uid)) {
			retval = set_user(n);
			if (retval < 0)
				goto error;
		}
	} else if (!uid_eq(kuid, old->uid) && !uid_eq(kuid, n->suid)) {
		goto error;
	}
	n->fsuid = n->euid = kuid;
	retval = security_task_fix_setuid(n, old, LSM_SETID_ID);
	if (retval < 0)
		goto error;
	return commit_creds(n);
error:
	abort_creds(n);
	return retval;
}

long __sys_setgid(u32 gid)
{
	user_namespace *ns = current_user_ns();
	kgid_t kgid = make_kgid(ns, gid);
	if (!gid_valid(kgid))
		return -EINVAL;
	cred *n = prepare_creds();
	if (!n)
		return -ENOMEM;
	const cred *old = current_cred();
	if (ns_capable(old->user_ns, CAP_SETGID)) {
		n->gid = n->egid = n->sgid = n->fsgid = kgid;
	} else if (gid_eq(kgid, old->gid) || gid_eq(kgid, old->sgid)) {
		n->egid = n->fsgid = kgid;
	} else {
		abort_creds(n);
		return -EPERM;
	}
	return commit_creds(n);
}

long __sys_setreuid(u32 ruid, u32 euid)
{
	user_namespace *ns = current_user_ns();
	kuid_t kruid = make_kuid(ns, ruid), keuid = make_kuid(ns, euid);
	if ((ruid != ~0u) && !uid_valid(kruid))
		return -EINVAL;
	if ((euid != ~0u) && !uid_valid(keuid))
		return -EINVAL;
	cred *n = prepare_creds();
	if (!n)
		return -ENOMEM;
	const cred *old = current_cred();
	int retval = -EPERM;
	if (ruid != ~0u) {
		n->uid = kruid;
		if (!uid_eq(old->uid, kruid) && !uid_eq(old->euid, kruid) && !ns_capable(old->user_ns, CAP_SETUID))
			goto error;
	}
	if (euid != ~0u) {
		n->euid = keuid;
		if (!uid_eq(old->uid, keuid) && !uid_eq(old->euid, keuid) && !uid_eq(old->suid, keuid) &&
		    !ns_capable(old->user_ns, CAP_SETUID))
			goto error;
	}
	if (!uid_eq(n->uid, old->uid)) {
		retval = set_user(n);
		if (retval < 0)
			goto error;
	}
	if (ruid != ~0u || (euid != ~0u && !uid_eq(keuid, old->uid)))
		n->suid = n->euid;
	n->fsuid = n->euid;
	retval = security_task_fix_setuid(n, old, LSM_SETID_RE);
	if (retval < 0)
		goto error;
	return commit_creds(n);
error:
	abort_creds(n);
	return retval;
}

long __sys_setregid(u32 rgid, u32 egid)
{
	user_namespace *ns = current_user_ns();
	kgid_t krgid = make_kgid(ns, rgid), kegid = make_kgid(ns, egid);
	if ((rgid != ~0u) && !gid_valid(krgid))
		return -EINVAL;
	if ((egid != ~0u) && !gid_valid(kegid))
		return -EINVAL;
	cred *n = prepare_creds();
	if (!n)
		return -ENOMEM;
	const cred *old = current_cred();
	if (rgid != ~0u) {
		if (gid_eq(old->gid, krgid) || gid_eq(old->egid, krgid) || ns_capable(old->user_ns, CAP_SETGID))
			n->gid = krgid;
		else
			goto error;
	}
	if (egid != ~0u) {
		if (gid_eq(old->gid, kegid) || gid_eq(old->egid, kegid) || gid_eq(old->sgid, kegid) ||
		    ns_capable(old->user_ns, CAP_SETGID))
			n->egid = kegid;
		else
			goto error;
	}
	if (rgid != ~0u || (egid != ~0u && !gid_eq(kegid, old->gid)))
		n->sgid = n->egid;
	n->fsgid = n->egid;
	return commit_creds(n);
error:
	abort_creds(n);
	return -EPERM;
}

long __sys_setresuid(u32 ruid, u32 euid, u32 suid)
{
	user_namespace *ns = current_user_ns();
	kuid_t kruid = make_kuid(ns, ruid), keuid = make_kuid(ns, euid), ksuid = make_kuid(ns, suid);
	if ((ruid != ~0u) && !uid_valid(kruid))
		return -EINVAL;
	if ((euid != ~0u) && !uid_valid(keuid))
		return -EINVAL;
	if ((suid != ~0u) && !uid_valid(ksuid))
		return -EINVAL;
	cred *n = prepare_creds();
	if (!n)
		return -ENOMEM;
	const cred *old = current_cred();
	int retval = -EPERM;
	auto one_of_old = [old](kuid_t k) { return uid_eq(k, old->uid) || uid_eq(k, old->euid) || uid_eq(k, old->suid); };
	if (!ns_capable(old->user_ns, CAP_SETUID)) {
		if (ruid != ~0u && !one_of_old(kruid))
			goto error;
		if (euid != ~0u && !one_of_old(keuid))
			goto error;
		if (suid != ~0u && !one_of_old(ksuid))
			goto error;
	}
	if (ruid != ~0u) {
		n->uid = kruid;
		if (!uid_eq(kruid, old->uid)) {
			retval = set_user(n);
			if (retval < 0)
				goto error;
		}
	}
	if (euid != ~0u)
		n->euid = keuid;
	if (suid != ~0u)
		n->suid = ksuid;
	n->fsuid = n->euid;
	retval = security_task_fix_setuid(n, old, LSM_SETID_RES);
	if (retval < 0)
		goto error;
	return commit_creds(n);
error:
	abort_creds(n);
	return retval;
}

long __sys_setresgid(u32 rgid, u32 egid, u32 sgid)
{
	user_namespace *ns = current_user_ns();
	kgid_t krgid = make_kgid(ns, rgid), kegid = make_kgid(ns, egid), ksgid = make_kgid(ns, sgid);
	if ((rgid != ~0u) && !gid_valid(krgid))
		return -EINVAL;
	if ((egid != ~0u) && !gid_valid(kegid))
		return -EINVAL;
	if ((sgid != ~0u) && !gid_valid(ksgid))
		return -EINVAL;
	cred *n = prepare_creds();
	if (!n)
		return -ENOMEM;
	const cred *old = current_cred();
	auto one_of_old = [old](kgid_t k) { return gid_eq(k, old->gid) || gid_eq(k, old->egid) || gid_eq(k, old->sgid); };
	if (!ns_capable(old->user_ns, CAP_SETGID)) {
		if ((rgid != ~0u && !one_of_old(krgid)) || (egid != ~0u && !one_of_old(kegid)) ||
		    (sgid != ~0u && !one_of_old(ksgid))) {
			abort_creds(n);
			return -EPERM;
		}
	}
	if (rgid != ~0u)
		n->gid = krgid;
	if (egid != ~0u)
		n->egid = kegid;
	if (sgid != ~0u)
		n->sgid = ksgid;
	n->fsgid = n->egid;
	return commit_creds(n);
}

static long sys_getresuid(user_ptr<u32> ruidp, user_ptr<u32> euidp, user_ptr<u32> suidp)
{
	const cred *c = current_cred();
	user_namespace *ns = c->user_ns;
	int retval = put_user(from_kuid_munged(ns, c->uid), ruidp);
	if (!retval) {
		retval = put_user(from_kuid_munged(ns, c->euid), euidp);
		if (!retval)
			return put_user(from_kuid_munged(ns, c->suid), suidp);
	}
	return retval;
}

static long sys_getresgid(user_ptr<u32> rgidp, user_ptr<u32> egidp, user_ptr<u32> sgidp)
{
	const cred *c = current_cred();
	user_namespace *ns = c->user_ns;
	int retval = put_user(from_kgid_munged(ns, c->gid), rgidp);
	if (!retval) {
		retval = put_user(from_kgid_munged(ns, c->egid), egidp);
		if (!retval)
			return put_user(from_kgid_munged(ns, c->sgid), sgidp);
	}
	return retval;
}

long __sys_setfsuid(u32 uid)
{
	const cred *old = current_cred();
	u32 old_fsuid = from_kuid_munged(old->user_ns, old->fsuid);
	kuid_t kuid = make_kuid(old->user_ns, uid);
	if (!uid_valid(kuid))
		return old_fsuid;
	cred *n = prepare_creds();
	if (!n)
		return old_fsuid;
	if (uid_eq(kuid, old->uid) || uid_eq(kuid, old->euid) || uid_eq(kuid, old->suid) ||
	    uid_eq(kuid, old->fsuid) || ns_capable(old->user_ns, CAP_SETUID)) {
		if (!uid_eq(kuid, old->fsuid)) {
			n->fsuid = kuid;
			if (security_task_fix_setuid(n, old, LSM_SETID_FS) == 0)
				goto change_okay;
		}
	}
	abort_creds(n);
	return old_fsuid;
change_okay:
	commit_creds(n);
	return old_fsuid;
}

long __sys_setfsgid(u32 gid)
{
	const cred *old = current_cred();
	u32 old_fsgid = from_kgid_munged(old->user_ns, old->fsgid);
	kgid_t kgid = make_kgid(old->user_ns, gid);
	if (!gid_valid(kgid))
		return old_fsgid;
	cred *n = prepare_creds();
	if (!n)
		return old_fsgid;
	if (gid_eq(kgid, old->gid) || gid_eq(kgid, old->egid) || gid_eq(kgid, old->sgid) ||
	    gid_eq(kgid, old->fsgid) || ns_capable(old->user_ns, CAP_SETGID)) {
		if (!gid_eq(kgid, old->fsgid)) {
			n->fsgid = kgid;
			commit_creds(n);
			return old_fsgid;
		}
	}
	abort_creds(n);
	return old_fsgid;
}

#define BOTH(name, fn) SYSCALL_WRAPPER_64(name, fn) SYSCALL_WRAPPER_IA32(name, fn)
BOTH(getpid, sys_getpid)
BOTH(gettid, sys_gettid)
BOTH(getppid, sys_getppid)
BOTH(getuid, sys_getuid)
BOTH(geteuid, sys_geteuid)
BOTH(getgid, sys_getgid)
BOTH(getegid, sys_getegid)
BOTH(setuid, __sys_setuid)
BOTH(setgid, __sys_setgid)
BOTH(setreuid, __sys_setreuid)
BOTH(setregid, __sys_setregid)
BOTH(setresuid, __sys_setresuid)
BOTH(setresgid, __sys_setresgid)
BOTH(getresuid, sys_getresuid)
BOTH(getresgid, sys_getresgid)
BOTH(setfsuid, __sys_setfsuid)
BOTH(setfsgid, __sys_setfsgid)
