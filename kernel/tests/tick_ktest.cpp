// The tick on the running system: the local APIC timer is each CPU's tick
// device, the CPUs switch to high resolution, and an idle CPU stops its
// tick (fewer timer interrupts than ticks while it sleeps).
#include <asm/hardirq.h>
#include <korva/clockchips.h>
#include <korva/hrtimer.h>
#include <korva/jiffies.h>
#include <korva/ktest.h>
#include <korva/smp.h>
#include <korva/string.h>
#include <korva/tick_sched.h>
#include <korva/timer.h>

extern int cpu_idle_force_poll;

KTEST(tick, lapic_is_the_tick_device_and_high_resolution_is_on)
{
	// The switch waits for a clocksource the watchdog has verified.
	for (int i = 0; i < 300 && !hrtimer_hres_active(); i++)
		msleep(10);
	int cpu = smp_processor_id();
	clock_event_device *dev = tick_get_device(cpu)->evtdev;
	KASSERT_TRUE(dev != nullptr);
	KTEST_INFO("cpu %d tick device %s, mode %d, nohz %d, resolution %u\n", cpu, dev->name,
		   tick_get_device(cpu)->mode, tick_get_tick_sched(cpu)->nohz_mode, hrtimer_resolution);
	KEXPECT_EQ(strncmp(dev->name, "lapic", 5), 0);
	KEXPECT_TRUE(hrtimer_hres_active());
	KEXPECT_EQ(hrtimer_resolution, 1u);
	KEXPECT_EQ(tick_get_device(cpu)->mode, TICKDEV_MODE_ONESHOT);
	KEXPECT_EQ(tick_get_tick_sched(cpu)->nohz_mode, NOHZ_MODE_HIGHRES);
	KEXPECT_TRUE(hrtimer_active(&tick_get_tick_sched(cpu)->sched_timer));
	KEXPECT_NE(get_cpu_idle_time_us(cpu, nullptr), ~0ULL);
}

KTEST(tick, idle_cpu_stops_its_tick)
{
	if (cpumask_weight(cpu_online_mask) < 2) {
		KTEST_INFO("one CPU: nothing idles while the test runs\n");
		return;
	}
	int saved = cpu_idle_force_poll;
	cpu_idle_force_poll = 0;
	for (int i = 0; i < 300 && !hrtimer_hres_active(); i++)
		msleep(10);
	unsigned int other = cpumask_first(cpu_online_mask);
	if (other == static_cast<unsigned int>(smp_processor_id()))
		other = cpumask_next(other, cpu_online_mask);
	unsigned int irqs0 = READ_ONCE(per_cpu(irq_stat, other).apic_timer_irqs);
	unsigned long j0 = jiffies;
	msleep(200);
	unsigned int irqs = READ_ONCE(per_cpu(irq_stat, other).apic_timer_irqs) - irqs0;
	unsigned long ticks = jiffies - j0;
	tick_sched *ts = tick_get_tick_sched(static_cast<int>(other));
	KTEST_INFO("cpu %u: %u timer interrupts over %lu ticks, %lu idle sleeps, stopped %d\n", other, irqs, ticks,
		   ts->idle_sleeps, ts->tick_stopped);
	KEXPECT_LT(irqs, ticks / 2);
	KEXPECT_GT(ts->idle_sleeps, 0ul);
	cpu_idle_force_poll = saved;
}
