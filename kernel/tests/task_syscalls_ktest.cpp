// The small process system calls through their table entries: identity,
// limits, priorities, groups, capabilities, process groups, uname and host
// names, prctl, and the calls that are not provided.
#include "../../lib/tests/test_user_page.h"
#include "cred_guard.h"
#include <asm/entry.h>
#include <korva/completion.h>
#include <korva/cred.h>
#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/resource.h>
#include <korva/sched/task.h>
#include <korva/string.h>
#include <korva/uaccess.h>
#include <korva/utsname.h>
#include <korva/vmalloc.h>

namespace {
enum : unsigned {
	NR_UMASK = 95,
	NR_GETRLIMIT = 97,
	NR_GETRUSAGE = 98,
	NR_TIMES = 100,
	NR_GETUID = 102,
	NR_SETPGID = 109,
	NR_GETPPID = 110,
	NR_SETSID = 112,
	NR_GETGROUPS = 115,
	NR_SETGROUPS = 116,
	NR_GETSID = 124,
	NR_CAPGET = 125,
	NR_CAPSET = 126,
	NR_PERSONALITY = 135,
	NR_GETPRIORITY = 140,
	NR_SETPRIORITY = 141,
	NR_PRCTL = 157,
	NR_SETHOSTNAME = 170,
	NR_GETPID = 39,
	NR_WAIT4 = 61,
	NR_UNAME = 63,
	NR_WAITID = 247,
	NR_PRLIMIT64 = 302,
};

long sys(unsigned nr, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0, unsigned long d = 0,
	 unsigned long e = 0)
{
	pt_regs regs = {};
	regs.di = a;
	regs.si = b;
	regs.dx = c;
	regs.r10 = d;
	regs.r8 = e;
	regs.orig_ax = nr;
	return sys_call_table[nr](&regs);
}
template <typename T> unsigned long addr(T *p) { return reinterpret_cast<unsigned long>(p); }

struct limit_guard {
	mm_segment_t old = get_fs();
	explicit limit_guard(mm_segment_t fs) { set_fs(fs); }
	~limit_guard() { set_fs(old); }
};

// Runs body in a new process of its own, which may change what it likes
// about itself.
struct process_run {
	void (*body)();
	completion done;
};
int process_fn(void *p)
{
	auto *run = static_cast<process_run *>(p);
	current->sighand->action[SIGCHLD - 1].sa_handler = SIG_DFL;
	run->body();
	complete(&run->done);
	return 0;
}
void as_process(void (*body)())
{
	process_run run = {body, {}};
	init_completion(&run.done);
	int pid = kernel_thread(process_fn, &run, SIGCHLD);
	KEXPECT_GT(pid, 0);
	if (pid > 0)
		wait_for_completion(&run.done);
}
} // namespace

KTEST(task_syscalls, identity_of_the_caller)
{
	KEXPECT_EQ(sys(NR_GETPID), current->tgid);
	KEXPECT_EQ(sys(NR_GETPPID), current->real_parent->tgid);
	KEXPECT_EQ(sys(NR_GETUID), 0);
	// An unbuilt slot, the first number past the table, a 16-bit ID call
	// of the 32-bit table: refused without a look at the arguments.
	KEXPECT_EQ(sys(134, 1, 2, 3), -ENOSYS);
	pt_regs regs = {};
	KEXPECT_EQ(ia32_sys_call_table[16](&regs), -ENOSYS); // lchown16
	KEXPECT_EQ(ia32_sys_call_table[24](&regs), -ENOSYS); // getuid16
}

