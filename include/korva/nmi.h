#pragma once
// Backtraces of other CPUs through NMIs.
#include <korva/cpumask.h>

struct pt_regs;
void nmi_trigger_cpumask_backtrace(const cpumask *mask, bool exclude_self,
				   void (*raise)(cpumask *mask));
bool nmi_cpu_backtrace(pt_regs *regs);
void arch_trigger_cpumask_backtrace(const cpumask *mask, bool exclude_self);
inline void trigger_all_cpu_backtrace(void) { arch_trigger_cpumask_backtrace(cpu_online_mask, false); }
inline void trigger_allbutself_cpu_backtrace(void)
{
	arch_trigger_cpumask_backtrace(cpu_online_mask, true);
}

// Lock-up detectors: a CPU that legitimately runs long without switching
// tasks touches its watchdog so that the stall is not reported.
void touch_softlockup_watchdog(void);
void touch_softlockup_watchdog_sched(void);
void touch_softlockup_watchdog_sync(void);
void touch_all_softlockup_watchdogs(void);
void lockup_detector_init(void);
int lockup_detector_online_cpu(unsigned int cpu);
int lockup_detector_offline_cpu(unsigned int cpu);
void lockup_detector_soft_poweroff(void);
void arch_touch_nmi_watchdog(void);
// Slow loops with interrupts off touch both detectors.
void touch_nmi_watchdog(void);
void hardlockup_detector_disable(void);
void watchdog_overflow_callback(pt_regs *regs);
extern int hardlockup_panic;
extern int watchdog_thresh;
extern unsigned int softlockup_panic;
