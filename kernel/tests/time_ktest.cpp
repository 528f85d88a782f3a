// The running clocks: the tick advances jiffies and the monotonic clock
// together, timers run neither early nor after a successful cancel, and the
// clock frequencies match the emulated hardware.
#include <asm/processor.h>
#include <korva/acpi_pmtmr.h>
#include <korva/clockchips.h>
#include <korva/clocksource.h>
#include <korva/irqflags.h>
#include <korva/jiffies.h>
#include <korva/ktest.h>
#include <korva/seqlock.h>
#include <korva/smp.h>
#include <korva/string.h>
#include <korva/timekeeping.h>
#include <korva/timer.h>
#include <korva/tsc.h>

// Waits with interrupts on until jiffies has moved by n (bounded by the TSC
// so a dead tick fails instead of hanging).
static bool wait_ticks(unsigned long n)
{
	unsigned long flags;
	local_irq_save(flags);
	local_irq_enable();
	unsigned long start = READ_ONCE(jiffies);
	u64 t0 = rdtsc();
	while (READ_ONCE(jiffies) - start < n && rdtsc() - t0 < 20000000000ULL)
		cpu_relax();
	if (irqs_disabled_flags(flags))
		local_irq_disable();
	return READ_ONCE(jiffies) - start >= n;
}

namespace {
// The jiffies count and the monotonic time its last tick stands for, read
// together.
void jiffies_snapshot(unsigned long *j, ktime_t *updated)
{
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&jiffies_seq);
		*j = jiffies;
		*updated = tick_next_period - static_cast<ktime_t>(TICK_NSEC);
	} while (read_seqcount_retry(&jiffies_seq, seq));
}
} // namespace

KTEST(timekeeping, tick_moves_jiffies_and_monotonic_clock)
{
	ktime_t t0 = ktime_get();
	unsigned long j0;
	ktime_t u0;
	jiffies_snapshot(&j0, &u0);
	KASSERT_TRUE(wait_ticks(25));
	unsigned long j1;
	ktime_t u1;
	jiffies_snapshot(&j1, &u1);
	ktime_t t1 = ktime_get();
	unsigned long dj = j1 - j0;
	s64 dt = t1 - t0;
	tick_device *td = tick_get_device(smp_processor_id());
	KTEST_INFO("%lu ticks, %lld ns on %s, tick device %s mode %d\n", dj, static_cast<long long>(dt),
		   clocksource_current()->name, td->evtdev ? td->evtdev->name : "none", td->mode);
	// Every jiffy stands for one tick period of monotonic time.
	KEXPECT_EQ(u1 - u0, static_cast<s64>(dj) * static_cast<s64>(TICK_NSEC));
	if (td->mode == TICKDEV_MODE_ONESHOT) {
		// Jiffies follow the clock, read at each tick: a late tick (an
		// emulator's vCPU held back by its host) moves them on by several
		// at once, never past the clock.
		KEXPECT_LE(u1, t1);
	} else {
		// One jiffy per interrupt of a device with its own period; an
		// emulator skips the periods it missed, so the clock never falls
		// behind them.
		KEXPECT_GE(dt, static_cast<s64>(dj - 2) * static_cast<s64>(TICK_NSEC));
	}
	timespec64 a, b;
	ktime_get_real_ts64(&a);
	ktime_get_real_ts64(&b);
	KEXPECT_GE(timespec64_compare(&b, &a), 0);
	KEXPECT_GE(static_cast<s64>(ktime_get_mono_fast_ns()), t1);
}

KTEST(clocksource, running_clocksource_and_frequencies)
{
	const clocksource *cs = clocksource_current();
	KASSERT_TRUE(cs != nullptr);
	KTEST_INFO("current %s, tsc %u kHz\n", cs->name, tsc_khz);
	KEXPECT_GE(cs->rating, 2);
	// The PM timer counts 3,579,545 Hz: measure 40 ms of it against the
	// running clocksource (interrupt delivery under emulation is too
	// irregular for the tick to serve as the yardstick). Each PM read is
	// bracketed by clock reads, so a host stall beside one widens the
	// bounds instead of failing the check.
	if (acpi_pm_present() && strcmp(cs->name, "acpi_pm") && (cs->flags & CS_CONTINUOUS)) {
		ktime_t before0 = ktime_get();
		u32 p0 = acpi_pm_read_early();
		ktime_t after0 = ktime_get();
		while (ktime_get() - after0 < 40 * NSEC_PER_MSEC)
			cpu_relax();
		ktime_t before1 = ktime_get();
		u32 p1 = acpi_pm_read_early();
		ktime_t after1 = ktime_get();
		u64 d = (p1 - p0) & ACPI_PM_MASK;
		u64 shortest = static_cast<u64>(before1 - after0), longest = static_cast<u64>(after1 - before0);
		KTEST_INFO("pm timer %lu ticks in %lu-%lu ns of %s\n", d, shortest, longest, cs->name);
		KEXPECT_GE(d * NSEC_PER_SEC, shortest * 3579545 / 4 * 3);
		KEXPECT_LE(d * NSEC_PER_SEC, longest * 3579545 / 4 * 5);
	}
}

static unsigned long fired_at;
static int fired;
static void record_fire(timer_list *) { fired_at = jiffies, fired++; }

KTEST(timer_wheel, runs_late_never_early_and_never_after_cancel)
{
	static const unsigned long deltas[] = {1, 3, 10};
	for (unsigned long delta : deltas) {
		timer_list t;
		timer_setup(&t, record_fire, 0);
		fired = 0;
		unsigned long expires = jiffies + delta;
		mod_timer(&t, expires);
		// How late depends on the host: a stalled emulator thread sees
		// several ticks at once. Early or twice is wrong on any host.
		wait_ticks(delta + 4);
		for (unsigned long i = 0; i < HZ && !READ_ONCE(fired); i++)
			wait_ticks(1);
		KTEST_INFO("delta %lu fired %d at +%ld\n", delta, fired, static_cast<long>(fired_at - expires));
		KEXPECT_EQ(fired, 1);
		KEXPECT_FALSE(time_before(fired_at, expires));
		del_timer_sync(&t);
	}
	timer_list t;
	timer_setup(&t, record_fire, 0);
	fired = 0;
	mod_timer(&t, jiffies + 3);
	KEXPECT_EQ(del_timer(&t), 1);
	wait_ticks(6);
	KEXPECT_EQ(fired, 0);
}