KTEST(task_syscalls, uname_and_host_names)
{
	new_utsname u;
	KASSERT_EQ(sys(NR_UNAME, addr(&u)), 0);
	KEXPECT_STREQ(u.sysname, "Korva");
	KEXPECT_STREQ(u.machine, "x86_64");
	KEXPECT_STREQ(u.domainname, "(none)");
	int dots = 0;
	for (const char *p = u.release; *p; p++)
		dots += *p == '.';
	KEXPECT_EQ(dots, 2);

	char name[66];
	memset(name, 'h', sizeof(name));
	KEXPECT_EQ(sys(NR_SETHOSTNAME, addr(name), 65), -EINVAL);
	KEXPECT_EQ(sys(NR_SETHOSTNAME, addr(name), static_cast<unsigned long>(-1)), -EINVAL);
	KEXPECT_EQ(sys(NR_SETHOSTNAME, addr(name), 64), 0);
	KASSERT_EQ(sys(NR_UNAME, addr(&u)), 0);
	KEXPECT_EQ(strlen(u.nodename), 64u);
	{
		without_capabilities unprivileged;
		KEXPECT_EQ(sys(NR_SETHOSTNAME, addr(name), 1), -EPERM);
	}
	KEXPECT_EQ(sys(NR_SETHOSTNAME, addr(name), 0), 0);
	KASSERT_EQ(sys(NR_UNAME, addr(&u)), 0);
	KEXPECT_STREQ(u.nodename, "");

	// Bad buffers: a kernel address, a non-canonical one, one that runs
	// into an unmapped page.
	limit_guard g(USER_DS);
	test_mapping m;
	KEXPECT_EQ(sys(NR_UNAME, addr(&u)), -EFAULT);
	KEXPECT_EQ(sys(NR_UNAME, 0x8000000000000000ul), -EFAULT);
	memset(tail_backing(100), 0, 100);
	KEXPECT_EQ(sys(NR_UNAME, tail(100).addr()), -EFAULT);
}

KTEST(task_syscalls, resource_limits)
{
	as_process([] {
		struct rlimit r;
		KEXPECT_EQ(sys(NR_PRLIMIT64, 0, 16, 0, addr(&r)), -EINVAL);
		KEXPECT_EQ(sys(NR_PRLIMIT64, 0, RLIMIT_NOFILE, 0, addr(&r)), 0);
		KEXPECT_EQ(r.rlim_cur, 1024u);
		KEXPECT_EQ(r.rlim_max, 4096u);
		KEXPECT_EQ(sys(NR_GETRLIMIT, RLIMIT_STACK, addr(&r)), 0);
		KEXPECT_EQ(r.rlim_cur, 8u << 20);
		KEXPECT_EQ(r.rlim_max, RLIM_INFINITY);
		// What is stored for what is asked.
		struct {
			unsigned resource;
			struct rlimit ask;
			long result;
			u64 cur;
		} cases[] = {
			{RLIMIT_CPU, {0, 100}, 0, 1},	       // 0 means "never set" to the timers
			{RLIMIT_CPU, {5, 100}, 0, 5},
			{RLIMIT_CORE, {10, 5}, -EINVAL, 0},    // soft above hard
			{RLIMIT_NOFILE, {5, 1u << 21}, -EPERM, 1024}, // above nr_open
			{RLIMIT_NOFILE, {5, 4096}, 0, 5},
		};
		for (auto &c : cases) {
			KEXPECT_EQ(sys(NR_PRLIMIT64, 0, c.resource, addr(&c.ask), 0), c.result);
			if (c.cur) {
				KEXPECT_EQ(sys(NR_PRLIMIT64, 0, c.resource, 0, addr(&r)), 0);
				KEXPECT_EQ(r.rlim_cur, c.cur);
			}
		}
		// Lowering a hard limit is free; raising it needs CAP_SYS_RESOURCE,
		// even while lowering the soft one.
		without_capabilities unprivileged;
		struct rlimit lower = {4, 100};
		KEXPECT_EQ(sys(NR_PRLIMIT64, 0, RLIMIT_NOFILE, addr(&lower), 0), 0);
		struct rlimit raise = {3, 200};
		KEXPECT_EQ(sys(NR_PRLIMIT64, 0, RLIMIT_NOFILE, addr(&raise), 0), -EPERM);
		KEXPECT_EQ(sys(NR_PRLIMIT64, 1 << 30, RLIMIT_NOFILE, 0, addr(&r)), -ESRCH);
	});
}

