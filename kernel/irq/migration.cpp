// Interrupts leaving a CPU that goes off line, managed interrupts coming
// back with it, and affinity changes parked until the interrupt's own
// acknowledgement can apply them with the line masked.
#include "internals.h"
#include <korva/bug.h>
#include <korva/cpumask.h>
#include <korva/errno.h>
#include <korva/printk.h>
#include <korva/ratelimit.h>
#include <korva/smp.h>

// The architecture finishes a half-done vector move before the CPU leaves.
__weak void irq_force_complete_move(irq_desc *) {}

bool irq_fixup_move_pending(irq_desc *desc, bool force_clear)
{
	irq_data *data = irq_desc_get_irq_data(desc);
	if (!irqd_test(data, IRQD_SETAFFINITY_PENDING))
		return false;
	cpumask tmp;
	if (!cpumask_and(&tmp, &desc->pending_mask, cpu_online_mask)) {
		irqd_clear(data, IRQD_SETAFFINITY_PENDING);
		return false;
	}
	if (force_clear)
		irqd_clear(data, IRQD_SETAFFINITY_PENDING);
	return true;
}

void irq_move_masked_irq(irq_data *idata)
{
	irq_desc *desc = irq_data_to_desc(idata);
	irq_data *data = irq_desc_get_irq_data(desc);
	irq_chip *chip = data->chip;
	if (!irqd_test(data, IRQD_SETAFFINITY_PENDING))
		return;
	irqd_clear(data, IRQD_SETAFFINITY_PENDING);
	if (WARN_ON_ONCE(irqd_test(data, IRQD_PER_CPU)))
		return;
	if (cpumask_empty(&desc->pending_mask) || !chip || !chip->irq_set_affinity)
		return;
	BUG_ON(!raw_spin_is_locked(&desc->lock));
	cpumask tmp;
	if (cpumask_and(&tmp, &desc->pending_mask, cpu_online_mask)) {
		int ret = irq_do_set_affinity(data, &desc->pending_mask, false);
		// The vector layer still cleans up the previous move: retry at the next interrupt.
		if (ret == -EBUSY) {
			irqd_set(data, IRQD_SETAFFINITY_PENDING);
			return;
		}
	}
	cpumask_clear(&desc->pending_mask);
}

void __irq_move_irq(irq_data *idata)
{
	irq_desc *desc = irq_data_to_desc(idata);
	irq_data *data = irq_desc_get_irq_data(desc);
	if (irqd_irq_disabled(data))
		return;
	// A one-shot line masked by its flow stays masked until its thread ends.
	bool masked = irqd_irq_masked(data);
	if (!masked && data->chip->irq_mask)
		data->chip->irq_mask(data);
	irq_move_masked_irq(data);
	if (!masked && data->chip->irq_unmask)
		data->chip->irq_unmask(data);
}

static bool irq_needs_fixup(irq_data *d)
{
	const cpumask *m = irq_data_get_effective_affinity_mask(d);
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	if (cpumask_empty(m))
		m = irq_data_get_affinity_mask(d);
	cpumask others;
	cpumask_copy(&others, m);
	cpumask_clear_cpu(cpu, &others);
	if (!cpumask_empty(&others)) {
		cpumask on;
		if (!cpumask_and(&on, m, cpu_online_mask)) {
			pr_warn("Eff. affinity %*pbl of IRQ %u contains only offline CPUs after offlining CPU %u\n",
				nr_cpu_ids, m->bits, d->irq, cpu);
			return true;
		}
	}
	return cpumask_test_cpu(cpu, m);
}

static bool migrate_one_irq(irq_desc *desc)
{
	irq_data *d = irq_desc_get_irq_data(desc);
	irq_chip *chip = d->chip;
	static ratelimit_state rs = RATELIMIT_STATE_INIT(1250, 10);

	if (!chip || !chip->irq_set_affinity) {
		pr_debug("IRQ %u: Unable to migrate away\n", d->irq);
		return false;
	}
	if (irqd_test(d, IRQD_PER_CPU) || !irqd_is_started(d) || !irq_needs_fixup(d)) {
		irq_fixup_move_pending(desc, false);
		return false;
	}
	irq_force_complete_move(desc);
	const cpumask *affinity = irq_fixup_move_pending(desc, true) ? &desc->pending_mask
								      : irq_data_get_affinity_mask(d);
	bool maskchip = !irqd_can_move_in_process_context(d) && !irqd_irq_masked(d);
	if (maskchip && chip->irq_mask)
		chip->irq_mask(d);

	bool brokeaff = false;
	cpumask tmp;
	if (!cpumask_and(&tmp, affinity, cpu_online_mask)) {
		if (irqd_affinity_is_managed(d)) {
			irqd_set(d, IRQD_MANAGED_SHUTDOWN);
			irq_shutdown_and_deactivate(desc);
			return false;
		}
		affinity = cpu_online_mask;
		brokeaff = true;
	}
	int err = irq_do_set_affinity(d, affinity, false);
	if (err) {
		if (__ratelimit(&rs))
			pr_warn("IRQ%u: set affinity failed(%d).\n", d->irq, err);
		brokeaff = false;
	}
	if (maskchip && chip->irq_unmask)
		chip->irq_unmask(d);
	return brokeaff;
}

void irq_migrate_all_off_this_cpu(void)
{
	static ratelimit_state rs = RATELIMIT_STATE_INIT(1250, 10);
	unsigned int irq;
	for_each_active_irq(irq) {
		irq_desc *desc = irq_to_desc(irq);
		if (!desc)
			continue;
		raw_spin_lock(&desc->lock);
		bool affinity_broken = migrate_one_irq(desc);
		raw_spin_unlock(&desc->lock);
		if (affinity_broken && __ratelimit(&rs))
			pr_warn("IRQ %u: no longer affine to CPU%u\n", irq, smp_processor_id());
	}
}

static void irq_restore_affinity_of_irq(irq_desc *desc, unsigned int cpu)
{
	irq_data *data = irq_desc_get_irq_data(desc);
	const cpumask *affinity = irq_data_get_affinity_mask(data);
	if (!irqd_affinity_is_managed(data) || !desc->action || !cpumask_test_cpu(cpu, affinity))
		return;
	if (irqd_test(data, IRQD_MANAGED_SHUTDOWN)) {
		irq_startup(desc, true, false);
		return;
	}
	if (!irqd_test(data, IRQD_SINGLE_TARGET)) {
		cpumask copy;
		cpumask_copy(&copy, affinity);
		irq_set_affinity_locked(data, &copy, false);
	}
}

int irq_affinity_online_cpu(unsigned int cpu)
{
	unsigned int irq;
	irq_lock_sparse();
	for_each_active_irq(irq) {
		irq_desc *desc = irq_to_desc(irq);
		if (!desc || !desc->irq_data.chip)
			continue;
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		irq_restore_affinity_of_irq(desc, cpu);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
	}
	irq_unlock_sparse();
	return 0;
}
