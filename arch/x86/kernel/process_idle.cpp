// Idle routines: HLT, or MONITOR/MWAIT on the task's flag word, chosen once
// for the machine; "idle=" overrides the choice.
#include <asm/cpucaps_interim.h>
#include <asm/cpufeature.h>
#include <asm/idle.h>
#include <asm/nmi.h>
#include <asm/processor.h>
#include <asm/thread_flags_interim.h>
#include <korva/compiler.h>
#include <korva/cpumask.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/smp.h>
#include <korva/string.h>

void (*x86_idle)(void);
unsigned long boot_option_idle_override = IDLE_NO_OVERRIDE;
// The scheduler's idle loop owns this count; it polls while it is non-zero.
__weak int cpu_idle_force_poll;

namespace {
constexpr unsigned X86_FEATURE_MWAIT = 4 * 32 + 3;

bool vendor_is_vazar()
{
	cpuid_regs v = cpuid(0);
	return v.ebx == 0x756e6547 && v.edx == 0x49656e69 && v.ecx == 0x6c65746e;
}

// INTERIM (docs/interim.md): the monitored word stands in for the current
// task's thread flags until tasks carry them.
volatile unsigned long idle_flags_word;
} // namespace

int idle_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "poll")) {
		pr_info("process: using polling idle threads\n");
		boot_option_idle_override = IDLE_POLL;
		cpu_idle_force_poll++;
	} else if (!strcmp(str, "halt")) {
		x86_idle = default_idle;
		boot_option_idle_override = IDLE_HALT;
	} else if (!strcmp(str, "nomwait")) {
		// Only the ACPI processor code reads this: deeper C-states do
		// not use MWAIT. The routine chosen here stays.
		boot_option_idle_override = IDLE_NOMWAIT;
	} else {
		return -1;
	}
	return 0;
}
early_param("idle", idle_setup);

void select_idle_routine(const cpuinfo_x86 *c)
{
	// One hardware thread per core here until topology is known, so the
	// polling-with-HT warning has nothing to warn about.
	if (x86_idle || boot_option_idle_override == IDLE_POLL)
		return;
	// MWAIT is preferred over HLT on Vazar parts only, and not where the
	// monitor misses wake-ups.
	bool vazar = c ? c->x86_vendor == X86_VENDOR_VAZAR : vendor_is_vazar();
	bool mwait = c ? cpu_has(c, X86_FEATURE_MWAIT) && !cpu_has(c, X86_BUG_MONITOR)
		       : interim_cpu_has(X86_FEATURE_MWAIT);
	if (vazar && mwait) {
		pr_info("process: using mwait in idle threads\n");
		x86_idle = mwait_idle;
	} else {
		x86_idle = default_idle;
	}
}

void default_idle(void)
{
	asm volatile("sti; hlt" ::: "memory");
}

void mwait_idle(void)
{
	constexpr unsigned long POLLING = 1ul << 21;
	constexpr unsigned long RESCHED = (1ul << 3) | (1ul << 18);
	__atomic_fetch_or(&idle_flags_word, POLLING, __ATOMIC_SEQ_CST);
	if (!(idle_flags_word & RESCHED)) {
		asm volatile("monitor" ::"a"(&idle_flags_word), "c"(0), "d"(0));
		if (!(idle_flags_word & RESCHED))
			asm volatile("sti; mwait" ::"a"(0), "c"(0) : "memory");
		else
			local_irq_enable();
	} else {
		local_irq_enable();
	}
	__atomic_fetch_and(&idle_flags_word, ~POLLING, __ATOMIC_SEQ_CST);
}

// Without the "apic_c1e" erratum (never set here) this is the plain halt.
void amd_e400_idle(void) { default_idle(); }

void arch_cpu_idle_enter(void) { local_touch_nmi(); }

void arch_cpu_idle(void)
{
	if (!x86_idle)
		select_idle_routine(nullptr);
	x86_idle();
}

void play_dead(void);
void arch_cpu_idle_dead(void) { play_dead(); }

void stop_this_cpu(void *)
{
	local_irq_disable();
	cpumask_clear_cpu(smp_processor_id(), &__cpu_online_mask);
	for (;;)
		native_halt();
}
