// Requesting and freeing handlers, handler threads, and interrupt control.
#include "internals.h"
#include <korva/bug.h>
#include <korva/errno.h>
#include <asm/processor.h>
#include <korva/irqflags.h>
#include <korva/nodemask.h>
#include <korva/sched.h>
#include <korva/printk.h>
#include <korva/random.h>
#include <korva/slab.h>
#include <korva/smp.h>

__weak unsigned long irq_regs_ip(void) { return 0; }

irqreturn_t irq_default_primary_handler(int, void *) { return IRQ_WAKE_THREAD; }

// Synchronisation.

bool __synchronize_hardirq(irq_desc *desc, bool sync_chip)
{
	bool inprogress;
	do {
		while (irqd_irq_inprogress(&desc->irq_data))
			cpu_relax();
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		inprogress = irqd_irq_inprogress(&desc->irq_data);
		if (!inprogress && sync_chip) {
			for (irq_data *d = &desc->irq_data; d; d = d->parent_data) {
				if (d->chip && d->chip->irq_get_irqchip_state) {
					bool state;
					if (!d->chip->irq_get_irqchip_state(d, IRQCHIP_STATE_ACTIVE, &state))
						inprogress = state;
					break;
				}
			}
		}
		raw_spin_unlock_irqrestore(&desc->lock, flags);
	} while (inprogress);
	return !atomic_read(&desc->threads_active);
}

bool synchronize_hardirq(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	if (desc)
		return __synchronize_hardirq(desc, false);
	return true;
}

void wake_threads_waitq(irq_desc *desc)
{
	if (waitqueue_active(&desc->wait_for_threads))
		wake_up(&desc->wait_for_threads);
}

void synchronize_irq(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	__synchronize_hardirq(desc, true);
	// Threads woken before this call still run the handler: wait for them.
	wait_event(desc->wait_for_threads, !atomic_read(&desc->threads_active));
}

// Disable and enable.

void __disable_irq(irq_desc *desc)
{
	if (!desc->depth++)
		irq_disable(desc);
}

static int __disable_irq_nosync(unsigned int irq)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	__disable_irq(desc);
	irq_put_desc_busunlock(desc, flags);
	return 0;
}

void disable_irq_nosync(unsigned int irq) { __disable_irq_nosync(irq); }

void disable_irq(unsigned int irq)
{
	if (!__disable_irq_nosync(irq))
		synchronize_irq(irq);
}

bool disable_hardirq(unsigned int irq)
{
	if (!__disable_irq_nosync(irq))
		return synchronize_hardirq(irq);
	return false;
}

void __enable_irq(irq_desc *desc)
{
	switch (desc->depth) {
	case 0:
	err_out:
		WARN(1, KERN_WARNING "Unbalanced enable for IRQ %d\n", desc->irq_data.irq);
		break;
	case 1:
		if (istate(desc) & IRQS_SUSPENDED)
			goto err_out;
		irq_settings_set(desc, IRQ_NOPROBE);
		irq_startup(desc, true, true);
		break;
	default:
		desc->depth--;
	}
}

void enable_irq(unsigned int irq)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return;
	if (WARN(!desc->irq_data.chip, KERN_ERR "enable_irq before setup/request_irq: irq %u\n", irq))
		goto out;
	__enable_irq(desc);
out:
	irq_put_desc_busunlock(desc, flags);
}

// Affinity.

bool irq_can_set_affinity(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	return desc && !irqd_test(&desc->irq_data, IRQD_PER_CPU | IRQD_NO_BALANCING) &&
	       desc->irq_data.chip && desc->irq_data.chip->irq_set_affinity;
}

bool irq_can_set_affinity_usr(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	return irq_can_set_affinity(irq) && !irqd_affinity_is_managed(&desc->irq_data);
}

void irq_set_thread_affinity(irq_desc *desc)
{
	for (irqaction *a = desc->action; a; a = a->next)
		if (a->thread)
			set_bit(IRQTF_AFFINITY, &a->thread_flags);
}

// A chip that reports success must have said where the interrupt now goes.
static void irq_validate_effective_affinity(irq_data *data)
{
	static bool warned;
	if (!cpumask_empty(irq_data_get_effective_affinity_mask(data)) || warned)
		return;
	warned = true;
	pr_warn("genirq: irq_chip %s did not update eff. affinity mask of irq %u\n", data->chip->name, data->irq);
}

