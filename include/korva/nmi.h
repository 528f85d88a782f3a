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
