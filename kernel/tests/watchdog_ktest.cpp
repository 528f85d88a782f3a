// The soft lock-up detector: a CPU that spins with preemption off for
// longer than twice the threshold is reported once. Runs only with a small
// "watchdog_thresh=" (its own boot, tests/system); skipped otherwise.
#include <asm/processor.h>
#include <korva/jiffies.h>
#include <korva/ktest.h>
#include <korva/nmi.h>
#include <korva/panic.h>
#include <korva/preempt.h>
#include <korva/sched_clock.h>

KTEST(watchdog, spinning_cpu_is_reported)
{
	if (watchdog_thresh == 0 || watchdog_thresh > 2)
		KTEST_SKIP("needs watchdog_thresh=1 or 2");
	bool tainted_before = test_taint(TAINT_SOFTLOCKUP);
	// Twice the threshold in 2^30 ns units, plus two timer periods.
	u64 spin_ns = (2ull * static_cast<u64>(watchdog_thresh) + 2) << 30;
	preempt_disable();
	u64 start = local_clock();
	while (local_clock() - start < spin_ns)
		cpu_relax();
	preempt_enable();
	KEXPECT_FALSE(tainted_before);
	KEXPECT_TRUE(test_taint(TAINT_SOFTLOCKUP));
}
