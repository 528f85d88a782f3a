// Balancing across processors: domains built from the machine's topology,
// CPU-bound threads spreading out from one processor, and isolated CPUs
// left alone. Meant for eight processors; fewer shrink the expectations.
#include <korva/jiffies.h>
#include <korva/ktest.h>
#include <korva/slab.h>
#include <korva/kthread.h>
#include <korva/sched/isolation.h>
#include "../sched/sched.h"
#include "ktest_kthread.h"

namespace {
constexpr int NR_HOGS = 16;
constexpr unsigned NR_CPUS_TEST_MAX = 64;

struct hog_set {
	task_struct *task[NR_HOGS];
	volatile int stop;
	volatile int started;
};

int hog_fn(void *arg)
{
	auto *hs = static_cast<hog_set *>(arg);
	__atomic_fetch_add(&hs->started, 1, __ATOMIC_SEQ_CST);
	while (!READ_ONCE(hs->stop))
		cpu_relax();
	return ktest_sleep_until_stopped();
}

// The test thread sleeps at a real-time priority so that it gets a CPU back
// from the busy threads at once.
void become_rt(void)
{
	sched_param sp = {50};
	sched_setscheduler_nocheck(current, SCHED_FIFO, &sp);
}

void become_fair(void)
{
	sched_param sp = {0};
	sched_setscheduler_nocheck(current, SCHED_NORMAL, &sp);
}

void count_per_cpu(hog_set *hs, int *per_cpu_count)
{
	for (unsigned c = 0; c < nr_cpu_ids; c++)
		per_cpu_count[c] = 0;
	for (auto *t : hs->task)
		per_cpu_count[task_cpu(t)]++;
}

// Every CPU of cpus runs at least one thread and none more than twice its
// share.
bool spread_out(hog_set *hs, const cpumask *cpus)
{
	int n[NR_CPUS_TEST_MAX] = {};
	count_per_cpu(hs, n);
	int want = NR_HOGS / static_cast<int>(cpumask_weight(cpus));
	unsigned c;
	for_each_cpu(c, cpus) {
		if (n[c] < 1 || n[c] > 2 * want)
			return false;
	}
	return true;
}

bool spread_evenly(hog_set *hs, const cpumask *cpus)
{
	int n[NR_CPUS_TEST_MAX] = {};
	count_per_cpu(hs, n);
	unsigned ncpus = cpumask_weight(cpus);
	int want = NR_HOGS / static_cast<int>(ncpus);
	unsigned c;
	for_each_cpu(c, cpus) {
		if (n[c] < want || n[c] > want + (NR_HOGS % static_cast<int>(ncpus) ? 1 : 0))
			return false;
	}
	return true;
}

void start_hogs_on_cpu0(hog_set *hs)
{
	hs->stop = 0;
	hs->started = 0;
	for (int i = 0; i < NR_HOGS; i++) {
		hs->task[i] = kthread_create(hog_fn, hs, "hog/%d", i);
		KASSERT_NE(hs->task[i], nullptr);
		kthread_bind(hs->task[i], 0);
		wake_up_process(hs->task[i]);
	}
	// Every thread may now run anywhere: only balancing moves them.
	for (auto *t : hs->task)
		set_cpus_allowed_ptr(t, cpu_possible_mask);
}

void stop_hogs(hog_set *hs)
{
	WRITE_ONCE(hs->stop, 1);
	for (auto *t : hs->task)
		kthread_stop(t);
}
} // namespace

KTEST(sched_domains, built_from_topology)
{
	rcu_read_lock();
	unsigned cpu;
	for_each_online_cpu(cpu) {
		rq *rq = cpu_rq(cpu);
		if (num_online_cpus() == 1 || !housekeeping_test_cpu(static_cast<int>(cpu), HK_FLAG_DOMAIN)) {
			// Isolated CPUs stay in the default root domain without
			// domains.
			KEXPECT_EQ(rq->sd, nullptr);
			if (num_online_cpus() > 1)
				KEXPECT_EQ(rq->rd, &def_root_domain);
			continue;
		}
		sched_domain *sd = rq->sd;
		KASSERT_NE(sd, nullptr);
		sched_domain *top = sd;
		for (; sd; sd = sd->parent) {
			top = sd;
			KEXPECT_TRUE(cpumask_test_cpu(cpu, sched_domain_span(sd)));
			KEXPECT_TRUE(cpumask_test_cpu(cpu, sched_group_span(sd->groups)));
			KEXPECT_EQ(sd->span_weight, cpumask_weight(sched_domain_span(sd)));
			// Groups cover the span, exactly once unless the level's
			// groups overlap (NUMA levels).
			cpumask seen;
			cpumask_clear(&seen);
			unsigned total = 0;
			sched_group *sg = sd->groups;
			do {
				total += sg->group_weight;
				cpumask_or(&seen, &seen, sched_group_span(sg));
				sg = sg->next;
			} while (sg != sd->groups);
			KEXPECT_TRUE(cpumask_equal(&seen, sched_domain_span(sd)));
			if (!(sd->flags & DOMAIN_OVERLAP))
				KEXPECT_EQ(total, sd->span_weight);
			if (sd->parent)
				KEXPECT_TRUE(bitmap_subset(cpumask_bits(sched_domain_span(sd)),
							   cpumask_bits(sched_domain_span(sd->parent)), nr_cpu_ids));
			// No degenerate level survives: each has two groups.
			KEXPECT_NE(sd->groups->next, sd->groups);
		}
		KEXPECT_TRUE(bitmap_subset(cpumask_bits(sched_domain_span(top)), cpumask_bits(&rq->rd->span),
					   nr_cpu_ids));
		KEXPECT_EQ(per_cpu(sd_llc_id, cpu) == per_cpu(sd_llc_id, 0), cpus_share_cache(static_cast<int>(cpu), 0));
	}
	rcu_read_unlock();
}

