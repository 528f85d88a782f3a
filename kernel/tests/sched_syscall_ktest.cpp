// The scheduling system calls' argument checks, reached from the kernel
// with kernel buffers: every refused call leaves the task as it was.
#include <korva/completion.h>
#include <korva/ktest.h>
#include <korva/sched/signal.h>
#include <korva/string.h>
#include "../sched/sched.h"

template <typename T> static user_ptr<T> uptr(T *p) { return user_ptr<T>::from_addr(reinterpret_cast<unsigned long>(p)); }

struct parked {
	volatile int release;
	completion done;
};

static int park_fn(void *arg)
{
	auto *a = static_cast<parked *>(arg);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (a->release)
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	complete(&a->done);
	return 0;
}

static task_struct *park(parked *a)
{
	init_completion(&a->done);
	a->release = 0;
	int pid = kernel_thread(park_fn, a, CLONE_FS | SIGCHLD);
	task_struct *t = find_task_by_vpid(pid);
	while (t && (t->state != TASK_UNINTERRUPTIBLE || t->on_rq))
		yield();
	return t;
}

static void unpark(parked *a, task_struct *t)
{
	a->release = 1;
	wake_up_process(t);
	wait_for_completion(&a->done);
}

struct sched_snapshot {
	unsigned policy;
	int prio, static_prio, normal_prio;
	unsigned rt_priority;
	unsigned long weight;
	const sched_class *cls;
	bool operator==(const sched_snapshot &) const = default;
};
static sched_snapshot snap(task_struct *t)
{
	return {t->policy, t->prio, t->static_prio, t->normal_prio, t->rt_priority, t->se.load.weight, t->sched_class};
}

KTEST(sched_syscall, setattr_refusals_change_nothing)
{
	parked a;
	task_struct *t = park(&a);
	KASSERT_TRUE(t != nullptr);
	int pid = t->pid;
	struct {
		const char *what;
		u32 size;
		u32 policy;
		u64 flags;
		u32 prio;
		u64 runtime, deadline, period;
		u8 byte48;
		int call_pid;
		unsigned call_flags;
		long want;
	} cases[] = {
		{"pid negative", 48, SCHED_FIFO, 0, 10, 0, 0, 0, 0, -1, 0, -22},
		{"flags argument", 48, SCHED_FIFO, 0, 10, 0, 0, 0, 0, pid, 1, -22},
		{"no such pid", 48, SCHED_FIFO, 0, 10, 0, 0, 0, 0, 99999, 0, -3},
		{"size too large", 4097, SCHED_FIFO, 0, 10, 0, 0, 0, 0, pid, 0, -7},
		{"size too small", 47, SCHED_FIFO, 0, 10, 0, 0, 0, 0, pid, 0, -7},
		{"non-zero tail", 49, SCHED_FIFO, 0, 10, 0, 0, 0, 1, pid, 0, -7},
		{"negative policy", 48, 0xffffffffu, 0, 0, 0, 0, 0, 0, pid, 0, -22},
		{"policy 4", 48, 4, 0, 0, 0, 0, 0, 0, pid, 0, -22},
		{"FIFO priority 0", 48, SCHED_FIFO, 0, 0, 0, 0, 0, 0, pid, 0, -22},
		{"RR priority 100", 48, SCHED_RR, 0, 100, 0, 0, 0, 0, pid, 0, -22},
		{"normal with priority", 48, SCHED_NORMAL, 0, 5, 0, 0, 0, 0, pid, 0, -22},
		{"unknown flag", 48, SCHED_NORMAL, 0x08, 0, 0, 0, 0, 0, pid, 0, -22},
		{"governor flag from a caller", 48, SCHED_NORMAL, 0x10000000, 0, 0, 0, 0, 0, pid, 0, -22},
		{"deadline runtime under 1 us", 48, SCHED_DEADLINE, 0, 0, 512, 1000000, 0, 0, pid, 0, -22},
		{"deadline shorter than runtime", 48, SCHED_DEADLINE, 0, 0, 2000000, 1000000, 0, 0, pid, 0, -22},
		{"period shorter than deadline", 48, SCHED_DEADLINE, 0, 0, 1000000, 5000000, 2000000, 0, pid, 0, -22},
	};
	for (auto &c : cases) {
		u8 buf[64] = {};
		auto *attr = reinterpret_cast<sched_attr *>(buf);
		attr->size = c.size;
		attr->sched_policy = c.policy;
		attr->sched_flags = c.flags;
		attr->sched_priority = c.prio;
		attr->sched_runtime = c.runtime;
		attr->sched_deadline = c.deadline;
		attr->sched_period = c.period;
		buf[48] = c.byte48;
		sched_snapshot before = snap(t);
		long r = sys_sched_setattr(c.call_pid, uptr(attr), c.call_flags);
		if (r != c.want)
			ktest_printf("case: %s\n", c.what);
		KEXPECT_EQ(r, c.want);
		KEXPECT_TRUE(snap(t) == before);
		// A size error reports the size this kernel knows.
		if (c.want == -7)
			KEXPECT_EQ(attr->size, 48u);
	}
	KEXPECT_EQ(sys_sched_setattr(pid, user_ptr<sched_attr>(), 0), -22);

	// Size 0 is the first version; a zero tail is accepted.
	u8 buf[64] = {};
	auto *attr = reinterpret_cast<sched_attr *>(buf);
	attr->sched_policy = SCHED_RR;
	attr->sched_priority = 7;
	KEXPECT_EQ(sys_sched_setattr(pid, uptr(attr), 0), 0);
	KEXPECT_EQ(t->policy, SCHED_RR);
	KEXPECT_EQ(t->prio, 99 - 7);
	attr->size = 49;
	attr->sched_policy = SCHED_NORMAL;
	attr->sched_priority = 0;
	attr->sched_nice = -100; // clamped to -20
	KEXPECT_EQ(sys_sched_setattr(pid, uptr(attr), 0), 0);
	KEXPECT_EQ(t->policy, SCHED_NORMAL);
	KEXPECT_EQ(task_nice(t), -20);
	KEXPECT_EQ(t->se.load.weight, scale_load(88761));
	set_user_nice(t, 0);
	unpark(&a, t);
}

