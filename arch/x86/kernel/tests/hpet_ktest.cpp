// The HPET of QEMU's pc and q35 machines: found, counting at its declared
// 10 ns period, registered as clocksource and as the legacy clock-event
// device that the broadcast layer keeps once the local APIC timers tick.
#include <asm/hpet.h>
#include <korva/clockchips.h>
#include <korva/clocksource.h>
#include <korva/irqflags.h>
#include <asm/processor.h>
#include <korva/ktest.h>
#include <korva/string.h>
#include <korva/tick_broadcast.h>
#include <korva/timekeeping.h>

KTEST(hpet, block_found_and_enabled)
{
	KASSERT_TRUE(is_hpet_enabled());
	KEXPECT_EQ(hpet_readl(HPET_PERIOD), 10000000u);
	KEXPECT_EQ(hpet_freq, 100000000ull);
	KEXPECT_TRUE((hpet_readl(HPET_CFG) & (HPET_CFG_ENABLE | HPET_CFG_LEGACY)) ==
		     (HPET_CFG_ENABLE | HPET_CFG_LEGACY));
	KEXPECT_STREQ(global_clock_event->name, "hpet");
	char buf[256];
	available_clocksource_show(buf);
	KTEST_INFO("available: %s", buf);
	KEXPECT_TRUE(strstr(buf, "hpet") != nullptr);
}

KTEST(hpet, counter_runs_at_its_period)
{
	KASSERT_TRUE(is_hpet_enabled());
	// 20 ms of the monotonic clock against the counter: 10 ns a tick.
	// Each counter read is bracketed by two clock reads, since the host may
	// stop the virtual CPU between any two of them.
	unsigned long flags;
	local_irq_save(flags);
	u64 t0a = static_cast<u64>(ktime_get());
	u32 c0 = hpet_readl(HPET_COUNTER);
	u64 t0b = static_cast<u64>(ktime_get());
	while (static_cast<u64>(ktime_get()) - t0b < 20000000)
		cpu_relax();
	u64 t1a = static_cast<u64>(ktime_get());
	u32 c1 = hpet_readl(HPET_COUNTER);
	u64 t1b = static_cast<u64>(ktime_get());
	local_irq_restore(flags);
	u64 shortest = t1a - t0b, longest = t1b - t0a;
	u64 counted_ns = static_cast<u64>(c1 - c0) * 10;
	char cur[32];
	current_clocksource_show(cur);
	KTEST_INFO("%llu to %llu ns of monotonic time, %llu ns counted, clocksource %s",
		   static_cast<unsigned long long>(shortest), static_cast<unsigned long long>(longest),
		   static_cast<unsigned long long>(counted_ns), cur);
	KEXPECT_GT(counted_ns, shortest - shortest / 20);
	KEXPECT_LT(counted_ns, longest + longest / 20);
}

KTEST(hpet, legacy_channel_serves_broadcast)
{
	KASSERT_TRUE(is_hpet_enabled());
	clock_event_device *bc = tick_get_broadcast_device()->evtdev;
	KASSERT_TRUE(bc != nullptr);
	KEXPECT_STREQ(bc->name, "hpet");
	// Channel 0 runs in 32-bit mode with interrupts only while some CPU
	// is served by broadcast.
	u32 cfg = hpet_readl(HPET_Tn_CFG(0));
	KTEST_INFO("channel 0 cfg %#x, state %d\n", cfg, clockevent_get_state(bc));
	if (cpumask_empty(tick_get_broadcast_mask()) && !tick_broadcast_oneshot_active())
		KEXPECT_TRUE(clockevent_state_shutdown(bc));
}