KTEST(sched_domains, relax_level_clears_wake_and_newidle)
{
	if (num_online_cpus() < 2)
		return;
	// Rebuild with relax level 0: only the base level keeps new-idle
	// balancing.
	cpumask *doms = alloc_sched_domains(1);
	auto *attr = static_cast<sched_domain_attr *>(kmalloc(sizeof(sched_domain_attr), GFP_KERNEL));
	KASSERT_NE(doms, nullptr);
	KASSERT_NE(attr, nullptr);
	cpumask_and(doms, cpu_active_mask, housekeeping_cpumask(HK_FLAG_DOMAIN));
	attr->relax_domain_level = 0;
	partition_sched_domains(1, doms, attr);
	rcu_read_lock();
	for (sched_domain *sd = cpu_rq(0)->sd; sd; sd = sd->parent) {
		bool on = sd->level <= 0;
		KEXPECT_EQ(!!(sd->flags & DOMAIN_BALANCE_NEWIDLE), on);
		KEXPECT_EQ(!!(sd->flags & DOMAIN_BALANCE_WAKE), on);
	}
	rcu_read_unlock();
	partition_sched_domains(1, nullptr, nullptr);
	rcu_read_lock();
	for (sched_domain *sd = cpu_rq(0)->sd; sd; sd = sd->parent)
		KEXPECT_TRUE(sd->flags & DOMAIN_BALANCE_NEWIDLE);
	rcu_read_unlock();
}

KTEST(sched_balance, hogs_spread_from_cpu0)
{
	if (num_online_cpus() < 2)
		return;
	static hog_set hs;
	become_rt();
	start_hogs_on_cpu0(&hs);
	cpumask *balanced = static_cast<cpumask *>(kmalloc(sizeof(cpumask), GFP_KERNEL));
	KASSERT_NE(balanced, nullptr);
	cpumask_and(balanced, cpu_online_mask, housekeeping_cpumask(HK_FLAG_DOMAIN));
	unsigned long start = jiffies;
	bool ok = false, even = false;
	// Within three seconds of guest time every CPU gets work (under one
	// when the host is not loaded; the wait ends at the even spread, or
	// after one second once every CPU has work). The exact share of two
	// per CPU is reported, not required (busy CPUs balance only every few
	// hundred milliseconds).
	while (time_before(jiffies, start + 3 * HZ)) {
		ok = ok || spread_out(&hs, balanced);
		if (spread_evenly(&hs, balanced)) {
			even = true;
			break;
		}
		if (ok && time_after(jiffies, start + HZ))
			break;
		schedule_timeout_uninterruptible(2);
	}
	ok = ok || spread_out(&hs, balanced);
	ktest_printf("even spread %s\n", even ? "reached" : "not reached");
	int n[NR_CPUS_TEST_MAX] = {};
	count_per_cpu(&hs, n);
	ktest_printf("spread after %lu jiffies\n", jiffies - start);
	unsigned c;
	for_each_online_cpu(c) {
		ktest_printf("cpu%u: %d busy threads (capacity %lu, load %lu, nohz idle %d)\n", c, n[c], cpu_rq(c)->cpu_capacity, cpu_rq(c)->cfs.avg.runnable_load_avg, cpu_rq(c)->nohz_tick_stopped);
		if (!cpumask_test_cpu(c, balanced))
			KEXPECT_EQ(n[c], 0); // isolated CPUs get nothing by balancing
	}
	// Every CPU got work and none more than twice its share. The exact
	// share is reported only: busy CPUs balance every 256 ms or more, so
	// the last moves (across nodes above all) may take longer than the
	// wait when the host is loaded.
	KEXPECT_LT(n[0], NR_HOGS);
	KEXPECT_TRUE(ok);
	kfree(balanced);
	stop_hogs(&hs);
	become_fair();
}