KTEST(task_syscalls, priorities)
{
	as_process([] {
		KEXPECT_EQ(sys(NR_SETPRIORITY, 3, 0, 0), -EINVAL);
		KEXPECT_EQ(sys(NR_SETPRIORITY, 0, 0, 100), 0);
		KEXPECT_EQ(task_nice(current), 19);
		KEXPECT_EQ(sys(NR_GETPRIORITY, 0, 0), 1);
		KEXPECT_EQ(sys(NR_SETPRIORITY, 0, 0, static_cast<unsigned long>(-100)), 0);
		KEXPECT_EQ(sys(NR_GETPRIORITY, 0, 0), 40);
		KEXPECT_EQ(sys(NR_GETPRIORITY, 0, 1 << 30), -ESRCH);
		without_capabilities unprivileged;
		KEXPECT_EQ(sys(NR_SETPRIORITY, 0, 0, 0), 0); // raising nice is free
		KEXPECT_EQ(sys(NR_SETPRIORITY, 0, 0, static_cast<unsigned long>(-5)), -EACCES);
	});
}

KTEST(task_syscalls, usage_and_times)
{
	rusage ru;
	KEXPECT_EQ(sys(NR_GETRUSAGE, 2, addr(&ru)), -EINVAL);
	KEXPECT_EQ(sys(NR_GETRUSAGE, 0, addr(&ru)), 0);
	KEXPECT_GT(sys(NR_TIMES, 0), 0);
	limit_guard g(USER_DS);
	KEXPECT_EQ(sys(NR_GETRUSAGE, 0, addr(&ru)), -EFAULT);
	KEXPECT_EQ(sys(NR_GETRUSAGE, 0, 0), -EFAULT);
	KEXPECT_GT(sys(NR_TIMES, 0), 0);
}

KTEST(task_syscalls, supplementary_groups)
{
	as_process([] {
		u32 none = 0xdeadbeef;
		KEXPECT_EQ(sys(NR_GETGROUPS, 0, addr(&none)), 0);
		KEXPECT_EQ(none, 0xdeadbeefu);
		KEXPECT_EQ(sys(NR_GETGROUPS, static_cast<unsigned long>(-1), 0), -EINVAL);
		KEXPECT_EQ(sys(NR_SETGROUPS, static_cast<unsigned long>(-1), 0), -EINVAL);
		auto *list = static_cast<u32 *>(vmalloc((NGROUPS_MAX + 1) * sizeof(u32)));
		KASSERT_TRUE(list != nullptr);
		for (u32 i = 0; i <= NGROUPS_MAX; i++)
			list[i] = NGROUPS_MAX - i;
		KEXPECT_EQ(sys(NR_SETGROUPS, NGROUPS_MAX + 1, addr(list)), -EINVAL);
		KEXPECT_EQ(sys(NR_SETGROUPS, NGROUPS_MAX, addr(list)), 0);
		// The count without touching the list, then the sorted list.
		KEXPECT_EQ(sys(NR_GETGROUPS, 0, 0), NGROUPS_MAX);
		KEXPECT_EQ(sys(NR_GETGROUPS, 10, addr(list)), -EINVAL);
		KEXPECT_EQ(sys(NR_GETGROUPS, NGROUPS_MAX, addr(list)), NGROUPS_MAX);
		KEXPECT_EQ(list[0], 1u);
		KEXPECT_EQ(list[NGROUPS_MAX - 1], static_cast<u32>(NGROUPS_MAX));
		KEXPECT_TRUE(in_group_p({500}));
		KEXPECT_FALSE(in_group_p({NGROUPS_MAX + 1}));
		u32 dup[3] = {7, 7, 3};
		KEXPECT_EQ(sys(NR_SETGROUPS, 3, addr(dup)), 0);
		KEXPECT_EQ(sys(NR_GETGROUPS, 3, addr(dup)), 3);
		KEXPECT_EQ(dup[0], 3u);
		KEXPECT_EQ(dup[2], 7u);
		vfree(list);
		without_capabilities unprivileged;
		KEXPECT_EQ(sys(NR_SETGROUPS, 0, 0), -EPERM);
	});
}

namespace {
struct cap_header {
	u32 version;
	int pid;
};
struct cap_data {
	u32 effective, permitted, inheritable;
};
} // namespace

