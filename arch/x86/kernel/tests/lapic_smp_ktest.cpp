// Every CPU is reachable through its local APIC, whatever the CPU count:
// single cross-calls and a round to all reach each one, and each takes its
// own timer interrupt. Above 8 CPUs the flat logical destination (one bit
// per CPU) has no bit for CPU 8 and up; there physical destinations must
// be in use.
//
// The monitor_lapic suite prints one CPU's local-APIC registers as that CPU
// reads them, for the harness to compare with QEMU's monitor; it is run
// only by the test that drives the monitor.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/hardirq.h>
#include <asm/processor.h>
#include <korva/cpumask.h>
#include <korva/hrtimer.h>
#include <korva/irqflags.h>
#include <korva/jiffies.h>
#include <korva/ktime.h>
#include <korva/ktest.h>
#include <korva/percpu.h>
#include <korva/smp.h>
#include <korva/smp_call.h>
#include <korva/string.h>

namespace {

constexpr unsigned int MAX_TESTED = 64;
int seen[MAX_TESTED];
call_single_data_t csd[MAX_TESTED];

void note_cpu(void *)
{
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	if (cpu < MAX_TESTED)
		__atomic_fetch_add(&seen[cpu], 1, __ATOMIC_RELEASE);
}

unsigned int tested_cpus(void)
{
	unsigned int n = 0, cpu;
	for_each_online_cpu(cpu)
		if (cpu < MAX_TESTED)
			n++;
	return n;
}

// Waits (at most 10 s) until every tested online CPU has noted `want`
// calls; a lost IPI shows as the CPUs that stay short.
bool wait_for_all(int want)
{
	unsigned long end = jiffies + 10 * HZ;
	for (;;) {
		bool all = true;
		unsigned int cpu;
		for_each_online_cpu(cpu)
			if (cpu < MAX_TESTED && __atomic_load_n(&seen[cpu], __ATOMIC_ACQUIRE) < want)
				all = false;
		if (all)
			return true;
		if (time_after(jiffies, end))
			return false;
		cpu_relax();
	}
}

void report_short(int want)
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if (cpu < MAX_TESTED && __atomic_load_n(&seen[cpu], __ATOMIC_ACQUIRE) < want)
			KTEST_INFO("CPU %u took %d of %d cross-calls\n", cpu, seen[cpu], want);
}

struct cpu_timer {
	hrtimer timer;
	int fired_on;
	unsigned int ticks_before;
};
cpu_timer timers[MAX_TESTED];

enum hrtimer_restart timer_fired(hrtimer *t)
{
	cpu_timer *ct = container_of(t, cpu_timer, timer);
	__atomic_store_n(&ct->fired_on, smp_processor_id(), __ATOMIC_RELEASE);
	return HRTIMER_NORESTART;
}

// Runs on the CPU itself: its timer is armed there and fires there.
void arm_timer(void *)
{
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	cpu_timer *ct = &timers[cpu];
	ct->ticks_before = this_cpu_read(irq_stat.apic_timer_irqs);
	hrtimer_start(&ct->timer, ktime_set(0, 5 * 1000 * 1000), HRTIMER_MODE_REL_PINNED_HARD);
}

} // namespace

KTEST(lapic_smp, cross_calls_reach_every_cpu)
{
	KTEST_INFO("APIC driver %s, %u CPUs online\n", apic->name, num_online_cpus());
	// Flat logical destinations exist for CPUs 0-7 only.
	if (cpumask_weight(cpu_possible_mask) > 8)
		KEXPECT_NE(apic, &apic_flat);
	memset(seen, 0, sizeof(seen));
	unsigned int self = static_cast<unsigned int>(get_cpu()), cpu;
	// One CPU at a time, each with its own call record.
	for_each_online_cpu(cpu) {
		if (cpu >= MAX_TESTED)
			break;
		if (cpu == self) {
			note_cpu(nullptr);
			continue;
		}
		csd[cpu].func = note_cpu;
		csd[cpu].info = nullptr;
		KEXPECT_EQ(smp_call_function_single_async(static_cast<int>(cpu), &csd[cpu]), 0);
	}
	put_cpu();
	bool all = wait_for_all(1);
	if (!all)
		report_short(1);
	KASSERT_TRUE(all);
	// A round to all at once, then with the caller waiting for it.
	on_each_cpu(note_cpu, nullptr, 0);
	all = wait_for_all(2);
	if (!all)
		report_short(2);
	KASSERT_TRUE(all);
	on_each_cpu(note_cpu, nullptr, 1);
	KEXPECT_TRUE(wait_for_all(3));
	KEXPECT_GT(tested_cpus(), 0u);
}