KTEST(sched_syscall, getattr_sizes_and_params)
{
	parked a;
	task_struct *t = park(&a);
	KASSERT_TRUE(t != nullptr);
	int pid = t->pid;
	u8 buf[80];
	auto *attr = reinterpret_cast<sched_attr *>(buf);
	static const struct {
		unsigned size, flags;
		int pid_sign;
		long want;
	} cases[] = {{47, 0, 1, -22}, {4097, 0, 1, -22}, {48, 1, 1, -22}, {48, 0, -1, -22}};
	for (auto &c : cases)
		KEXPECT_EQ(sys_sched_getattr(c.pid_sign > 0 ? pid : -1, uptr(attr), c.size, c.flags), c.want);
	KEXPECT_EQ(sys_sched_getattr(pid, user_ptr<sched_attr>(), 48, 0), -22);
	KEXPECT_EQ(sys_sched_getattr(99999, uptr(attr), 48, 0), -3);
	memset(buf, 0xaa, sizeof(buf));
	set_user_nice(t, 3);
	KEXPECT_EQ(sys_sched_getattr(pid, uptr(attr), 64, 0), 0);
	KEXPECT_EQ(attr->size, 48u);
	KEXPECT_EQ(attr->sched_nice, 3);
	KEXPECT_EQ(attr->sched_policy, SCHED_NORMAL);
	KEXPECT_EQ(buf[48], 0xaa); // only 48 bytes written

	// The older calls.
	sched_param sp = {5};
	KEXPECT_EQ(sys_sched_setparam(pid, uptr<const sched_param>(&sp)), -22); // normal with priority
	KEXPECT_EQ(sys_sched_setparam(-1, uptr<const sched_param>(&sp)), -22);
	KEXPECT_EQ(sys_sched_setparam(pid, user_ptr<const sched_param>()), -22);
	KEXPECT_EQ(sys_sched_setscheduler(pid, -1, uptr<const sched_param>(&sp)), -22);
	KEXPECT_EQ(sys_sched_setscheduler(pid, 4, uptr<const sched_param>(&sp)), -22);
	KEXPECT_EQ(sys_sched_setscheduler(pid, static_cast<int>(SCHED_FIFO | SCHED_RESET_ON_FORK),
					  uptr<const sched_param>(&sp)),
		   0);
	KEXPECT_EQ(sys_sched_getscheduler(pid), static_cast<long>(SCHED_FIFO | SCHED_RESET_ON_FORK));
	sched_param got = {0};
	KEXPECT_EQ(sys_sched_getparam(pid, uptr(&got)), 0);
	KEXPECT_EQ(got.sched_priority, 5);
	sp.sched_priority = 0;
	KEXPECT_EQ(sys_sched_setscheduler(pid, SCHED_NORMAL, uptr<const sched_param>(&sp)), 0);
	KEXPECT_EQ(sys_sched_getscheduler(pid), static_cast<long>(SCHED_NORMAL));
	KEXPECT_EQ(sys_sched_getscheduler(-1), -22);
	KEXPECT_EQ(sys_sched_getscheduler(99999), -3);

	static const struct {
		int policy;
		long max, min;
	} limits[] = {{SCHED_NORMAL, 0, 0}, {SCHED_FIFO, 99, 1}, {SCHED_RR, 99, 1}, {SCHED_BATCH, 0, 0},
		      {4, -22, -22},        {SCHED_IDLE, 0, 0},  {SCHED_DEADLINE, 0, 0}, {7, -22, -22}};
	for (auto &l : limits) {
		KEXPECT_EQ(sys_sched_get_priority_max(l.policy), l.max);
		KEXPECT_EQ(sys_sched_get_priority_min(l.policy), l.min);
	}
	unpark(&a, t);
}

