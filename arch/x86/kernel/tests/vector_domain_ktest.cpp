// The vector domain in the running image: fixed and reservation-mode
// interrupts, a move with its clean-up bookkeeping, and release.
#include <asm/hw_irq.h>
#include <asm/irq_vector_domain.h>
#include <korva/irq_matrix.h>
#include <korva/irqdesc.h>
#include <korva/irqdomain.h>
#include <korva/ktest.h>
#include <korva/nodemask.h>
#include <korva/sched.h>
#include <korva/smp.h>

namespace {
int alloc_one(const cpumask *mask)
{
	irq_alloc_info info;
	init_irq_alloc_info(&info, mask);
	return irq_domain_alloc_irqs(x86_vector_domain, 1, NUMA_NO_NODE, &info);
}
} // namespace

KTEST(vector_domain, fixed_interrupt_binds_and_releases)
{
	KASSERT_TRUE(x86_vector_domain != nullptr);
	KEXPECT_TRUE(irq_default_domain == x86_vector_domain);
	int virq = alloc_one(cpumask_of(0));
	KASSERT_GT(virq, 0);
	irq_data *d = irq_domain_get_irq_data(x86_vector_domain, static_cast<unsigned int>(virq));
	apic_chip_data *apicd = apic_chip_data_of(d);
	KASSERT_TRUE(apicd != nullptr);
	unsigned int vector = apicd->vector;
	KEXPECT_GE(vector, 0x20u);
	KEXPECT_LT(vector, 0xecu);
	KEXPECT_EQ(apicd->cpu, 0u);
	KEXPECT_EQ(irqd_cfg(d)->vector, vector);
	KEXPECT_TRUE(per_cpu(vector_irq, 0)[vector] == irq_to_desc(static_cast<unsigned int>(virq)));
	irq_domain_free_irqs(static_cast<unsigned int>(virq), 1);
	KEXPECT_TRUE(per_cpu(vector_irq, 0)[vector] == VECTOR_SHUTDOWN);
	per_cpu(vector_irq, 0)[vector] = VECTOR_UNUSED;
}

KTEST(vector_domain, reservation_mode_parks_until_activated)
{
	unsigned int reserved = irq_matrix_reserved(vector_matrix);
	int virq = alloc_one(nullptr);
	KASSERT_GT(virq, 0);
	irq_data *d = irq_domain_get_irq_data(x86_vector_domain, static_cast<unsigned int>(virq));
	apic_chip_data *apicd = apic_chip_data_of(d);
	KEXPECT_TRUE(apicd->has_reserved);
	KEXPECT_EQ(apicd->vector, 0u);
	KEXPECT_EQ(irqd_cfg(d)->vector, MANAGED_IRQ_SHUTDOWN_VECTOR);
	KEXPECT_EQ(irq_matrix_reserved(vector_matrix), reserved + 1);

	cpumask_copy(irq_data_get_affinity_mask(d), cpu_online_mask);
	KEXPECT_EQ(irq_domain_activate_irq(irq_desc_get_irq_data(irq_to_desc(static_cast<unsigned int>(virq))), false), 0);
	KEXPECT_FALSE(apicd->has_reserved);
	KEXPECT_NE(apicd->vector, 0u);
	KEXPECT_EQ(irqd_cfg(d)->vector, apicd->vector);
	KEXPECT_EQ(irq_matrix_reserved(vector_matrix), reserved);

	unsigned int vector = apicd->vector, cpu = apicd->cpu;
	irq_domain_deactivate_irq(irq_desc_get_irq_data(irq_to_desc(static_cast<unsigned int>(virq))));
	KEXPECT_TRUE(apicd->has_reserved);
	KEXPECT_EQ(irqd_cfg(d)->vector, MANAGED_IRQ_SHUTDOWN_VECTOR);
	per_cpu(vector_irq, cpu)[vector] = VECTOR_UNUSED;
	irq_domain_free_irqs(static_cast<unsigned int>(virq), 1);
	KEXPECT_EQ(irq_matrix_reserved(vector_matrix), reserved);
}

KTEST(vector_domain, move_keeps_old_vector_until_cleanup)
{
	if (num_online_cpus() < 2)
		return;
	unsigned int other = cpumask_next(0, cpu_online_mask);
	int virq = alloc_one(cpumask_of(0));
	KASSERT_GT(virq, 0);
	irq_desc *desc = irq_to_desc(static_cast<unsigned int>(virq));
	irq_data *top = irq_desc_get_irq_data(desc);
	irq_data *d = irq_domain_get_irq_data(x86_vector_domain, static_cast<unsigned int>(virq));
	apic_chip_data *apicd = apic_chip_data_of(d);
	irqd_set(top, IRQD_ACTIVATED);
	unsigned int old = apicd->vector;

	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	// A mask holding the current CPU changes nothing.
	KEXPECT_EQ(d->chip->irq_set_affinity(d, cpu_online_mask, false), 0);
	KEXPECT_FALSE(apicd->move_in_progress);
	KEXPECT_EQ(d->chip->irq_set_affinity(d, cpumask_of(other), false), 0);
	KEXPECT_TRUE(apicd->move_in_progress);
	KEXPECT_EQ(apicd->cpu, other);
	KEXPECT_EQ(apicd->prev_vector, old);
	KEXPECT_TRUE(per_cpu(vector_irq, 0)[old] == desc);
	KEXPECT_TRUE(per_cpu(vector_irq, other)[apicd->vector] == desc);
	// A second move before the first settled is refused.
	KEXPECT_EQ(d->chip->irq_set_affinity(d, cpumask_of(0), false), -16);
	irq_force_complete_move(desc);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	KEXPECT_EQ(apicd->prev_vector, 0u);
	KEXPECT_FALSE(apicd->move_in_progress);
	KEXPECT_TRUE(per_cpu(vector_irq, 0)[old] == VECTOR_UNUSED);

	unsigned int vector = apicd->vector;
	irqd_clear(top, IRQD_ACTIVATED);
	irq_domain_free_irqs(static_cast<unsigned int>(virq), 1);
	per_cpu(vector_irq, other)[vector] = VECTOR_UNUSED;
}
