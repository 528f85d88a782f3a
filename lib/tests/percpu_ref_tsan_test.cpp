// Per-CPU reference counts with host threads as CPUs: gets and puts race
// with switches to atomic mode and back, and finally with the kill; every
// preemptible moment may hand the CPU to another thread. The release runs
// exactly once, after the last put.
#include <korva/ktest.h>
#include <korva/irqflags.h>
#include <korva/cpumask.h>
#include <korva/kernel.h>
#include <korva/percpu-refcount.h>

extern "C" void korva_host_yield(void);

namespace {
constexpr unsigned NCPU = 4;
struct world {
	percpu_ref ref;
	int releases;
	bool released_early;
	int phase; // 0 running, 1 killing
	int live_users;
};

void release(percpu_ref *ref)
{
	auto *w = container_of(ref, world, ref);
	__atomic_fetch_add(&w->releases, 1, __ATOMIC_SEQ_CST);
	if (__atomic_load_n(&w->live_users, __ATOMIC_SEQ_CST))
		w->released_early = true;
}

void yield_now(void) { korva_host_yield(); }

void worker(unsigned int cpu, void *p)
{
	auto *w = static_cast<world *>(p);
	host_preempt_point = yield_now;
	for (int i = 0; i < 20000; i++) {
		if (cpu == 0 && i % 2000 == 1000) {
			percpu_ref_switch_to_atomic_sync(&w->ref);
			percpu_ref_switch_to_percpu(&w->ref);
			continue;
		}
		if (cpu == 0 && i == 15500) {
			percpu_ref_kill(&w->ref);
			continue;
		}
		if (!percpu_ref_tryget(&w->ref))
			continue;
		__atomic_fetch_add(&w->live_users, 1, __ATOMIC_SEQ_CST);
		if (i % 3 == 0)
			percpu_ref_get_many(&w->ref, 3);
		if (i % 3 == 0)
			percpu_ref_put_many(&w->ref, 3);
		__atomic_fetch_sub(&w->live_users, 1, __ATOMIC_SEQ_CST);
		percpu_ref_put(&w->ref);
	}
	host_preempt_point = nullptr;
}
} // namespace

KTEST(percpu_ref_tsan, release_once_after_racing_switches_and_kill)
{
	static world w;
	host_percpu_setup(NCPU);
	for (unsigned cpu = 1; cpu < NCPU; cpu++)
		set_cpu_possible(cpu, true);
	nr_cpu_ids = NCPU;
	KASSERT_EQ(percpu_ref_init(&w.ref, release, 0, GFP_KERNEL), 0);
	host_run_cpus(NCPU, worker, &w);
	KEXPECT_EQ(w.releases, 1);
	KEXPECT_FALSE(w.released_early);
	KEXPECT_TRUE(percpu_ref_is_zero(&w.ref));
	percpu_ref_exit(&w.ref);
	for (unsigned cpu = 1; cpu < NCPU; cpu++)
		set_cpu_possible(cpu, false);
}
