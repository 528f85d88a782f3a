// The architecture rows of /proc/interrupts on this machine: their order,
// the conditional rows, the single-number ERR and MIS rows, and the
// counters behind a row.
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <korva/irqflags.h>
#include <korva/ktest.h>
#include <korva/seq_buf.h>
#include <korva/slab.h>
#include <korva/smp.h>
#include <korva/sprintf.h>
#include <korva/string.h>

namespace {
constexpr size_t BUF = 16384;

// The line that starts with the label, or null.
const char *row_of(const char *text, const char *label)
{
	size_t n = strlen(label);
	for (const char *l = text; *l;) {
		while (*l == ' ')
			l++;
		if (!strncmp(l, label, n) && l[n] == ':')
			return l;
		const char *nl = strchr(l, '\n');
		if (!nl)
			break;
		l = nl + 1;
	}
	return nullptr;
}
} // namespace

KTEST(irq_show, architecture_rows)
{
	char *buf = static_cast<char *>(kzalloc(BUF, GFP_KERNEL));
	KASSERT_TRUE(buf != nullptr);
	seq_buf s;
	seq_buf_init(&s, buf, BUF - 1);
	void (*saved)(void) = x86_platform_ipi_callback;
	x86_platform_ipi_callback = nullptr;
	KEXPECT_EQ(arch_show_interrupts(&s, 3), 0);
	KASSERT_FALSE(seq_buf_has_overflowed(&s));
	buf[seq_buf_used(&s)] = 0;

	static const char *const order[] = {"NMI", "LOC", "SPU", "PMI", "IWI", "RTR", "RES", "CAL", "TLB",
					    "TRM", "THR", "DFR", "MCE", "MCP", "ERR", "MIS", "PIN", "NPI", "PIW"};
	const char *prev = buf;
	for (const char *label : order) {
		const char *r = row_of(buf, label);
		if (!r || r < prev)
			KTEST_INFO("row %s missing or out of order\n", label);
		KEXPECT_TRUE(r != nullptr && r >= prev);
		if (r)
			prev = r;
	}
	// No platform callback: no PLT row. QEMU's machine is no Hyper-V.
	KEXPECT_TRUE(row_of(buf, "PLT") == nullptr);
	KEXPECT_TRUE(row_of(buf, "HYP") == nullptr);
	KEXPECT_TRUE(row_of(buf, "HVS") == nullptr);
	// ERR: one right-aligned number and no legend.
	char want[64];
	snprintf(want, sizeof(want), "ERR: %10u\n", irq_err_count);
	KEXPECT_EQ(strncmp(row_of(buf, "ERR"), want, strlen(want)), 0);
	// A labelled row: the label in `prec` columns, a column per CPU, the legend.
	const char *tlb = row_of(buf, "TLB");
	KASSERT_TRUE(tlb != nullptr);
	KEXPECT_EQ(tlb[-1], '\n');
	size_t width = strlen("TLB: ") + 11 * num_online_cpus();
	KEXPECT_EQ(strncmp(tlb + width, "  TLB shootdowns\n", 17), 0);

	// A TLB shoot-down shows in its row but not in the /proc/stat sum.
	unsigned long flags;
	local_irq_save(flags);
	unsigned int cpu = smp_processor_id();
	u64 sum = arch_irq_stat_cpu(cpu);
	this_cpu_inc(irq_stat.irq_tlb_count);
	KEXPECT_EQ(arch_irq_stat_cpu(cpu), sum);
	local_irq_restore(flags);

	x86_platform_ipi_callback = [] {};
	seq_buf_init(&s, buf, BUF - 1);
	arch_show_interrupts(&s, 3);
	buf[seq_buf_used(&s)] = 0;
	KEXPECT_TRUE(row_of(buf, "PLT") != nullptr);
	x86_platform_ipi_callback = saved;
	kfree(buf);
}