KTEST(lapic_smp, every_cpu_takes_its_timer)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (cpu >= MAX_TESTED)
			break;
		hrtimer_init(&timers[cpu].timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED_HARD);
		timers[cpu].timer.function = timer_fired;
		timers[cpu].fired_on = -1;
		smp_call_function_single(static_cast<int>(cpu), arm_timer, nullptr, 1);
	}
	unsigned long end = jiffies + 10 * HZ;
	for_each_online_cpu(cpu) {
		if (cpu >= MAX_TESTED)
			break;
		while (__atomic_load_n(&timers[cpu].fired_on, __ATOMIC_ACQUIRE) < 0 && time_before(jiffies, end))
			cpu_relax();
		KEXPECT_EQ(timers[cpu].fired_on, static_cast<int>(cpu));
		KEXPECT_GT(per_cpu(irq_stat, cpu).apic_timer_irqs, timers[cpu].ticks_before);
		hrtimer_cancel(&timers[cpu].timer);
	}
}

// What the boot options left, for the harness to judge.
KTEST(lapic_smp, mode_and_options)
{
	static const char *const states[] = {"off", "on", "disabled"};
	KEXPECT_TRUE(x2apic_state >= X2APIC_OFF && x2apic_state <= X2APIC_DISABLED);
	KTEST_INFO("x2APIC state %s, %s mode\n", states[x2apic_state], x2apic_mode ? "x2APIC" : "xAPIC");
	KTEST_INFO("TSC deadline timer %s\n", boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER) ? "on" : "off");
	// LINT1 of this CPU as the external-NMI option set it.
	unsigned int self = static_cast<unsigned int>(get_cpu());
	u32 lvt1 = apic_read(APIC_LVT1);
	put_cpu();
	bool unmasked = !(lvt1 & APIC_LVT_MASKED);
	bool want = apic_extnmi == APIC_EXTNMI_ALL || (apic_extnmi == APIC_EXTNMI_BSP && self == 0);
	KEXPECT_EQ(unmasked, want);
	KEXPECT_EQ(lvt1 & 0x700, APIC_DM_NMI);
}

// The registers QEMU's monitor shows, read by the CPU itself.
namespace {
struct lapic_regs {
	u32 id, lvt0, lvt1, lvterr, spiv;
};
lapic_regs regs;
void read_regs(void *)
{
	regs = {read_apic_id(), apic_read(APIC_LVT0), apic_read(APIC_LVT1), apic_read(APIC_LVTERR),
		apic_read(APIC_SPIV)};
}
} // namespace

KTEST(monitor_lapic, registers_of_a_cpu_above_8)
{
	unsigned int cpu = 9;
	KASSERT_TRUE(cpu_online(cpu));
	KEXPECT_EQ(smp_call_function_single(static_cast<int>(cpu), read_regs, nullptr, 1), 0);
	KTEST_INFO("CPU %u APIC ID %u\n", cpu, regs.id);
	KTEST_INFO("CPU %u LVT0 0x%08x LVT1 0x%08x LVTERR 0x%08x SPIV 0x%08x\n", cpu, regs.lvt0, regs.lvt1,
		   regs.lvterr, regs.spiv);
	// The monitor reads the registers, then sends an NMI: its arrival
	// says the answer is in.
	unsigned int before = READ_ONCE(per_cpu(irq_stat, 0).__nmi_count);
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
