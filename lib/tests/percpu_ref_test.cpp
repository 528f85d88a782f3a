// Per-CPU reference counts: starting states, the kill with its confirmation
// and single release, switches both ways, reinit, and the misuse warnings.
#include <korva/ktest.h>
#include <korva/percpu-refcount.h>
#include <korva/cpumask.h>
#include <korva/rcupdate.h>

#include "log_capture.h"

namespace {
int releases, confirms;
void release(percpu_ref *) { releases++; }
void confirm(percpu_ref *) { confirms++; }
constexpr long BIAS = static_cast<long>(1ul << 63);

void reset()
{
	releases = 0;
	confirms = 0;
}

// Lets a switch queued behind a grace period finish.
void settle() { rcu_barrier_sched(); }

log_capture cap;
} // namespace

KTEST(percpu_ref, starting_states)
{
	static const struct {
		unsigned flags;
		unsigned long bits;
		long count;
	} cases[] = {
		{0, 0, BIAS + 1},
		{PERCPU_REF_INIT_ATOMIC, __PERCPU_REF_ATOMIC, 1},
		{PERCPU_REF_INIT_DEAD, __PERCPU_REF_ATOMIC_DEAD, 0},
		{PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD, __PERCPU_REF_ATOMIC_DEAD, 0},
	};
	for (const auto &t : cases) {
		percpu_ref ref;
		KASSERT_EQ(percpu_ref_init(&ref, release, t.flags, GFP_KERNEL), 0);
		KEXPECT_EQ(ref.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD, t.bits);
		KEXPECT_EQ(atomic_long_read(&ref.count), t.count);
		KEXPECT_EQ(ref.force_atomic, (t.flags & PERCPU_REF_INIT_ATOMIC) != 0);
		KEXPECT_EQ(percpu_ref_is_zero(&ref), t.count == 0);
		percpu_ref_exit(&ref);
		KEXPECT_EQ(ref.percpu_count_ptr, 3ul);
	}
}

KTEST(percpu_ref, kill_confirms_then_releases_once)
{
	reset();
	percpu_ref ref;
	KASSERT_EQ(percpu_ref_init(&ref, release, 0, GFP_KERNEL), 0);
	for (int i = 0; i < 5; i++)
		percpu_ref_get(&ref);
	KEXPECT_TRUE(percpu_ref_tryget_live(&ref));
	for (int i = 0; i < 6; i++)
		percpu_ref_put(&ref);
	percpu_ref_get(&ref); // held across the kill
	percpu_ref_kill_and_confirm(&ref, confirm);
	settle();
	KEXPECT_EQ(confirms, 1);
	KEXPECT_TRUE(percpu_ref_is_dying(&ref));
	KEXPECT_FALSE(percpu_ref_tryget_live(&ref));
	KEXPECT_EQ(atomic_long_read(&ref.count), 1);
	KEXPECT_EQ(releases, 0);
	KEXPECT_TRUE(percpu_ref_tryget(&ref)); // still referenced
	percpu_ref_put(&ref);
	percpu_ref_put(&ref);
	KEXPECT_EQ(releases, 1);
	KEXPECT_TRUE(percpu_ref_is_zero(&ref));
	KEXPECT_FALSE(percpu_ref_tryget(&ref));

	// Back to life, then killed again.
	percpu_ref_reinit(&ref);
	settle();
	KEXPECT_FALSE(percpu_ref_is_dying(&ref));
	KEXPECT_EQ(ref.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD, 0ul);
	KEXPECT_EQ(atomic_long_read(&ref.count), BIAS + 1);
	percpu_ref_kill(&ref);
	settle();
	KEXPECT_EQ(releases, 2);
	percpu_ref_exit(&ref);
}