int irq_do_set_affinity(irq_data *data, const cpumask *mask, bool force)
{
	irq_desc *desc = irq_data_to_desc(data);
	irq_chip *chip = data->chip;
	if (!chip || !chip->irq_set_affinity)
		return -EINVAL;
	static cpumask tmp_mask;
	const cpumask *prog_mask = mask;
	// Managed interrupts keep to CPUs that are on line; others may name any.
	if (irqd_affinity_is_managed(data)) {
		cpumask_and(&tmp_mask, mask, cpu_online_mask);
		prog_mask = cpumask_empty(&tmp_mask) ? mask : &tmp_mask;
	}
	int ret = chip->irq_set_affinity(data, prog_mask, force);
	switch (ret) {
	case IRQ_SET_MASK_OK:
	case IRQ_SET_MASK_OK_DONE:
		cpumask_copy(&desc->irq_common_data.affinity, mask);
		[[fallthrough]];
	case IRQ_SET_MASK_OK_NOCOPY:
		irq_validate_effective_affinity(data);
		irq_set_thread_affinity(desc);
		ret = 0;
	}
	return ret;
}

// The line is masked by its next interrupt and moved then (or by CPU
// hot-plug): until that happens the wanted mask waits in pending_mask.
static void irq_set_affinity_pending(irq_data *data, const cpumask *mask)
{
	irqd_set(data, IRQD_SETAFFINITY_PENDING);
	cpumask_copy(&irq_data_to_desc(data)->pending_mask, mask);
}

static int irq_try_set_affinity(irq_data *data, const cpumask *mask, bool force)
{
	int ret = irq_do_set_affinity(data, mask, force);
	// The vector layer is still finishing the previous move: park this one.
	if (ret == -EBUSY && !force) {
		irq_set_affinity_pending(data, mask);
		ret = 0;
	}
	return ret;
}

int irq_set_affinity_locked(irq_data *data, const cpumask *mask, bool force)
{
	irq_desc *desc = irq_data_to_desc(data);
	irq_chip *chip = data->chip;
	if (!chip || !chip->irq_set_affinity)
		return -EINVAL;
	// Not activated yet and affinity applied at activation: only remember it.
	if (irqd_test(data, IRQD_AFFINITY_ON_ACTIVATE) && !irqd_is_activated(data)) {
		cpumask_copy(&desc->irq_common_data.affinity, mask);
		cpumask_copy(&desc->irq_common_data.effective_affinity, mask);
		irqd_set(data, IRQD_AFFINITY_SET);
		return 0;
	}
	int ret = 0;
	// A move already waiting is replaced, never overtaken: the new mask
	// waits behind it so the two cannot be applied out of order.
	if (irqd_can_move_in_process_context(data) && !irqd_test(data, IRQD_SETAFFINITY_PENDING))
		ret = irq_try_set_affinity(data, mask, force);
	else
		irq_set_affinity_pending(data, mask);
	if (desc->affinity_notify)
		irq_affinity_notify_schedule(desc);
	// The caller's choice outlives a later start-up, even when the chip refused it.
	irqd_set(data, IRQD_AFFINITY_SET);
	return ret;
}

int __irq_set_affinity(unsigned int irq, const cpumask *mask, bool force)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	int ret = irq_set_affinity_locked(&desc->irq_data, mask, force);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return ret;
}

int irq_setup_affinity(irq_desc *desc)
{
	static cpumask mask;
	static raw_spinlock_t mask_lock;
	irq_data *d = &desc->irq_data;
	if (!irq_can_set_affinity(d->irq))
		return 0;
	unsigned long flags;
	raw_spin_lock_irqsave(&mask_lock, flags);
	const cpumask *set = &irq_default_affinity;
	if (irqd_affinity_is_managed(d) || irqd_test(d, IRQD_AFFINITY_SET)) {
		if (cpumask_next_and(-1, &desc->irq_common_data.affinity, cpu_online_mask) < nr_cpu_ids)
			set = &desc->irq_common_data.affinity;
		else
			irqd_clear(d, IRQD_AFFINITY_SET);
	}
	cpumask_and(&mask, cpu_online_mask, set);
	if (cpumask_empty(&mask))
		cpumask_copy(&mask, cpu_online_mask);
	int node = static_cast<int>(desc->irq_common_data.node);
	if (node != NUMA_NO_NODE) {
		const cpumask *nodemask = cpumask_of_node(node);
		if (cpumask_next_and(-1, &mask, nodemask) < nr_cpu_ids)
			cpumask_and(&mask, &mask, nodemask);
	}
	int ret = irq_do_set_affinity(d, &mask, false);
	raw_spin_unlock_irqrestore(&mask_lock, flags);
	return ret;
}