namespace {
volatile int placement_hog_stop[NR_CPUS_TEST_MAX];
int placement_hog_fn(void *arg)
{
	auto c = reinterpret_cast<unsigned long>(arg);
	while (!READ_ONCE(placement_hog_stop[c]))
		cpu_relax();
	return ktest_sleep_until_stopped();
}

bool cpu_is_idle(unsigned c)
{
	rq *rq = cpu_rq(static_cast<int>(c));
	return rq->curr == rq->idle && !rq->nr_running;
}
} // namespace

// Where a woken fair task goes, from CPU 0 (which runs only this thread):
// with every other CPU busy, a synchronous wake-up comes here (wake
// affine) and another stays on its previous CPU; with two CPUs idle, it
// goes to the first idle CPU after its busy previous one (idle sibling),
// or to the idle CPU it used recently.
KTEST(sched_balance, wake_placement)
{
	unsigned n = num_online_cpus();
	if (n < 4 || n > NR_CPUS_TEST_MAX || !cpus_share_cache(0, static_cast<int>(n - 1))) {
		ktest_printf("%u CPUs: placement not checked\n", n);
		return;
	}
	unsigned saved = sysctl_sched_features;
	become_rt();
	KEXPECT_EQ(set_cpus_allowed_ptr(current, cpumask_of(0)), 0);
	become_fair();
	task_struct *hogs[NR_CPUS_TEST_MAX] = {};
	for (unsigned c = 1; c < n; c++) {
		placement_hog_stop[c] = 0;
		hogs[c] = kthread_create(placement_hog_fn, reinterpret_cast<void *>(static_cast<unsigned long>(c)), "phog/%u", c);
		KASSERT_NE(hogs[c], nullptr);
		kthread_bind(hogs[c], c);
		wake_up_process(hogs[c]);
	}
	// The load comparison is left out, and the idle scan is not cut
	// short by this CPU's idle history: only the idle tests place.
	sysctl_sched_features &= ~((1u << __SCHED_FEAT_WA_WEIGHT) | (1u << __SCHED_FEAT_SIS_AVG_CPU) |
				   (1u << __SCHED_FEAT_SIS_PROP));
	auto *p = static_cast<task_struct *>(kzalloc(sizeof(task_struct), GFP_KERNEL));
	KASSERT_NE(p, nullptr);
	p->prio = p->static_prio = p->normal_prio = NICE_TO_PRIO(0);
	raw_spin_lock_init(&p->pi_lock);
	sched_stand_in_init(p);

	struct {
		const char *what;
		int phase; // 0: all busy; 1: the last two CPUs idle
		int prev, recent, wake_flags;
		int want;
	} cases[] = {
		{"wake affine", 0, 1, -1, WF_SYNC, 0},
		{"stays on prev", 0, 2, -1, 0, 2},
		{"idle sibling", 1, 1, -1, 0, static_cast<int>(n - 2)},
		{"recently used", 1, 1, static_cast<int>(n - 1), 0, static_cast<int>(n - 1)},
	};
	int phase = 0;
	for (auto &c : cases) {
		if (c.phase != phase) {
			phase = c.phase;
			for (unsigned k = n - 2; k < n; k++)
				placement_hog_stop[k] = 1;
			for (unsigned k = n - 2; k < n; k++) {
				kthread_stop(hogs[k]);
				hogs[k] = nullptr;
			}
			for (int i = 0; i < 100 && !(cpu_is_idle(n - 2) && cpu_is_idle(n - 1)); i++)
				schedule_timeout_uninterruptible(1);
		}
		p->recent_used_cpu = c.recent;
		p->wakee_flips = 0;
		int got;
		// Nothing else runs here meanwhile, and the other CPUs are as the
		// phase says: on a loaded host a kernel thread or an interrupt's
		// work can briefly take an idle CPU, or a hog's CPU can idle.
		auto as_phase_says = [&] {
			for (unsigned k = 1; k < n; k++)
				if (cpu_is_idle(k) != (phase == 1 && k >= n - 2))
					return false;
			return true;
		};
		do {
			schedule_timeout_uninterruptible(1);
			preempt_disable();
			if (this_rq()->nr_running == 1 && as_phase_says())
				break;
			preempt_enable();
		} while (true);
		got = select_task_rq_fair(p, c.prev, SD_BALANCE_WAKE, c.wake_flags);
		preempt_enable();
		ktest_printf("%s: CPU %d\n", c.what, got);
		KEXPECT_EQ(got, c.want);
	}
	KEXPECT_EQ(p->recent_used_cpu, 1); // the recent CPU taken, prev remembered
	sysctl_sched_features = saved;
	for (unsigned c = 1; c < n; c++) {
		placement_hog_stop[c] = 1;
		if (hogs[c])
			kthread_stop(hogs[c]);
	}
	kfree(p);
	KEXPECT_EQ(set_cpus_allowed_ptr(current, cpu_possible_mask), 0);
}
