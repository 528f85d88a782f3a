// Deadline admission against the root domain's bandwidth: the default
// limit of 0.95 per CPU admits 0.5 + 0.45 and refuses a further 0.05; the
// refusal changes nothing, and leaving the policy gives the bandwidth back.
#include <korva/ktest.h>
#include <korva/kthread.h>
#include <korva/kernel.h>
#include <korva/string.h>
#include <korva/sysctl.h>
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

namespace {
user_ptr<void> uptr(const void *p) { return user_ptr<void>::from_addr(reinterpret_cast<unsigned long>(p)); }
int write_setting(ctl_table *t, const char *text)
{
	char buf[32];
	strcpy(buf, text);
	size_t len = strlen(buf);
	loff_t pos = 0;
	return t->proc_handler(t, 1, uptr(buf), &len, &pos);
}
} // namespace

// The real-time period and runtime settings: refused values leave both as
// they were; a limit below what deadline tasks were admitted with is
// refused with -16; accepted ones reach every CPU and the deadline limit.
KTEST(sched_dl_admission, rt_limit_settings)
{
	ctl_table period = {"sched_rt_period_us", &sysctl_sched_rt_period, sizeof(int), 0644, nullptr,
			    sched_rt_handler, nullptr, nullptr, nullptr};
	ctl_table runtime = {"sched_rt_runtime_us", &sysctl_sched_rt_runtime, sizeof(int), 0644, nullptr,
			     sched_rt_handler, nullptr, nullptr, nullptr};
	root_domain *rd = cpu_rq(0)->rd;
	auto expect_defaults = [&]() {
		KEXPECT_EQ(sysctl_sched_rt_period, 1000000u);
		KEXPECT_EQ(sysctl_sched_rt_runtime, 950000);
		KEXPECT_EQ(def_rt_bandwidth.rt_runtime, 950000000ull);
		KEXPECT_EQ(def_rt_bandwidth.rt_period, 1000000000ull);
		KEXPECT_EQ(rd->dl_bw_.bw, 996147ull);
	};
	struct {
		ctl_table *t;
		const char *text;
		int err;
	} refused[] = {
		{&runtime, "-2", -22},	    // the only negative runtime is -1
		{&runtime, "1000001", -22}, // above the period
		{&period, "0", -22},
	};
	for (auto &c : refused) {
		KEXPECT_EQ(write_setting(c.t, c.text), c.err);
		expect_defaults();
	}
	// No limit, then the default again.
	KEXPECT_EQ(write_setting(&runtime, "-1"), 0);
	KEXPECT_EQ(def_rt_bandwidth.rt_runtime, RUNTIME_INF);
	KEXPECT_EQ(rd->dl_bw_.bw, ~0ull);
	KEXPECT_EQ(cpu_rq(0)->rt.rt_runtime, RUNTIME_INF);
	KEXPECT_EQ(write_setting(&runtime, "950000"), 0);
	expect_defaults();
	KEXPECT_EQ(cpu_rq(0)->rt.rt_runtime, 950000000ull);

	// Half a CPU admitted: a limit that no longer holds it is refused.
	task_struct *t = kthread_create(sleeper_fn, nullptr, "dl_limit");
	KASSERT_NE(t, nullptr);
	kthread_bind(t, 0);
	constexpr u64 p = 100 * 1000 * 1000;
	sched_attr half = dl_attr(p / 2, p);
	KASSERT_EQ(sched_setattr_nocheck(t, &half), 0);
	int cpus = active_cpus_of(rd);
	char text[16];
	snprintf(text, sizeof(text), "%d", 400000 / cpus);
	KEXPECT_EQ(write_setting(&runtime, text), -16);
	expect_defaults();
	KEXPECT_EQ(cpu_rq(0)->rt.rt_runtime, 950000000ull);
	// A CPU set holding the task may not shrink to nothing; a task
	// bound to its CPU may not be moved to another set at all.
	cpumask none;
	cpumask_clear(&none);
	KEXPECT_EQ(cpuset_cpumask_can_shrink(cpumask_of(0), cpumask_of(0)), 1);
	KEXPECT_EQ(cpuset_cpumask_can_shrink(cpumask_of(0), &none), 0);
	KEXPECT_EQ(cpuset_cpumask_can_shrink(&none, &none), 1);
	KEXPECT_EQ(task_can_attach(t, cpumask_of(0)), -22);
	sched_attr n = normal_attr();
	KEXPECT_EQ(sched_setattr_nocheck(t, &n), 0);
	wake_up_process(t);
	kthread_stop(t);
}

// The round-robin slice: 0 or less means the default 25 ticks; the
// setting keeps what was written.
KTEST(sched_dl_admission, rr_slice_setting)
{
	ctl_table rr = {"sched_rr_timeslice_ms", &sysctl_sched_rr_timeslice, sizeof(int), 0644, nullptr,
			sched_rr_handler, nullptr, nullptr, nullptr};
	struct {
		const char *text;
		int kept, ticks;
	} cases[] = {{"0", 0, 25}, {"10", 10, 3}, {"-5", -5, 25}, {"400", 400, 100}, {"100", 100, 25}};
	for (auto &c : cases) {
		KEXPECT_EQ(write_setting(&rr, c.text), 0);
		KEXPECT_EQ(sysctl_sched_rr_timeslice, c.kept);
		KEXPECT_EQ(sched_rr_timeslice, c.ticks);
	}
}
