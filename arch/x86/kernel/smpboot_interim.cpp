// INTERIM (docs/interim.md): what secondary bring-up needs of neighbours not
// built yet, as weak stand-ins: the delay-loop value, the idle driver's dead state and the
// trusted-boot hook. Each subsystem's real function takes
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

// The boot processor's value: every processor runs at the same rate here.
__weak unsigned long calibrate_delay_secondary(void) { return loops_per_jiffy; }

__weak void tboot_shutdown(u32) {}
__weak int cpuidle_play_dead(void) { return -ENODEV; }
