// The vector domain's debug report: the matrix for the domain itself, and
// for one interrupt its vector, target and move state.
#include <asm/i8259.h>
#include <asm/irq_vector_domain.h>
#include <asm/irq_vectors.h>
#include <korva/irq_matrix.h>
#include <korva/irqdomain.h>
#include <korva/irqflags.h>
#include <korva/seq_buf.h>

// INTERIM (docs/interim.md): the body of the interrupt debugfs files is
// written into a seq_buf until debugfs and seq_file exist.
void x86_vector_debug_show(seq_buf *m, irq_domain *, irq_data *irqd, int ind)
{
	if (!irqd) {
		if (seq_buf_has_overflowed(m) || m->len >= m->size)
			return;
		long n = irq_matrix_debug_show(m->buffer + m->len, m->size - m->len, vector_matrix, ind);
		m->len += static_cast<size_t>(n);
		return;
	}
	unsigned int irq = irqd->irq;
	if (irq < static_cast<unsigned int>(nr_legacy_irqs()) && !(io_apic_irqs & (1ull << irq))) {
		seq_buf_printf(m, "%*sVector: %5d\n", ind, "", ISA_IRQ_VECTOR(irq));
		seq_buf_printf(m, "%*sTarget: Legacy PIC all CPUs\n", ind, "");
		return;
	}
	auto *apicd = static_cast<apic_chip_data *>(irqd->chip_data);
	if (!apicd) {
		seq_buf_printf(m, "%*sVector: Not assigned\n", ind, "");
		return;
	}
	// A snapshot, so that the lines agree with one another.
	unsigned long flags;
	local_irq_save(flags);
	lock_vector_lock();
	apic_chip_data copy = *apicd;
	bool cleanup_pending = !hlist_unhashed(&apicd->clist);
	unlock_vector_lock();
	local_irq_restore(flags);
	seq_buf_printf(m, "%*sVector: %5u\n", ind, "", copy.vector);
	seq_buf_printf(m, "%*sTarget: %5u\n", ind, "", copy.cpu);
	if (copy.prev_vector) {
		seq_buf_printf(m, "%*sPrevious vector: %5u\n", ind, "", copy.prev_vector);
		seq_buf_printf(m, "%*sPrevious target: %5u\n", ind, "", copy.prev_cpu);
	}
	seq_buf_printf(m, "%*smove_in_progress: %u\n", ind, "", copy.move_in_progress ? 1 : 0);
	seq_buf_printf(m, "%*sis_managed:       %u\n", ind, "", copy.is_managed ? 1 : 0);
	seq_buf_printf(m, "%*scan_reserve:      %u\n", ind, "", copy.can_reserve ? 1 : 0);
	seq_buf_printf(m, "%*shas_reserved:     %u\n", ind, "", copy.has_reserved ? 1 : 0);
	seq_buf_printf(m, "%*scleanup_pending:  %u\n", ind, "", cleanup_pending ? 1 : 0);
}
