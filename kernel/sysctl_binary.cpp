// The old numeric sysctl(2) call: the argument block is read and checked,
// each distinct name is reported once, and the call always fails with
// -ENOSYS; tunables are reached through their text files.
#include <asm/ptrace.h>
#include <korva/bitops.h>
#include <korva/errno.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/uaccess.h>
#include <korva/user_ptr.h>

struct __sysctl_args {
	user_ptr<int> name;
	int nlen;
	user_ptr<void> oldval;
	user_ptr<size_t> oldlenp;
	user_ptr<void> newval;
	size_t newlen;
	unsigned long __unused[4];
};
static_assert(sizeof(__sysctl_args) == 80);
static_assert(__builtin_offsetof(__sysctl_args, nlen) == 8);
static_assert(__builtin_offsetof(__sysctl_args, oldlenp) == 24);
static_assert(__builtin_offsetof(__sysctl_args, newlen) == 40);

constexpr int CTL_MAXNAME = 10;

#ifdef KORVA_HOST
static const char *sysctl_comm(void) { return "host"; }
#else
static const char *sysctl_comm(void) { return current->comm; }
#endif

static void deprecated_sysctl_warning(const int *name, int nlen)
{
	static unsigned long warned[256 / BITS_PER_LONG];
	u32 hash = 2166136261u;
	for (int i = 0; i < nlen; i++) {
		hash ^= static_cast<u32>(name[i]);
		hash *= 16777619u;
	}
	hash %= 256;
	// Plain, not atomic: a lost race only repeats a report.
	bool seen = warned[hash / BITS_PER_LONG] & (1ul << (hash % BITS_PER_LONG));
	warned[hash / BITS_PER_LONG] |= 1ul << (hash % BITS_PER_LONG);
	if (seen)
		return;
	// The kernel version query is common and harmless.
	if (nlen == 2 && name[0] == 1 && name[1] == 4)
		return;
	if (__printk_ratelimit("deprecated_sysctl_warning")) {
		printk(KERN_INFO "warning: process `%s' used the deprecated sysctl system call with ",
		       sysctl_comm());
		for (int i = 0; i < nlen; i++)
			printk(KERN_CONT "%d.", name[i]);
		printk(KERN_CONT "\n");
	}
}

long do_sysctl_args(user_ptr<const __sysctl_args> uargs)
{
	__sysctl_args tmp;
	if (copy_from_user(&tmp, uargs, sizeof(tmp)))
		return -EFAULT;
	if (tmp.oldval && !tmp.oldlenp)
		return -EFAULT;
	size_t oldlen = 0;
	if (tmp.oldlenp && get_user(oldlen, tmp.oldlenp))
		return -EFAULT;
	if (static_cast<unsigned>(tmp.nlen) > static_cast<unsigned>(CTL_MAXNAME))
		return -ENOTDIR;

	int name[CTL_MAXNAME];
	for (int i = 0; i < tmp.nlen; i++)
		if (get_user(name[i], tmp.name + i))
			return -EFAULT;
	deprecated_sysctl_warning(name, tmp.nlen);

	long result = -ENOSYS;
	if (tmp.oldlenp && put_user(oldlen, user_ptr<size_t>(tmp.oldlenp)))
		result = -EFAULT;
	return result;
}

extern "C" long __x64_sys_sysctl(const pt_regs *regs)
{
	return do_sysctl_args(user_ptr<const __sysctl_args>::from_addr(regs->di));
}
