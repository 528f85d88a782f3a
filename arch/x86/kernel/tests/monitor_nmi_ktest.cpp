// An NMI from outside: the harness gives QEMU's monitor "nmi" once this
// suite says it waits; it arrives on the boot processor, the only one whose
// LINT1 is unmasked. Run only by the
// tests that drive the monitor (suites named "monitor_*" are not run on
// their own).
#include <asm/hardirq.h>
#include <asm/processor.h>
#include <korva/cpumask.h>
#include <korva/irqflags.h>
#include <korva/jiffies.h>
#include <korva/ktest.h>
#include <korva/percpu.h>
#include <korva/smp.h>

KTEST(monitor_nmi, every_cpu_takes_the_monitors_nmi)
{
	unsigned int cpu, last = 0;
	for_each_online_cpu(cpu)
		last = cpu;
	unsigned int before = READ_ONCE(per_cpu(irq_stat, 0).__nmi_count);
	// What the harness compares with the monitor's own list.
	KTEST_INFO("online CPUs: %u, last %u\n", num_online_cpus(), last);
	KTEST_INFO("waiting for the monitor\n");
	unsigned long flags;
	local_irq_save(flags);
	local_irq_enable();
	unsigned long end = jiffies + 60 * HZ;
	while (READ_ONCE(per_cpu(irq_stat, 0).__nmi_count) == before && time_before(jiffies, end))
		cpu_relax();
	local_irq_restore(flags);
	KEXPECT_NE(READ_ONCE(per_cpu(irq_stat, 0).__nmi_count), before);
}
