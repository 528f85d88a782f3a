// The architecture's rows of /proc/interrupts: one counter per row, one
// column per online CPU, then the legend.
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <asm/irq_vectors.h>
#include <asm/mce.h>
#include <korva/bitops.h>
#include <korva/kstd.h>
#include <korva/seq_buf.h>
#include <korva/smp.h>

extern unsigned long system_vectors[];

namespace {

enum class shown { always, platform_ipi, vector_hyp, vector_hre, vector_hvs };

struct arch_irq_row {
	const char *label;
	u32 (*value)(unsigned int cpu);
	const char *legend;
	shown when;
};

template <unsigned int irq_cpustat_t::*field> u32 stat(unsigned int cpu) { return per_cpu(irq_stat, cpu).*field; }
u32 mce_exceptions(unsigned int cpu) { return per_cpu(mce_exception_count, cpu); }
u32 mce_polls(unsigned int cpu) { return per_cpu(mce_poll_count, cpu); }

constexpr arch_irq_row rows_before_err[] = {
	{"NMI", stat<&irq_cpustat_t::__nmi_count>, "  Non-maskable interrupts\n", shown::always},
	{"LOC", stat<&irq_cpustat_t::apic_timer_irqs>, "  Local timer interrupts\n", shown::always},
	{"SPU", stat<&irq_cpustat_t::irq_spurious_count>, "  Spurious interrupts\n", shown::always},
	{"PMI", stat<&irq_cpustat_t::apic_perf_irqs>, "  Performance monitoring interrupts\n", shown::always},
	{"IWI", stat<&irq_cpustat_t::apic_irq_work_irqs>, "  IRQ work interrupts\n", shown::always},
	{"RTR", stat<&irq_cpustat_t::icr_read_retry_count>, "  APIC ICR read retries\n", shown::always},
	{"PLT", stat<&irq_cpustat_t::x86_platform_ipis>, "  Platform interrupts\n", shown::platform_ipi},
	{"RES", stat<&irq_cpustat_t::irq_resched_count>, "  Rescheduling interrupts\n", shown::always},
	{"CAL", stat<&irq_cpustat_t::irq_call_count>, "  Function call interrupts\n", shown::always},
	{"TLB", stat<&irq_cpustat_t::irq_tlb_count>, "  TLB shootdowns\n", shown::always},
	{"TRM", stat<&irq_cpustat_t::irq_thermal_count>, "  Thermal event interrupts\n", shown::always},
	{"THR", stat<&irq_cpustat_t::irq_threshold_count>, "  Threshold APIC interrupts\n", shown::always},
	{"DFR", stat<&irq_cpustat_t::irq_deferred_error_count>, "  Deferred Error APIC interrupts\n", shown::always},
	{"MCE", mce_exceptions, "  Machine check exceptions\n", shown::always},
	{"MCP", mce_polls, "  Machine check polls\n", shown::always},
	{"HYP", stat<&irq_cpustat_t::irq_hv_callback_count>, "  Hypervisor callback interrupts\n", shown::vector_hyp},
	{"HRE", stat<&irq_cpustat_t::irq_hv_reenlightenment_count>, "  Hyper-V reenlightenment interrupts\n",
	 shown::vector_hre},
	{"HVS", stat<&irq_cpustat_t::hyperv_stimer0_count>, "  Hyper-V stimer0 interrupts\n", shown::vector_hvs},
};

constexpr arch_irq_row rows_after_mis[] = {
	{"PIN", stat<&irq_cpustat_t::kvm_posted_intr_ipis>, "  Posted-interrupt notification event\n", shown::always},
	{"NPI", stat<&irq_cpustat_t::kvm_posted_intr_nested_ipis>, "  Nested posted-interrupt event\n", shown::always},
	{"PIW", stat<&irq_cpustat_t::kvm_posted_intr_wakeup_ipis>, "  Posted-interrupt wakeup event\n", shown::always},
};

bool row_shown(shown when)
{
	switch (when) {
	case shown::platform_ipi:
		return x86_platform_ipi_callback != nullptr;
	case shown::vector_hyp:
		return test_bit(HYPERVISOR_CALLBACK_VECTOR, system_vectors);
	case shown::vector_hre:
		return test_bit(HYPERV_REENLIGHTENMENT_VECTOR, system_vectors);
	case shown::vector_hvs:
		return test_bit(HYPERV_STIMER0_VECTOR, system_vectors);
	case shown::always:
		break;
	}
	return true;
}

void show_rows(seq_buf *p, int prec, const arch_irq_row *rows, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (!row_shown(rows[i].when))
			continue;
		seq_buf_printf(p, "%*s: ", prec, rows[i].label);
		unsigned int cpu;
		for_each_online_cpu(cpu)
			seq_buf_printf(p, "%10u ", rows[i].value(cpu));
		seq_buf_puts(p, rows[i].legend);
	}
}

} // namespace

// INTERIM (docs/interim.md): written into a seq_buf until procfs's
// /proc/interrupts calls it after the last interrupt line.
int arch_show_interrupts(seq_buf *p, int prec)
{
	show_rows(p, prec, rows_before_err, ARRAY_SIZE(rows_before_err));
	seq_buf_printf(p, "%*s: %10u\n", prec, "ERR", READ_ONCE(irq_err_count));
	seq_buf_printf(p, "%*s: %10u\n", prec, "MIS", READ_ONCE(irq_mis_count));
	show_rows(p, prec, rows_after_mis, ARRAY_SIZE(rows_after_mis));
	return 0;
}
