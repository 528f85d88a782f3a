// Soft lock-up detector: a per-CPU timer queues a tiny job on the CPU's
// stopper thread; when the job has not run for twice the threshold, the
// CPU has not scheduled for that long and is reported.
#include <korva/nmi.h>
#include <korva/percpu.h>
#include <korva/smp.h>

static constexpr unsigned long SOFTLOCKUP_RESET = ~0ul;
static DEFINE_PER_CPU(unsigned long, watchdog_touch_ts);
static DEFINE_PER_CPU(bool, softlockup_touch_sync);

void touch_softlockup_watchdog_sched(void) { raw_cpu_write(watchdog_touch_ts, SOFTLOCKUP_RESET); }
void touch_softlockup_watchdog(void) { touch_softlockup_watchdog_sched(); }

void touch_softlockup_watchdog_sync(void)
{
	__this_cpu_write(softlockup_touch_sync, true);
	__this_cpu_write(watchdog_touch_ts, SOFTLOCKUP_RESET);
}

void touch_all_softlockup_watchdogs(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) per_cpu(watchdog_touch_ts, cpu) = SOFTLOCKUP_RESET;
}
