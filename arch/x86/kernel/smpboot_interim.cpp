// INTERIM (docs/interim.md): what secondary bring-up needs of neighbours not
// built yet, as weak stand-ins: the per-CPU CPU set-up, the early per-CPU
// clock of a guest platform, the delay-loop value, the idle driver's dead
// state and the trusted-boot hook. Each subsystem's real function takes
// precedence when it lands.
#include "smpboot_internal.h"
#include "../../../init/calibrate.h"
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/entry.h>
#include <asm/fpu/internal.h>
#include <asm/smp.h>
#include <korva/compiler.h>
#include <korva/errno.h>
#include <korva/printk.h>
#include <korva/smp.h>

void fpu__init_cpu(void);

// Per-CPU set-up of a secondary processor (CPU features, issue 21 vendor
// half): the hand-shake, then what the entry code needs on this processor.
__weak void cpu_init(void)
{
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	if (cpu != 0) {
		if (__atomic_fetch_or(&cpu_initialized_mask.bits[cpu / 64], 1ul << (cpu % 64), __ATOMIC_SEQ_CST) &
		    (1ul << (cpu % 64)))
			panic("CPU#%d already initialized!\n", cpu);
		while (!((__atomic_load_n(&cpu_callout_mask.bits[cpu / 64], __ATOMIC_ACQUIRE) >> (cpu % 64)) & 1))
			cpu_relax();
	}
	cpu_init_entry_interim();
	fpu__init_cpu();
}

__weak void early_secondary_clock(void) {}

// The boot processor's value: every processor runs at the same rate here.
__weak unsigned long calibrate_delay_secondary(void) { return loops_per_jiffy; }

__weak void tboot_shutdown(u32) {}
__weak int cpuidle_play_dead(void) { return -ENODEV; }