KTEST(percpu_ref, atomic_ref_kill_needs_no_grace_period)
{
	reset();
	percpu_ref ref;
	KASSERT_EQ(percpu_ref_init(&ref, release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL), 0);
	percpu_ref_kill_and_confirm(&ref, confirm);
	KEXPECT_EQ(confirms, 1);
	KEXPECT_EQ(releases, 1);
	percpu_ref_exit(&ref);
}

KTEST(percpu_ref, switches_both_ways)
{
	reset();
	percpu_ref ref;
	KASSERT_EQ(percpu_ref_init(&ref, release, 0, GFP_KERNEL), 0);
	percpu_ref_get(&ref);
	percpu_ref_switch_to_atomic_sync(&ref);
	KEXPECT_EQ(ref.confirm_switch, nullptr);
	KEXPECT_EQ(atomic_long_read(&ref.count), 2);
	KEXPECT_TRUE(ref.force_atomic);
	// Already atomic: the confirmation runs at once.
	percpu_ref_switch_to_atomic(&ref, confirm);
	KEXPECT_EQ(confirms, 1);
	percpu_ref_switch_to_percpu(&ref);
	KEXPECT_EQ(ref.percpu_count_ptr & __PERCPU_REF_ATOMIC, 0ul);
	KEXPECT_EQ(atomic_long_read(&ref.count), BIAS + 2);
	percpu_ref_put(&ref);
	percpu_ref_kill(&ref);
	settle();
	KEXPECT_EQ(releases, 1);
	// A dead ref stays atomic.
	percpu_ref_switch_to_percpu(&ref);
	KEXPECT_EQ(ref.percpu_count_ptr & __PERCPU_REF_ATOMIC, __PERCPU_REF_ATOMIC);
	percpu_ref_exit(&ref);
}

KTEST(percpu_ref, misuse_is_reported)
{
	reset();
	percpu_ref ref;
	KASSERT_EQ(percpu_ref_init(&ref, release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL), 0);
	percpu_ref_get(&ref);
	percpu_ref_kill(&ref);
	cap.start();
	percpu_ref_kill(&ref); // drops the owner's reference too
	cap.stop();
	KEXPECT_TRUE(cap.has("percpu_ref_kill_and_confirm called more than once on "));
	KEXPECT_EQ(releases, 1);
	percpu_ref_exit(&ref);
}

#ifdef KORVA_HOST
void pcpu_reset_for_test(void);
extern "C" void korva_host_free(void *p);
extern "C" char __start_korva_percpu[];
namespace {
// Back to the one image copy the other cases use.
void drop_cpu_copies(unsigned int n)
{
	host_set_this_cpu(0);
	for (unsigned int i = 0; i < n; i++) {
		korva_host_free(__start_korva_percpu + __per_cpu_offset[i]);
		__per_cpu_offset[i] = 0;
	}
	host_set_this_cpu(0);
	pcpu_reset_for_test();
}
} // namespace

// Gets on one CPU and the matching puts on another: the slots sum to zero
// only together.
KTEST(percpu_ref, gets_and_puts_on_different_cpus)
{
	reset();
	host_percpu_setup(2);
	pcpu_reset_for_test(); // its units follow the new copies
	set_cpu_possible(1, true);
	const unsigned int saved_nr = nr_cpu_ids;
	nr_cpu_ids = 2;
	percpu_ref ref;
	KASSERT_EQ(percpu_ref_init(&ref, release, 0, GFP_KERNEL), 0);
	for (int i = 0; i < 5; i++)
		percpu_ref_get(&ref);
	host_set_this_cpu(1);
	for (int i = 0; i < 5; i++)
		percpu_ref_put(&ref);
	host_set_this_cpu(0);
	percpu_ref_kill_and_confirm(&ref, confirm);
	KEXPECT_EQ(confirms, 1);
	KEXPECT_EQ(releases, 1);
	KEXPECT_EQ(atomic_long_read(&ref.count), 0);
	percpu_ref_exit(&ref);
	set_cpu_possible(1, false);
	nr_cpu_ids = saved_nr;
	drop_cpu_copies(2);
}
#endif