KTEST(task_syscalls, capget_and_capset)
{
	as_process([] {
		cap_header h = {0x12345678, 0};
		cap_data d[2];
		// A version probe: null data answers 0 with the preferred version.
		KEXPECT_EQ(sys(NR_CAPGET, addr(&h), 0), 0);
		KEXPECT_EQ(h.version, 0x20080522u);
		h.version = 1;
		KEXPECT_EQ(sys(NR_CAPGET, addr(&h), addr(d)), -EINVAL);
		KEXPECT_EQ(h.version, 0x20080522u);
		h.pid = -1;
		KEXPECT_EQ(sys(NR_CAPGET, addr(&h), addr(d)), -EINVAL);
		h.pid = 0;
		KEXPECT_EQ(sys(NR_CAPGET, addr(&h), addr(d)), 0);
		KEXPECT_EQ(d[0].permitted, ~0u);
		KEXPECT_EQ(d[1].permitted, 0x3fu);
		// Dropping a permitted capability works; getting it back does not,
		// even for root.
		d[0].permitted &= ~(1u << CAP_KILL);
		d[0].effective &= ~(1u << CAP_KILL);
		KEXPECT_EQ(sys(NR_CAPSET, addr(&h), addr(d)), 0);
		KEXPECT_FALSE(cap_raised(current_cred()->cap_permitted, CAP_KILL));
		d[0].permitted |= 1u << CAP_KILL;
		KEXPECT_EQ(sys(NR_CAPSET, addr(&h), addr(d)), -EPERM);
		h.pid = 1;
		KEXPECT_EQ(sys(NR_CAPSET, addr(&h), addr(d)), -EPERM);
	});
}

KTEST(task_syscalls, credential_commit_resets_death_signal)
{
	as_process([] {
		struct {
			void (*edit)(cred *);
			bool resets;
		} cases[] = {
			{[](cred *) {}, false},
			{[](cred *n) { n->uid = {5}; }, false}, // the real uid alone
			{[](cred *n) { n->euid = {5}; }, true},
			{[](cred *n) { n->fsgid = {5}; }, true},
		};
		for (auto &c : cases) {
			current->pdeath_signal = 9;
			cred *n = prepare_creds();
			c.edit(n);
			commit_creds(n);
			KEXPECT_EQ(current->pdeath_signal, c.resets ? 0 : 9);
		}
	});
}

KTEST(task_syscalls, prctl_options)
{
	as_process([] {
		KEXPECT_EQ(sys(NR_PRCTL, 1, 64), 0);
		KEXPECT_EQ(current->pdeath_signal, 64);
		KEXPECT_EQ(sys(NR_PRCTL, 1, 65), -EINVAL);
		int sig = 0;
		KEXPECT_EQ(sys(NR_PRCTL, 2, addr(&sig)), 0);
		KEXPECT_EQ(sig, 64);
		const char *longname = "abcdefghijklmnopqrst";
		KEXPECT_EQ(sys(NR_PRCTL, 15, addr(longname)), 0);
		char comm[16];
		KEXPECT_EQ(sys(NR_PRCTL, 16, addr(comm)), 0);
		KEXPECT_STREQ(comm, "abcdefghijklmno");
		KEXPECT_EQ(sys(NR_PRCTL, 0x7fffffff), -EINVAL);
		KEXPECT_EQ(sys(NR_PRCTL, 5), -EINVAL);
		KEXPECT_EQ(sys(NR_PRCTL, 38, 2), -EINVAL);
		KEXPECT_EQ(sys(NR_PRCTL, 39), 0);
		KEXPECT_EQ(sys(NR_PRCTL, 38, 1), 0);
		KEXPECT_EQ(sys(NR_PRCTL, 39, 1), -EINVAL);
		KEXPECT_EQ(sys(NR_PRCTL, 39), 1);
		KEXPECT_EQ(sys(NR_PRCTL, 29, 5000), 0);
		KEXPECT_EQ(sys(NR_PRCTL, 30), 5000);
		KEXPECT_EQ(sys(NR_PRCTL, 33, 1, 7), -EINVAL);
		KEXPECT_EQ(sys(NR_PRCTL, 34), 0); // the own-policy flag stays set
		KEXPECT_EQ(sys(NR_PRCTL, 33, 1, 1), 0);
		KEXPECT_EQ(sys(NR_PRCTL, 34), 1);
		KEXPECT_EQ(sys(NR_PRCTL, 36, 1), 0);
		int sub = 0;
		KEXPECT_EQ(sys(NR_PRCTL, 37, addr(&sub)), 0);
		KEXPECT_EQ(sub, 1);
		KEXPECT_EQ(sys(NR_PERSONALITY, 0xffffffff), 0);
		KEXPECT_EQ(sys(NR_PERSONALITY, 0x0020000), 0);
		KEXPECT_EQ(sys(NR_PERSONALITY, 0xffffffff), 0x0020000);
		new_utsname u;
		KEXPECT_EQ(sys(NR_UNAME, addr(&u)), 0);
		KEXPECT_EQ(strncmp(u.release, "2.6.61", 6), 0);
	});
}

