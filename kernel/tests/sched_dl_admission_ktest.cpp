// Deadline admission against the root domain's bandwidth: the default
// limit of 0.95 per CPU admits 0.5 + 0.45 and refuses a further 0.05; the
// refusal changes nothing, and leaving the policy gives the bandwidth back.
#include <korva/ktest.h>
#include <korva/kthread.h>
#include "../sched/sched.h"
#include "ktest_kthread.h"

namespace {
int sleeper_fn(void *)
{
	return ktest_sleep_until_stopped();
}

sched_attr dl_attr(u64 runtime_ns, u64 period_ns)
{
	sched_attr a{};
	a.size = sizeof(a);
	a.sched_policy = SCHED_DEADLINE;
	a.sched_runtime = runtime_ns;
	a.sched_deadline = period_ns;
	a.sched_period = period_ns;
	return a;
}

sched_attr normal_attr()
{
	sched_attr a{};
	a.size = sizeof(a);
	a.sched_policy = SCHED_NORMAL;
	return a;
}

int active_cpus_of(root_domain *rd)
{
	int n = 0;
	unsigned c;
	for_each_cpu_and(c, &rd->span, cpu_active_mask)
		n++;
	return n;
}
} // namespace

KTEST(sched_dl_admission, boundary_of_the_default_limit)
{
	task_struct *t[3];
	for (auto &p : t) {
		p = kthread_create(sleeper_fn, nullptr, "dl_adm");
		KASSERT_NE(p, nullptr);
		kthread_bind(p, 0);
	}
	root_domain *rd = cpu_rq(0)->rd;
	u64 base = rd->dl_bw_.total_bw;
	int cpus = active_cpus_of(rd);
	KEXPECT_EQ(rd->dl_bw_.bw, 996147ull);
	if (base != 0 || cpus != 1) {
		ktest_printf("root domain of %d CPUs with %llu admitted: boundary not checked\n", cpus,
			     static_cast<unsigned long long>(base));
	} else {
		constexpr u64 period = 100 * 1000 * 1000;
		sched_attr half = dl_attr(period / 2, period);             // 524288
		sched_attr most = dl_attr(period * 45 / 100, period);      // 471859
		sched_attr little = dl_attr(period * 5 / 100, period);     // 52428
		KEXPECT_EQ(sched_setattr_nocheck(t[0], &half), 0);
		KEXPECT_EQ(sched_setattr_nocheck(t[1], &most), 0);
		// 524288 + 471859 = 996147: exactly the limit, still admitted.
		KEXPECT_EQ(rd->dl_bw_.total_bw, 996147ull);
		KEXPECT_EQ(sched_setattr_nocheck(t[2], &little), -16);
		KEXPECT_EQ(t[2]->policy, static_cast<unsigned>(SCHED_NORMAL));
		KEXPECT_EQ(rd->dl_bw_.total_bw, 996147ull);
		// The check for taking a CPU away compares with the CPUs active
		// now: exactly at the limit is not over it.
		KEXPECT_FALSE(dl_cpu_busy(0));
		sched_attr n = normal_attr();
		KEXPECT_EQ(sched_setattr_nocheck(t[1], &n), 0);
		KEXPECT_EQ(sched_setattr_nocheck(t[2], &little), 0);
		KEXPECT_EQ(sched_setattr_nocheck(t[0], &n), 0);
		KEXPECT_EQ(sched_setattr_nocheck(t[2], &n), 0);
		KEXPECT_EQ(rd->dl_bw_.total_bw, 0ull);
	}
	for (auto *p : t) {
		wake_up_process(p);
		kthread_stop(p);
	}
}

KTEST(sched_dl_admission, parameter_checks)
{
	struct {
		u64 runtime, deadline, period;
		bool valid;
	} cases[] = {
		{1023, 1024, 0, false},
		{1024, 1024, 0, true},
		{1024, 10000000, 5000000, false},   // deadline after the period
		{11000000, 10000000, 0, false},     // runtime after the deadline
		{1024, 1ull << 63, 0, false},       // does not fit a signed value
		{1024, 0, 0, false},
	};
	for (auto &c : cases) {
		sched_attr a{};
		a.sched_policy = SCHED_DEADLINE;
		a.sched_runtime = c.runtime;
		a.sched_deadline = c.deadline;
		a.sched_period = c.period;
		KEXPECT_EQ(__checkparam_dl(&a), c.valid);
	}
}
