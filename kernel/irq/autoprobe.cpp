// Interrupt autoprobing: a driver of legacy hardware starts every unused
// line, makes its device interrupt, and asks which line fired.
#include "internals.h"
#include <korva/async.h>
#include <korva/jiffies.h>
#include <korva/mutex.h>
#include <korva/spinlock.h>
#include <asm/processor.h>
#include <korva/timer.h>

static DEFINE_MUTEX(probing_active);

// Tests replace the settling sleep.
void (*irq_probe_sleep)(unsigned int ms) = msleep;

static bool probe_candidate(irq_desc *desc) { return !desc->action && !irq_settings_has(desc, IRQ_NOPROBE); }

unsigned long probe_irq_on(void)
{
	// Devices still initialising asynchronously could interrupt meanwhile.
	async_synchronize_full();
	mutex_lock(&probing_active);

	// Start every candidate once so that long-pending lines fire and settle.
	for (int i = nr_irqs - 1; i >= 0; i--) {
		irq_desc *desc = irq_to_desc(static_cast<unsigned int>(i));
		if (!desc)
			continue;
		raw_spin_lock_irq(&desc->lock);
		if (probe_candidate(desc)) {
			irq_chip *chip = desc->irq_data.chip;
			if (chip && chip->irq_set_type)
				chip->irq_set_type(&desc->irq_data, IRQ_TYPE_PROBE);
			irq_activate_and_startup(desc, false);
		}
		raw_spin_unlock_irq(&desc->lock);
	}
	irq_probe_sleep(20);

	for (int i = nr_irqs - 1; i >= 0; i--) {
		irq_desc *desc = irq_to_desc(static_cast<unsigned int>(i));
		if (!desc)
			continue;
		raw_spin_lock_irq(&desc->lock);
		if (probe_candidate(desc)) {
			istate(desc) |= IRQS_AUTODETECT | IRQS_WAITING;
			if (irq_activate_and_startup(desc, false))
				istate(desc) |= IRQS_PENDING;
		}
		raw_spin_unlock_irq(&desc->lock);
	}
	irq_probe_sleep(100);

	// Whatever fired while nobody was asked to interrupt is spurious.
	unsigned long mask = 0;
	for (int i = 0; i < nr_irqs; i++) {
		irq_desc *desc = irq_to_desc(static_cast<unsigned int>(i));
		if (!desc)
			continue;
		raw_spin_lock_irq(&desc->lock);
		if (istate(desc) & IRQS_AUTODETECT) {
			if (!(istate(desc) & IRQS_WAITING)) {
				istate(desc) &= ~IRQS_AUTODETECT;
				irq_shutdown_and_deactivate(desc);
			} else if (i < 32) {
				mask |= 1ul << i;
			}
		}
		raw_spin_unlock_irq(&desc->lock);
	}
	return mask;
}

unsigned int probe_irq_mask(unsigned long val)
{
	unsigned int mask = 0;
	for (int i = 0; i < nr_irqs; i++) {
		irq_desc *desc = irq_to_desc(static_cast<unsigned int>(i));
		if (!desc)
			continue;
		raw_spin_lock_irq(&desc->lock);
		if (istate(desc) & IRQS_AUTODETECT) {
			if (i < 16 && !(istate(desc) & IRQS_WAITING))
				mask |= 1u << i;
			istate(desc) &= ~IRQS_AUTODETECT;
			irq_shutdown_and_deactivate(desc);
		}
		raw_spin_unlock_irq(&desc->lock);
	}
	mutex_unlock(&probing_active);
	return mask & static_cast<unsigned int>(val);
}

int probe_irq_off(unsigned long)
{
	int irq_found = 0, nr_of_irqs = 0;
	for (int i = 0; i < nr_irqs; i++) {
		irq_desc *desc = irq_to_desc(static_cast<unsigned int>(i));
		if (!desc)
			continue;
		raw_spin_lock_irq(&desc->lock);
		if (istate(desc) & IRQS_AUTODETECT) {
			if (!(istate(desc) & IRQS_WAITING)) {
				if (!nr_of_irqs)
					irq_found = i;
				nr_of_irqs++;
			}
			istate(desc) &= ~IRQS_AUTODETECT;
			irq_shutdown_and_deactivate(desc);
		}
		raw_spin_unlock_irq(&desc->lock);
	}
	mutex_unlock(&probing_active);
	if (nr_of_irqs > 1)
		irq_found = -irq_found;
	return irq_found;
}