namespace {
struct pgrp_child {
	completion started, go;
	bool new_session;
};
int pgrp_child_fn(void *p)
{
	auto *c = static_cast<pgrp_child *>(p);
	if (c->new_session)
		sys(NR_SETSID);
	complete(&c->started);
	wait_for_completion(&c->go);
	return 0;
}
} // namespace

KTEST(task_syscalls, process_groups_and_sessions)
{
	as_process([] {
		// A new session: the caller leads it and its group.
		long sid = sys(NR_SETSID);
		KEXPECT_EQ(sid, current->tgid);
		KEXPECT_EQ(sys(NR_GETSID, 0), sid);
		KEXPECT_EQ(sys(NR_SETSID), -EPERM);
		KEXPECT_EQ(sys(NR_SETPGID, 0, static_cast<unsigned long>(-1)), -EINVAL);
		KEXPECT_EQ(sys(NR_SETPGID, 1, 0), -ESRCH); // not the caller's child
		KEXPECT_EQ(sys(NR_SETPGID, 0, 0), -EPERM); // a session leader

		pgrp_child a = {{}, {}, false}, b = {{}, {}, true};
		pgrp_child *both[] = {&a, &b};
		for (auto *c : both) {
			init_completion(&c->started);
			init_completion(&c->go);
		}
		int pa = kernel_thread(pgrp_child_fn, &a, SIGCHLD);
		int pb = kernel_thread(pgrp_child_fn, &b, SIGCHLD);
		wait_for_completion(&a.started);
		wait_for_completion(&b.started);
		KEXPECT_EQ(sys(NR_SETPGID, pa, pa), 0);
		KEXPECT_EQ(sys(121, pa), pa); // getpgid
		KEXPECT_EQ(sys(NR_SETPGID, pa, 1 << 20), -EPERM); // no such group
		KEXPECT_EQ(sys(NR_SETPGID, pb, pb), -EPERM);	  // another session
		// A child that has run a new program.
		task_struct *ta = find_task_by_vpid(pa);
		ta->flags &= ~PF_FORKNOEXEC;
		KEXPECT_EQ(sys(NR_SETPGID, pa, 0), -EACCES);
		complete(&a.go);
		complete(&b.go);
		KEXPECT_EQ(kernel_wait4(pa, nullptr, 0, nullptr), pa);
		KEXPECT_EQ(kernel_wait4(pb, nullptr, 0, nullptr), pb);
	});
}

KTEST(task_syscalls, wait_calls_refuse_bad_arguments)
{
	KEXPECT_EQ(sys(NR_WAIT4, static_cast<unsigned long>(-1), 0, 0x10, 0), -EINVAL);
	KEXPECT_EQ(sys(NR_WAITID, 4, 0, 0, 4, 0), -EINVAL);
	KEXPECT_EQ(sys(NR_WAITID, 1, 0, 0, 4, 0), -EINVAL);	// P_PID with 0
	KEXPECT_EQ(sys(NR_WAITID, 0, 0, 0, 0x10000, 0), -EINVAL); // no event asked
}