int irq_set_affinity_hint(unsigned int irq, const cpumask *m)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	desc->affinity_hint = m;
	irq_put_desc_unlock(desc, flags);
	if (m)
		__irq_set_affinity(irq, m, false);
	return 0;
}

// Wake-up arming and controller state.

static int set_irq_wake_real(irq_desc *desc, unsigned int on)
{
	irq_chip *chip = desc->irq_data.chip;
	if (chip->flags & IRQCHIP_SKIP_SET_WAKE)
		return 0;
	if (chip->irq_set_wake)
		return chip->irq_set_wake(&desc->irq_data, on);
	return -ENXIO;
}

int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	int ret = 0;
	if (on) {
		if (desc->wake_depth++ == 0) {
			ret = set_irq_wake_real(desc, on);
			if (ret)
				desc->wake_depth = 0;
			else
				irqd_set(&desc->irq_data, IRQD_WAKEUP_STATE);
		}
	} else if (desc->wake_depth == 0) {
		WARN(1, "Unbalanced IRQ %d wake disable\n", irq);
	} else if (--desc->wake_depth == 0) {
		ret = set_irq_wake_real(desc, on);
		if (ret)
			desc->wake_depth = 1;
		else
			irqd_clear(&desc->irq_data, IRQD_WAKEUP_STATE);
	}
	irq_put_desc_busunlock(desc, flags);
	return ret;
}

int irq_get_irqchip_state(unsigned int irq, irqchip_irq_state which, bool *state)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
	if (!desc)
		return -EINVAL;
	int err = -EINVAL;
	for (irq_data *d = &desc->irq_data; d; d = d->parent_data) {
		if (d->chip && d->chip->irq_get_irqchip_state) {
			err = d->chip->irq_get_irqchip_state(d, which, state);
			break;
		}
	}
	irq_put_desc_busunlock(desc, flags);
	return err;
}

int irq_set_irqchip_state(unsigned int irq, irqchip_irq_state which, bool val)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
	if (!desc)
		return -EINVAL;
	int err = -EINVAL;
	for (irq_data *d = &desc->irq_data; d; d = d->parent_data) {
		if (d->chip && d->chip->irq_set_irqchip_state) {
			err = d->chip->irq_set_irqchip_state(d, which, val);
			break;
		}
	}
	irq_put_desc_busunlock(desc, flags);
	return err;
}

int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
	if (!desc)
		return -EINVAL;
	int ret = -ENOSYS;
	for (irq_data *d = &desc->irq_data; d; d = d->parent_data) {
		if (d->chip && d->chip->irq_set_vcpu_affinity) {
			ret = d->chip->irq_set_vcpu_affinity(d, vcpu_info);
			break;
		}
	}
	irq_put_desc_unlock(desc, flags);
	return ret;
}

void enable_percpu_irq(unsigned int irq, unsigned int type)
{
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	unsigned long flags;
	irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return;
	type &= IRQ_TYPE_SENSE_MASK;
	if (type == IRQ_TYPE_NONE)
		type = irqd_get_trigger_type(&desc->irq_data);
	if (type != IRQ_TYPE_NONE && __irq_set_trigger(desc, type)) {
		WARN(1, "failed to set type for IRQ%d\n", irq);
		goto out;
	}
	irq_percpu_enable(desc, cpu);
out:
	irq_put_desc_unlock(desc, flags);
}

void disable_percpu_irq(unsigned int irq)
{
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	unsigned long flags;
	irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return;
	irq_percpu_disable(desc, cpu);
	irq_put_desc_unlock(desc, flags);
}

bool irq_percpu_is_enabled(unsigned int irq)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return false;
	bool is_enabled = cpumask_test_cpu(static_cast<unsigned int>(smp_processor_id()), desc->percpu_enabled);
	irq_put_desc_unlock(desc, flags);
	return is_enabled;
}
