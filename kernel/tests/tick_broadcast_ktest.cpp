// Every CPU keeps a tick: with "noapictimer" the local APIC timers are
// placeholders and the HPET's broadcast tick reaches each CPU through an
// inter-processor interrupt; jiffies advance and sleeps end on every CPU.
#include <asm/hardirq.h>
#include <korva/clockchips.h>
#include <korva/jiffies.h>
#include <korva/ktest.h>
#include <korva/percpu.h>
#include <korva/smp.h>
#include <korva/tick_broadcast.h>
#include <korva/timer.h>
#include <korva/workqueue.h>

namespace {
struct sleeper {
	work_struct work;
	int cpu;
	unsigned long slept;
};
void sleep_on_cpu(work_struct *w)
{
	sleeper *s = container_of(w, sleeper, work);
	unsigned long j0 = jiffies;
	s->cpu = smp_processor_id();
	msleep(20);
	s->slept = jiffies - j0;
}
} // namespace

KTEST(tick_broadcast, every_cpu_ticks_and_sleeps)
{
	static sleeper sl[8];
	static unsigned int irqs0[8];
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (cpu >= 8)
			break;
		clock_event_device *dev = tick_get_device(static_cast<int>(cpu))->evtdev;
		KASSERT_TRUE(dev != nullptr);
		bool dummy = (dev->features & CLOCK_EVT_CAP_DUMMY) != 0;
		KTEST_INFO("cpu %u: tick device %s%s\n", cpu, dev->name, dummy ? " (placeholder)" : "");
		// A placeholder's CPU is served by the broadcast device.
		if (dummy) {
			KEXPECT_TRUE(cpumask_test_cpu(cpu, tick_get_broadcast_mask()));
			KEXPECT_TRUE(tick_get_broadcast_device()->evtdev != nullptr);
		}
		irqs0[cpu] = READ_ONCE(per_cpu(irq_stat, cpu).apic_timer_irqs);
	}
	unsigned long j0 = jiffies;
	for_each_online_cpu(cpu) {
		if (cpu >= 8)
			break;
		sl[cpu] = {};
		sl[cpu].cpu = -1;
		INIT_WORK(&sl[cpu].work, sleep_on_cpu);
		schedule_work_on(static_cast<int>(cpu), &sl[cpu].work);
	}
	for_each_online_cpu(cpu) {
		if (cpu >= 8)
			break;
		flush_work(&sl[cpu].work);
		KTEST_INFO("cpu %u: slept %lu jiffies, %u local timer interrupts\n", cpu, sl[cpu].slept,
			   READ_ONCE(per_cpu(irq_stat, cpu).apic_timer_irqs) - irqs0[cpu]);
		KEXPECT_EQ(sl[cpu].cpu, static_cast<int>(cpu));
		KEXPECT_GE(sl[cpu].slept, 5ul);
	}
	msleep(40);
	KEXPECT_GE(jiffies - j0, 10ul);
	// Each CPU other than the one taking the broadcast interrupt counts
	// its ticks as local timer interrupts (real or forwarded).
	for_each_online_cpu(cpu) {
		if (cpu >= 8)
			break;
		if (cpu == 0)
			continue;
		KEXPECT_GT(READ_ONCE(per_cpu(irq_stat, cpu).apic_timer_irqs) - irqs0[cpu], 0u);
	}
}
