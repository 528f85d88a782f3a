// System identity and information: uname in its three layouts, host and
// domain names, sysinfo and getcpu.
#include <korva/cred.h>
#include <korva/errno.h>
#include <korva/mmzone.h>
#include <korva/nodemask.h>
#include <korva/sched/task.h>
#include <korva/smp.h>
#include <korva/sprintf.h>
#include <korva/string.h>
#include <korva/syscall_wrapper.h>
#include <korva/timekeeping.h>
#include <korva/uaccess.h>
#include <korva/utsname.h>
#include <korva/version.h>
#include <korva/sysinfo.h>

void si_meminfo(sysinfo *val);
void get_avenrun(unsigned long *loads, unsigned long offset, int shift);

constexpr unsigned PER_LINUX32 = 0x0008, UNAME26 = 0x0020000;

// Copies the caller's name record under the semaphore.
static void copy_utsname(new_utsname *tmp)
{
	read_lock(&uts_sem);
	*tmp = *utsname();
	read_unlock(&uts_sem);
}

// Under the 2.6-release personality the release reads "2.6." with 60 + the
// minor version and the release's suffix.
static int override_release(user_ptr<char> release, size_t len)
{
	if (!(current->personality & UNAME26))
		return 0;
	const char *rest = korva_release;
	unsigned minor = 0;
	int ndots = 0;
	size_t i = 0;
	for (; rest[i]; i++) {
		char c = rest[i];
		if (c == '.') {
			if (++ndots >= 3)
				break;
		} else if (c < '0' || c > '9') {
			break;
		} else if (ndots == 1) {
			minor = minor * 10 + static_cast<unsigned>(c - '0');
		}
	}
	char buf[65];
	snprintf(buf, kstd::min(sizeof(buf), len), "2.6.%u%s", minor + 60, rest + i);
	return copy_to_user(release, buf, strlen(buf) + 1) ? -EFAULT : 0;
}

static int override_architecture(user_ptr<char> machine)
{
	if ((current->personality & 0xff) == PER_LINUX32) {
		static const char i686[7] = "i686";
		if (copy_to_user(machine, i686, sizeof(i686)))
			return -EFAULT;
	}
	return 0;
}

long sys_newuname(user_ptr<new_utsname> name)
{
	new_utsname tmp;
	copy_utsname(&tmp);
	if (copy_to_user(name, &tmp, sizeof(tmp)))
		return -EFAULT;
	if (override_release(name.cast<char>() + __builtin_offsetof(new_utsname, release), sizeof(tmp.release)))
		return -EFAULT;
	if (override_architecture(name.cast<char>() + __builtin_offsetof(new_utsname, machine)))
		return -EFAULT;
	return 0;
}

struct old_utsname {
	char sysname[65], nodename[65], release[65], version[65], machine[65];
};
struct oldold_utsname {
	char sysname[9], nodename[9], release[9], version[9], machine[9];
};
static_assert(sizeof(new_utsname) == 390 && sizeof(old_utsname) == 325 && sizeof(oldold_utsname) == 45);

long sys_uname(user_ptr<old_utsname> name)
{
	if (!name)
		return -EFAULT;
	new_utsname tmp;
	copy_utsname(&tmp);
	if (copy_to_user(name, &tmp, sizeof(old_utsname)))
		return -EFAULT;
	if (override_release(name.cast<char>() + __builtin_offsetof(old_utsname, release), sizeof(tmp.release)))
		return -EFAULT;
	if (override_architecture(name.cast<char>() + __builtin_offsetof(old_utsname, machine)))
		return -EFAULT;
	return 0;
}

long sys_olduname(user_ptr<oldold_utsname> name)
{
	if (!name)
		return -EFAULT;
	new_utsname tmp;
	copy_utsname(&tmp);
	oldold_utsname o = {};
	memcpy(o.sysname, tmp.sysname, 8);
	memcpy(o.nodename, tmp.nodename, 8);
	memcpy(o.release, tmp.release, 8);
	memcpy(o.version, tmp.version, 8);
	memcpy(o.machine, tmp.machine, 8);
	if (copy_to_user(name, &o, sizeof(o)))
		return -EFAULT;
	if (override_architecture(name.cast<char>() + __builtin_offsetof(oldold_utsname, machine)))
		return -EFAULT;
	if (override_release(name.cast<char>() + __builtin_offsetof(oldold_utsname, release), sizeof(o.release)))
		return -EFAULT;
	return 0;
}

