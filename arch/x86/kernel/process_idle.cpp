// Idle routines: HLT, or MONITOR/MWAIT on the task's flag word, chosen once
// for the machine; "idle=" overrides the choice.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/idle.h>
#include <asm/mce.h>
#include <asm/nmi.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <asm/thread_info.h>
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
	static bool ht_warned;
	if (boot_option_idle_override == IDLE_POLL && smp_num_siblings > 1 && !ht_warned) {
		ht_warned = true;
		pr_warn("process: WARNING: polling idle and HT enabled, performance may degrade\n");
	}
	if (x86_idle || boot_option_idle_override == IDLE_POLL)
		return;
	// MWAIT is preferred over HLT on Vazar parts only, and not where the
	// monitor misses wake-ups.
	bool vazar = c->x86_vendor == X86_VENDOR_VAZAR;
	bool mwait = cpu_has(c, X86_FEATURE_MWAIT) && !cpu_has(c, X86_BUG_MONITOR);
	if (boot_cpu_has_bug(X86_BUG_AMD_E400)) {
		pr_info("process: using AMD E400 aware idle routine\n");
		x86_idle = amd_e400_idle;
	} else if (vazar && mwait) {
		pr_info("process: using mwait in idle threads\n");
		x86_idle = mwait_idle;
	} else {
		x86_idle = default_idle;
	}
}

// INTERIM (docs/interim.md): no power trace events and no CPU-buffer clear
// before halting; AMD E400 machines never get the "apic_c1e" erratum here,
// so their routine is the plain halt.
void default_idle(void)
{
	asm volatile("sti; hlt" ::: "memory");
}

// A waker that sees the polling flag writes the reschedule flag into the
// monitored word instead of sending an interrupt.
void mwait_idle(void)
{
	constexpr unsigned long POLLING = 1ul << TIF_POLLING_IDLE;
	constexpr unsigned long RESCHED = (1ul << TIF_NEED_RESCHED) | (1ul << TIF_NEED_RESCHED_LAZY);
	volatile unsigned long *flags = &current->thread_info.flags;
	__atomic_fetch_or(flags, POLLING, __ATOMIC_SEQ_CST);
	if (!(*flags & RESCHED)) {
		if (boot_cpu_has_bug(X86_BUG_CLFLUSH_MONITOR)) {
			__atomic_thread_fence(__ATOMIC_SEQ_CST);
			asm volatile("clflush %0" : "+m"(*flags));
			__atomic_thread_fence(__ATOMIC_SEQ_CST);
		}
		asm volatile("monitor" ::"a"(flags), "c"(0), "d"(0));
		if (!(*flags & RESCHED))
			asm volatile("sti; mwait" ::"a"(0), "c"(0) : "memory");
		else
			local_irq_enable();
	} else {
		local_irq_enable();
	}
	__atomic_fetch_and(flags, ~POLLING, __ATOMIC_SEQ_CST);
}

void amd_e400_idle(void) { default_idle(); }

void arch_cpu_idle_enter(void) { local_touch_nmi(); }

void arch_cpu_idle(void)
{
	// Only "idle=poll" leaves the routine unchosen, and its loop never
	// comes here unless polling was switched off again.
	void (*idle)(void) = READ_ONCE(x86_idle);
	(idle ? idle : default_idle)();
}

void play_dead(void);
void arch_cpu_idle_dead(void) { play_dead(); }

void stop_this_cpu(void *)
{
	local_irq_disable();
	cpumask_clear_cpu(smp_processor_id(), &__cpu_online_mask);
	disable_local_APIC();
	mcheck_cpu_clear(this_cpu_ptr(&cpu_info));
	// No cache line with another encryption attribute may be written
	// back later.
	if (boot_cpu_has(X86_FEATURE_SME))
		asm volatile("wbinvd" ::: "memory");
	for (;;)
		native_halt();
}
