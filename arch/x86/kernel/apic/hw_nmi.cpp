// Backtraces of other CPUs: the request goes out as an NMI IPI so that a
// CPU spinning with interrupts off still answers.
#include <asm/apic.h>
#include <asm/nmi.h>
#include <korva/init.h>
#include <korva/nmi.h>
#include <korva/printk.h>
#include <korva/tsc.h>

static constexpr int NMI_VECTOR = 2;

// The hard-lockup detector's cycle count: watchdog_thresh seconds of cycles.
u64 hw_nmi_get_sample_period(int watchdog_thresh)
{
	return static_cast<u64>(cpu_khz) * 1000 * static_cast<u64>(watchdog_thresh);
}

static void nmi_raise_cpu_backtrace(cpumask *mask) { apic->send_IPI_mask(mask, NMI_VECTOR); }

void arch_trigger_cpumask_backtrace(const cpumask *mask, bool exclude_self)
{
	nmi_trigger_cpumask_backtrace(mask, exclude_self, nmi_raise_cpu_backtrace);
}

static int nmi_cpu_backtrace_handler(unsigned int, pt_regs *regs) { return nmi_cpu_backtrace(regs) ? 1 : 0; }

static nmiaction backtrace_action = {{nullptr, nullptr}, nmi_cpu_backtrace_handler, 0, 0, "arch_bt"};

static int __init register_nmi_cpu_backtrace_handler(void)
{
	INIT_LIST_HEAD(&backtrace_action.list);
	__register_nmi_handler(NMI_LOCAL, &backtrace_action);
	return 0;
}
early_initcall(register_nmi_cpu_backtrace_handler);