static long set_uts_field(user_ptr<const char> name, int len, size_t offset)
{
	if (!ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;
	if (len < 0 || len > __NEW_UTS_LEN)
		return -EINVAL;
	char tmp[__NEW_UTS_LEN];
	if (copy_from_user(tmp, name, static_cast<unsigned long>(len)))
		return -EFAULT;
	write_lock(&uts_sem);
	char *field = reinterpret_cast<char *>(utsname()) + offset;
	memcpy(field, tmp, static_cast<size_t>(len));
	memset(field + len, 0, sizeof(new_utsname::nodename) - static_cast<size_t>(len));
	write_unlock(&uts_sem);
	return 0;
}

long sys_sethostname(user_ptr<const char> name, int len)
{
	return set_uts_field(name, len, __builtin_offsetof(new_utsname, nodename));
}
long sys_setdomainname(user_ptr<const char> name, int len)
{
	return set_uts_field(name, len, __builtin_offsetof(new_utsname, domainname));
}

long sys_gethostname(user_ptr<char> name, int len)
{
	if (len < 0)
		return -EINVAL;
	char tmp[__NEW_UTS_LEN + 1];
	read_lock(&uts_sem);
	size_t i = kstd::min(strlen(utsname()->nodename) + 1, static_cast<size_t>(len));
	memcpy(tmp, utsname()->nodename, i);
	read_unlock(&uts_sem);
	return copy_to_user(name, tmp, i) ? -EFAULT : 0;
}

int do_sysinfo(sysinfo *info)
{
	memset(info, 0, sizeof(*info));
	u64 boot_ns = static_cast<u64>(ktime_get_boottime());
	info->uptime = static_cast<long>(boot_ns / 1000000000 + (boot_ns % 1000000000 ? 1 : 0));
	get_avenrun(info->loads, 0, 16 - 11);
	info->procs = static_cast<unsigned short>(nr_threads);
	si_meminfo(info);
	// INTERIM (docs/interim.md): no swap: its fields stay 0.
	unsigned long mem_total = info->totalram + info->totalswap;
	if (mem_total < info->totalram || mem_total < info->totalswap)
		return 0;
	unsigned bitcount = 0;
	unsigned long mem_unit = info->mem_unit;
	while (mem_unit > 1) {
		bitcount++;
		mem_unit >>= 1;
		unsigned long sav_total = mem_total;
		mem_total <<= 1;
		if (mem_total < sav_total)
			return 0;
	}
	info->mem_unit = 1;
	info->totalram <<= bitcount;
	info->freeram <<= bitcount;
	info->sharedram <<= bitcount;
	info->bufferram <<= bitcount;
	info->totalswap <<= bitcount;
	info->freeswap <<= bitcount;
	info->totalhigh <<= bitcount;
	info->freehigh <<= bitcount;
	return 0;
}

long sys_sysinfo(user_ptr<sysinfo> info)
{
	sysinfo val;
	do_sysinfo(&val);
	return copy_to_user(info, &val, sizeof(val)) ? -EFAULT : 0;
}

struct compat_sysinfo {
	s32 uptime;
	u32 loads[3];
	u32 totalram, freeram, sharedram, bufferram, totalswap, freeswap;
	u16 procs, pad;
	u32 totalhigh, freehigh, mem_unit;
	char _f[8];
};
static_assert(sizeof(compat_sysinfo) == 64);

long compat_sys_sysinfo(user_ptr<compat_sysinfo> info)
{
	sysinfo s;
	do_sysinfo(&s);
	// Scale the memory figures until they fit 32 bits.
	if (s.totalram >> 32 || s.totalswap >> 32) {
		int bitcount = 0;
		while (s.mem_unit < 4096) {
			s.mem_unit <<= 1;
			bitcount++;
		}
		s.totalram >>= bitcount;
		s.freeram >>= bitcount;
		s.sharedram >>= bitcount;
		s.bufferram >>= bitcount;
		s.totalswap >>= bitcount;
		s.freeswap >>= bitcount;
		s.totalhigh >>= bitcount;
		s.freehigh >>= bitcount;
	}
	compat_sysinfo c = {};
	c.uptime = static_cast<s32>(s.uptime);
	for (int i = 0; i < 3; i++)
		c.loads[i] = static_cast<u32>(s.loads[i]);
	c.totalram = static_cast<u32>(s.totalram);
	c.freeram = static_cast<u32>(s.freeram);
	c.sharedram = static_cast<u32>(s.sharedram);
	c.bufferram = static_cast<u32>(s.bufferram);
	c.totalswap = static_cast<u32>(s.totalswap);
	c.freeswap = static_cast<u32>(s.freeswap);
	c.procs = s.procs;
	c.totalhigh = static_cast<u32>(s.totalhigh);
	c.freehigh = static_cast<u32>(s.freehigh);
	c.mem_unit = s.mem_unit;
	return copy_to_user(info, &c, sizeof(c)) ? -EFAULT : 0;
}

long sys_getcpu(user_ptr<unsigned> cpup, user_ptr<unsigned> nodep, unsigned long)
{
	int err = 0;
	int cpu = raw_smp_processor_id();
	if (cpup)
		err |= put_user(static_cast<unsigned>(cpu), cpup);
	if (nodep)
		err |= put_user(static_cast<unsigned>(cpu_to_node(cpu)), nodep);
	return err ? -EFAULT : 0;
}

#define BOTH(name, fn) SYSCALL_WRAPPER_64(name, fn) SYSCALL_WRAPPER_IA32(name, fn)
BOTH(newuname, sys_newuname)
SYSCALL_WRAPPER_IA32(uname, sys_uname)
SYSCALL_WRAPPER_IA32(olduname, sys_olduname)
BOTH(sethostname, sys_sethostname)
BOTH(setdomainname, sys_setdomainname)
SYSCALL_WRAPPER_64(sysinfo, sys_sysinfo)
COMPAT_SYSCALL_WRAPPER_IA32(sysinfo, compat_sys_sysinfo)
BOTH(getcpu, sys_getcpu)
