// The vector domain's debug report for the domain, for an interrupt that
// holds a vector and for one the 8259 serves.
#include <asm/i8259.h>
#include <asm/irq_vector_domain.h>
#include <korva/irqdesc.h>
#include <korva/ktest.h>
#include <korva/seq_buf.h>
#include <korva/sprintf.h>
#include <korva/string.h>

extern int ioapic_initialized;

namespace {
char text[4096];
} // namespace

KTEST(vector_debug, domain_and_interrupt_reports)
{
	seq_buf s;
	seq_buf_init(&s, text, sizeof(text) - 1);
	x86_vector_debug_show(&s, x86_vector_domain, nullptr, 2);
	text[seq_buf_used(&s)] = '\0';
	KEXPECT_TRUE(strstr(text, "Online bitmaps:") == text);
	KEXPECT_TRUE(strstr(text, "  | CPU | avl | man | mac | act | vectors\n") != nullptr);

	if (!ioapic_initialized)
		KTEST_SKIP("no I/O APIC");
	// IRQ 0 through the IO-APIC: its vector level reports the matrix's choice.
	irq_data *d = irq_get_irq_data(0);
	KASSERT_TRUE(d && d->parent_data);
	seq_buf_init(&s, text, sizeof(text) - 1);
	x86_vector_debug_show(&s, x86_vector_domain, d->parent_data, 4);
	text[seq_buf_used(&s)] = '\0';
	char want[64];
	snprintf(want, sizeof(want), "    Vector: %5u\n    Target: ", irqd_cfg(d)->vector);
	KEXPECT_TRUE(strstr(text, want) == text);
	KEXPECT_TRUE(strstr(text, "    move_in_progress: 0\n") != nullptr);
	KEXPECT_TRUE(strstr(text, "    cleanup_pending:  0\n") != nullptr);

	// The cascade line never goes through the IO-APIC.
	irq_data *cascade = irq_get_irq_data(PIC_CASCADE_IR);
	if (cascade && !(io_apic_irqs & (1ull << PIC_CASCADE_IR))) {
		seq_buf_init(&s, text, sizeof(text) - 1);
		x86_vector_debug_show(&s, x86_vector_domain, cascade, 0);
		text[seq_buf_used(&s)] = '\0';
		KEXPECT_STREQ(text, "Vector:    50\nTarget: Legacy PIC all CPUs\n");
	}
}