KTEST(sched_syscall, nice_clamps)
{
	int old = task_nice(current);
	KEXPECT_EQ(sys_nice(100), 0);
	KEXPECT_EQ(task_nice(current), 19);
	KEXPECT_EQ(sys_nice(-5), 0);
	KEXPECT_EQ(task_nice(current), 14);
	set_user_nice(current, old);
	// Out-of-range values change nothing.
	set_user_nice(current, 20);
	KEXPECT_EQ(task_nice(current), old);
}

KTEST(sched_syscall, affinity_lengths)
{
	unsigned long words[160];
	static const struct {
		unsigned len;
		long want;
	} cases[] = {{0, -22}, {4, -22}, {12, -22}, {8, 8}, {1024, 1024}, {1280, 1024}};
	for (auto &c : cases) {
		memset(words, 0, sizeof(words));
		KEXPECT_EQ(sys_sched_getaffinity(0, c.len, uptr(words)), c.want);
		if (c.want > 0)
			KEXPECT_EQ(words[0], 1ul);
	}
	KEXPECT_EQ(sys_sched_getaffinity(99999, 8, uptr(words)), -3);

	parked a;
	task_struct *t = park(&a);
	KASSERT_TRUE(t != nullptr);
	cpumask before = t->cpus_mask;
	memset(words, 0, sizeof(words));
	KEXPECT_EQ(sys_sched_setaffinity(t->pid, 8, uptr<const unsigned long>(words)), -22); // empty
	words[0] = 1ul << 5;                                                                 // not active
	KEXPECT_EQ(sys_sched_setaffinity(t->pid, 8, uptr<const unsigned long>(words)), -22);
	KEXPECT_TRUE(cpumask_equal(&t->cpus_mask, &before));
	words[0] = 1;
	KEXPECT_EQ(sys_sched_setaffinity(t->pid, 8, uptr<const unsigned long>(words)), 0);
	KEXPECT_EQ(t->nr_cpus_allowed, 1);
	KEXPECT_TRUE(cpumask_test_cpu(0, &t->cpus_mask));
	t->flags |= PF_NO_SETAFFINITY;
	KEXPECT_EQ(sys_sched_setaffinity(t->pid, 8, uptr<const unsigned long>(words)), -22);
	t->flags &= ~PF_NO_SETAFFINITY;
	unpark(&a, t);
}

KTEST(sched_syscall, deadline_admission)
{
	parked a, b;
	task_struct *t = park(&a), *u = park(&b);
	KASSERT_TRUE(t && u);
	sched_attr attr = {};
	attr.size = 48;
	attr.sched_policy = SCHED_DEADLINE;
	attr.sched_runtime = 10 * NSEC_PER_MSEC;
	attr.sched_deadline = 100 * NSEC_PER_MSEC;
	KEXPECT_EQ(sched_setattr_nocheck(t, &attr), 0);
	KEXPECT_EQ(t->prio, -1);
	KEXPECT_EQ(t->sched_class, &dl_sched_class);
	KEXPECT_EQ(t->dl.dl_period, 100 * NSEC_PER_MSEC);
	KEXPECT_EQ(t->dl.dl_bw, (1ull << 20) / 10);
	sched_attr out = {};
	KEXPECT_EQ(sys_sched_getattr(t->pid, uptr(&out), 48, 0), 0);
	KEXPECT_EQ(out.sched_runtime, 10 * NSEC_PER_MSEC);
	KEXPECT_EQ(out.sched_period, 100 * NSEC_PER_MSEC);
	// 0.1 + 0.9 exceeds the 0.95 the real-time limits leave.
	attr.sched_runtime = 90 * NSEC_PER_MSEC;
	sched_snapshot before = snap(u);
	KEXPECT_EQ(sched_setattr_nocheck(u, &attr), -16);
	KEXPECT_TRUE(snap(u) == before);
	attr.sched_runtime = 80 * NSEC_PER_MSEC;
	KEXPECT_EQ(sched_setattr_nocheck(u, &attr), 0);
	rq *rq = this_rq();
	KEXPECT_LE(rq->dl.running_bw, rq->dl.this_bw);
	// Back to the normal policy frees the bandwidth.
	sched_param sp = {0};
	KEXPECT_EQ(sched_setscheduler_nocheck(t, SCHED_NORMAL, &sp), 0);
	KEXPECT_EQ(sched_setscheduler_nocheck(u, SCHED_NORMAL, &sp), 0);
	KEXPECT_EQ(t->sched_class, &fair_sched_class);
	KEXPECT_EQ(rq->dl.this_bw, 0ull);
	unpark(&a, t);
	unpark(&b, u);
}
