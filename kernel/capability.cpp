// Capability checks and the capget/capset system calls.
#include <korva/bug.h>
#include <korva/cred.h>
#include <korva/init.h>
#include <korva/errno.h>
#include <korva/printk.h>
#include <korva/sched/task.h>
#include <korva/syscall_wrapper.h>
#include <korva/uaccess.h>

int file_caps_enabled = 1;

static int __init file_caps_disable(char *)
{
	file_caps_enabled = 0;
	return 1;
}
__setup("no_file_caps", file_caps_disable);

static bool ns_capable_common(user_namespace *ns, int cap, unsigned opts)
{
	if (unlikely(static_cast<unsigned>(cap) > CAP_LAST_CAP)) {
		pr_crit("capability: capable() called with invalid cap=%u\n", static_cast<unsigned>(cap));
		BUG();
	}
	if (security_capable(current_cred(), ns, cap, opts) == 0) {
		current->flags |= PF_SUPERPRIV;
		return true;
	}
	return false;
}

bool ns_capable(user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NONE); }
bool ns_capable_noaudit(user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NOAUDIT); }
bool capable(int cap) { return ns_capable(&init_user_ns, cap); }

static bool has_ns_capability_opts(task_struct *t, user_namespace *ns, int cap, unsigned opts)
{
	rcu_read_lock();
	int ret = security_capable(__task_cred(t), ns, cap, opts);
	rcu_read_unlock();
	return ret == 0;
}
bool has_ns_capability(task_struct *t, user_namespace *ns, int cap)
{
	return has_ns_capability_opts(t, ns, cap, CAP_OPT_NONE);
}
bool has_capability(task_struct *t, int cap) { return has_ns_capability(t, &init_user_ns, cap); }
bool has_ns_capability_noaudit(task_struct *t, user_namespace *ns, int cap)
{
	return has_ns_capability_opts(t, ns, cap, CAP_OPT_NOAUDIT);
}
bool has_capability_noaudit(task_struct *t, int cap) { return has_ns_capability_noaudit(t, &init_user_ns, cap); }

bool ptracer_capable(task_struct *tsk, user_namespace *ns)
{
	bool ret = true;
	rcu_read_lock();
	const cred *c = rcu_dereference(tsk->ptracer_cred);
	if (c)
		ret = security_capable(c, ns, CAP_SYS_PTRACE, CAP_OPT_NOAUDIT) == 0;
	rcu_read_unlock();
	return ret;
}

// The user-visible records of capget and capset.
struct __user_cap_header_struct {
	u32 version;
	int pid;
};
struct __user_cap_data_struct {
	u32 effective;
	u32 permitted;
	u32 inheritable;
};
static_assert(sizeof(__user_cap_header_struct) == 8 && sizeof(__user_cap_data_struct) == 12);

constexpr u32 _LINUX_CAPABILITY_VERSION_1 = 0x19980330, _LINUX_CAPABILITY_VERSION_2 = 0x20071026,
	      _LINUX_CAPABILITY_VERSION_3 = 0x20080522;
using cap_user_header_t = user_ptr<__user_cap_header_struct>;

static void warn_legacy_capability_use()
{
	static bool warned;
	if (!warned) {
		warned = true;
		pr_info("capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n", current->comm);
	}
}
static void warn_deprecated_v2()
{
	static bool warned;
	if (!warned) {
		warned = true;
		pr_info("capability: warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
			current->comm);
	}
}

static int cap_validate_magic(cap_user_header_t header, unsigned *tocopy)
{
	u32 version;
	if (get_user(version, header.cast<u32>()))
		return -EFAULT;
	switch (version) {
	case _LINUX_CAPABILITY_VERSION_1:
		warn_legacy_capability_use();
		*tocopy = 1;
		break;
	case _LINUX_CAPABILITY_VERSION_2:
		warn_deprecated_v2();
		*tocopy = 2;
		break;
	case _LINUX_CAPABILITY_VERSION_3:
		*tocopy = 2;
		break;
	default:
		if (put_user(_LINUX_CAPABILITY_VERSION_3, header.cast<u32>()))
			return -EFAULT;
		return -EINVAL;
	}
	return 0;
}

static int cap_get_target_pid(int pid, kernel_cap_t *e, kernel_cap_t *i, kernel_cap_t *p)
{
	if (pid && pid != task_pid_vnr(current)) {
		rcu_read_lock();
		task_struct *target = find_task_by_vpid(pid);
		int ret = target ? security_capget(target, e, i, p) : -ESRCH;
		rcu_read_unlock();
		return ret;
	}
	return security_capget(current, e, i, p);
}

long sys_capget(cap_user_header_t header, user_ptr<__user_cap_data_struct> dataptr)
{
	unsigned tocopy;
	int ret = cap_validate_magic(header, &tocopy);
	if (!dataptr || ret)
		return (!dataptr && (ret == -EINVAL || ret == 0)) ? 0 : ret;
	int pid;
	if (get_user(pid, header.cast<int>() + 1))
		return -EFAULT;
	if (pid < 0)
		return -EINVAL;
	kernel_cap_t pE, pI, pP;
	ret = cap_get_target_pid(pid, &pE, &pI, &pP);
	if (ret)
		return ret;
	__user_cap_data_struct kdata[2];
	for (unsigned i = 0; i < tocopy; i++) {
		kdata[i].effective = pE.cap[i];
		kdata[i].permitted = pP.cap[i];
		kdata[i].inheritable = pI.cap[i];
	}
	if (copy_to_user(dataptr, kdata, tocopy * sizeof(kdata[0])))
		return -EFAULT;
	return 0;
}

long sys_capset(cap_user_header_t header, user_ptr<const __user_cap_data_struct> data)
{
	unsigned tocopy;
	int ret = cap_validate_magic(header, &tocopy);
	if (ret)
		return ret;
	int pid;
	if (get_user(pid, header.cast<int>() + 1))
		return -EFAULT;
	if (pid != 0 && pid != task_pid_vnr(current))
		return -EPERM;
	__user_cap_data_struct kdata[2] = {};
	if (copy_from_user(kdata, data, tocopy * sizeof(kdata[0])))
		return -EFAULT;
	kernel_cap_t effective, permitted, inheritable;
	for (unsigned i = 0; i < _KERNEL_CAPABILITY_U32S; i++) {
		effective.cap[i] = i < tocopy ? kdata[i].effective : 0;
		permitted.cap[i] = i < tocopy ? kdata[i].permitted : 0;
		inheritable.cap[i] = i < tocopy ? kdata[i].inheritable : 0;
	}
	// Only capabilities 32 to 37 exist in the upper word.
	effective.cap[1] &= 0x3f;
	permitted.cap[1] &= 0x3f;
	inheritable.cap[1] &= 0x3f;
	cred *n = prepare_creds();
	if (!n)
		return -ENOMEM;
	ret = security_capset(n, current_cred(), &effective, &inheritable, &permitted);
	if (ret < 0) {
		abort_creds(n);
		return ret;
	}
	return commit_creds(n);
}

SYSCALL_WRAPPER_64(capget, sys_capget)
SYSCALL_WRAPPER_IA32(capget, sys_capget)
SYSCALL_WRAPPER_64(capset, sys_capset)
SYSCALL_WRAPPER_IA32(capset, sys_capset)
