// Flow handlers and the controller primitives they are built from.
#include "internals.h"
#include <korva/bug.h>
#include <korva/errno.h>
#include <asm/processor.h>
#include <korva/irqflags.h>
#include <korva/printk.h>
#include <korva/smp.h>

static irqreturn_t bad_chained_irq(int irq, void *)
{
	WARN_ONCE(true, "Chained irq %d should not call an action\n", irq);
	return IRQ_NONE;
}

static irqaction chained_action = {.handler = bad_chained_irq};

// Masking and acknowledging.

void mask_irq(irq_desc *desc)
{
	if (irqd_irq_masked(&desc->irq_data))
		return;
	if (desc->irq_data.chip->irq_mask) {
		desc->irq_data.chip->irq_mask(&desc->irq_data);
		irqd_set(&desc->irq_data, IRQD_IRQ_MASKED);
	}
}

void unmask_irq(irq_desc *desc)
{
	if (!irqd_irq_masked(&desc->irq_data))
		return;
	if (desc->irq_data.chip->irq_unmask) {
		desc->irq_data.chip->irq_unmask(&desc->irq_data);
		irqd_clear(&desc->irq_data, IRQD_IRQ_MASKED);
	}
}

void unmask_threaded_irq(irq_desc *desc)
{
	irq_chip *chip = desc->irq_data.chip;
	if (chip->flags & IRQCHIP_EOI_THREADED)
		chip->irq_eoi(&desc->irq_data);
	unmask_irq(desc);
}

static void mask_ack_irq(irq_desc *desc)
{
	irq_chip *chip = desc->irq_data.chip;
	if (chip->irq_mask_ack) {
		chip->irq_mask_ack(&desc->irq_data);
		irqd_set(&desc->irq_data, IRQD_IRQ_MASKED);
	} else {
		mask_irq(desc);
		if (chip->irq_ack)
			chip->irq_ack(&desc->irq_data);
	}
}

static bool irq_check_poll(irq_desc *desc)
{
	if (!(istate(desc) & IRQS_POLL_INPROGRESS))
		return false;
	return irq_wait_for_poll(desc);
}

static bool irq_may_run(irq_desc *desc)
{
	if (!irqd_test(&desc->irq_data, IRQD_IRQ_INPROGRESS | IRQD_WAKEUP_ARMED))
		return true;
	return irq_check_poll(desc);
}

// Start-up, shutdown, enable, disable.

static int __irq_startup(irq_desc *desc)
{
	irq_data *d = &desc->irq_data;
	int ret = 0;
	WARN_ON_ONCE(!irqd_is_activated(d));
	if (d->chip->irq_startup) {
		ret = static_cast<int>(d->chip->irq_startup(d));
		irqd_clear(d, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
	} else {
		irq_enable(desc);
	}
	irqd_set(d, IRQD_IRQ_STARTED);
	return ret;
}

static int __irq_startup_managed(irq_desc *desc, const cpumask *aff, bool force)
{
	irq_data *d = &desc->irq_data;
	irqd_clear(d, IRQD_MANAGED_SHUTDOWN);
	if (cpumask_next_and(-1, aff, cpu_online_mask) >= nr_cpu_ids) {
		WARN_ON_ONCE(force);
		irqd_set(d, IRQD_MANAGED_SHUTDOWN);
		return IRQ_STARTUP_ABORT;
	}
	if (WARN_ON(irq_domain_activate_irq(d, false))) {
		irqd_set(d, IRQD_MANAGED_SHUTDOWN);
		return IRQ_STARTUP_ABORT;
	}
	return IRQ_STARTUP_MANAGED;
}

int irq_startup(irq_desc *desc, bool resend, bool force)
{
	irq_data *d = &desc->irq_data;
	const cpumask *aff = irq_data_get_affinity_mask(d);
	int ret = 0;

	desc->depth = 0;
	if (irqd_is_started(d)) {
		irq_enable(desc);
	} else if (!irqd_affinity_is_managed(d)) {
		if (d->chip->flags & IRQCHIP_AFFINITY_PRE_STARTUP) {
			irq_setup_affinity(desc);
			ret = __irq_startup(desc);
		} else {
			ret = __irq_startup(desc);
			irq_setup_affinity(desc);
		}
	} else {
		switch (__irq_startup_managed(desc, aff, force)) {
		case IRQ_STARTUP_MANAGED:
			irq_do_set_affinity(d, aff, false);
			ret = __irq_startup(desc);
			break;
		case IRQ_STARTUP_ABORT:
			return 0;
		}
	}
	if (resend)
		check_irq_resend(desc);
	return ret;
}

int irq_activate(irq_desc *desc)
{
	irq_data *d = &desc->irq_data;
	if (!irqd_affinity_is_managed(d))
		return irq_domain_activate_irq(d, false);
	return 0;
}

int irq_activate_and_startup(irq_desc *desc, bool resend)
{
	if (WARN_ON(irq_activate(desc)))
		return 0;
	return irq_startup(desc, resend, true);
}

static void __irq_disable(irq_desc *desc, bool mask);

void irq_shutdown(irq_desc *desc)
{
	irq_data *d = &desc->irq_data;
	if (!irqd_is_started(d))
		return;
	desc->depth = 1;
	if (d->chip->irq_shutdown) {
		d->chip->irq_shutdown(d);
		irqd_set(d, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
	} else {
		__irq_disable(desc, true);
	}
	irqd_clear(d, IRQD_IRQ_STARTED);
}

void irq_shutdown_and_deactivate(irq_desc *desc)
{
	irq_shutdown(desc);
	irq_domain_deactivate_irq(&desc->irq_data);
}

void irq_enable(irq_desc *desc)
{
	irq_data *d = &desc->irq_data;
	if (!irqd_irq_disabled(d)) {
		unmask_irq(desc);
		return;
	}
	irqd_clear(d, IRQD_IRQ_DISABLED);
	if (d->chip->irq_enable) {
		d->chip->irq_enable(d);
		irqd_clear(d, IRQD_IRQ_MASKED);
	} else {
		unmask_irq(desc);
	}
}

static void __irq_disable(irq_desc *desc, bool mask)
{
	irq_data *d = &desc->irq_data;
	if (irqd_irq_disabled(d)) {
		if (mask)
			mask_irq(desc);
		return;
	}
	irqd_set(d, IRQD_IRQ_DISABLED);
	if (d->chip->irq_disable) {
		d->chip->irq_disable(d);
		irqd_set(d, IRQD_IRQ_MASKED);
	} else if (mask) {
		mask_irq(desc);
	}
}

void irq_disable(irq_desc *desc) { __irq_disable(desc, irq_settings_has(desc, IRQ_DISABLE_UNLAZY)); }

void irq_percpu_enable(irq_desc *desc, unsigned int cpu)
{
	irq_chip *chip = desc->irq_data.chip;
	if (chip->irq_enable)
		chip->irq_enable(&desc->irq_data);
	else if (chip->irq_unmask)
		chip->irq_unmask(&desc->irq_data);
	cpumask_set_cpu(cpu, desc->percpu_enabled);
}

void irq_percpu_disable(irq_desc *desc, unsigned int cpu)
{
	irq_chip *chip = desc->irq_data.chip;
	if (chip->irq_disable)
		chip->irq_disable(&desc->irq_data);
	else if (chip->irq_mask)
		chip->irq_mask(&desc->irq_data);
	cpumask_clear_cpu(cpu, desc->percpu_enabled);
}

void check_irq_resend(irq_desc *desc)
{
	if (irq_settings_is_level(desc)) {
		istate(desc) &= ~IRQS_PENDING;
		return;
	}
	if (istate(desc) & IRQS_REPLAY)
		return;
	if (istate(desc) & IRQS_PENDING) {
		istate(desc) &= ~IRQS_PENDING;
		istate(desc) |= IRQS_REPLAY;
		if (desc->irq_data.chip->irq_retrigger)
			desc->irq_data.chip->irq_retrigger(&desc->irq_data);
	}
}

int __irq_set_trigger(irq_desc *desc, unsigned long flags)
{
	irq_chip *chip = desc->irq_data.chip;
	irq_data *d = &desc->irq_data;
	if (!chip || !chip->irq_set_type) {
		pr_debug("genirq: No set_type function for IRQ %d (%s)\n", d->irq,
			 chip && chip->name ? chip->name : "unknown");
		return 0;
	}
	bool unmask = false;
	if (chip->flags & IRQCHIP_SET_TYPE_MASKED) {
		if (!irqd_irq_masked(d))
			mask_irq(desc);
		if (!irqd_irq_disabled(d))
			unmask = true;
	}
	flags &= IRQ_TYPE_SENSE_MASK;
	int ret = chip->irq_set_type(d, static_cast<unsigned int>(flags));
	switch (ret) {
	case IRQ_SET_MASK_OK:
	case IRQ_SET_MASK_OK_DONE:
		irqd_set_trigger_type(d, static_cast<unsigned int>(flags));
		[[fallthrough]];
	case IRQ_SET_MASK_OK_NOCOPY: {
		unsigned int t = irqd_get_trigger_type(d);
		desc->status_use_accessors = (desc->status_use_accessors & ~IRQ_TYPE_SENSE_MASK) | t;
		irqd_clear(d, IRQD_LEVEL);
		irq_settings_clr(desc, IRQ_LEVEL);
		if (t & IRQ_TYPE_LEVEL_MASK) {
			irq_settings_set(desc, IRQ_LEVEL);
			irqd_set(d, IRQD_LEVEL);
		}
		ret = 0;
		break;
	}
	default:
		pr_err("genirq: Setting trigger mode %lu for irq %u failed (%pF)\n", flags, d->irq,
		       chip->irq_set_type);
	}
	if (unmask)
		unmask_irq(desc);
	return ret;
}

// Installing flow handlers.

static void __irq_do_set_handler(irq_desc *desc, irq_flow_handler_t handle, int is_chained,
				 const char *name)
{
	if (!handle) {
		handle = handle_bad_irq;
	} else {
		irq_data *d = &desc->irq_data;
		while (d && d->chip == &no_irq_chip)
			d = d->parent_data;
		if (WARN_ON(!d || d->chip == &no_irq_chip))
			return;
		// A chained handler needs a real chip on the top level itself.
		if (WARN_ON(is_chained && desc->irq_data.chip == &no_irq_chip))
			return;
	}

	if (handle == handle_bad_irq) {
		if (desc->irq_data.chip != &no_irq_chip)
			mask_ack_irq(desc);
		irqd_set(&desc->irq_data, IRQD_IRQ_DISABLED);
		if (is_chained)
			desc->action = nullptr;
		desc->depth = 1;
	}
	desc->handle_irq = handle;
	desc->name = name;

	if (handle != handle_bad_irq && is_chained) {
		unsigned int type = irqd_get_trigger_type(&desc->irq_data);
		if (type != IRQ_TYPE_NONE) {
			__irq_set_trigger(desc, type);
			desc->handle_irq = handle;
		}
		irq_settings_set(desc, IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD);
		desc->action = &chained_action;
		irq_activate_and_startup(desc, true);
	}
}

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
	if (!desc)
		return;
	__irq_do_set_handler(desc, handle, is_chained, name);
	irq_put_desc_busunlock(desc, flags);
}

void irq_set_chip_and_handler_name(unsigned int irq, irq_chip *chip, irq_flow_handler_t handle,
				   const char *name)
{
	irq_set_chip(irq, chip);
	__irq_set_handler(irq, handle, 0, name);
}

void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
	if (!desc)
		return;
	desc->irq_common_data.handler_data = data;
	__irq_do_set_handler(desc, handle, 1, nullptr);
	irq_put_desc_busunlock(desc, flags);
}

int irq_set_irq_type(unsigned int irq, unsigned int type)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	int ret = __irq_set_trigger(desc, type);
	irq_put_desc_busunlock(desc, flags);
	return ret;
}

// Flow handlers.

void handle_simple_irq(irq_desc *desc)
{
	raw_spin_lock(&desc->lock);
	if (!irq_may_run(desc))
		goto out;
	istate(desc) &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (unlikely(!desc->action || irqd_irq_disabled(&desc->irq_data))) {
		istate(desc) |= IRQS_PENDING;
		goto out;
	}
	kstat_incr_irqs_this_cpu(desc);
	handle_irq_event(desc);
out:
	raw_spin_unlock(&desc->lock);
}

void handle_untracked_irq(irq_desc *desc)
{
	raw_spin_lock(&desc->lock);
	if (!irq_may_run(desc))
		goto out;
	istate(desc) &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (unlikely(!desc->action || irqd_irq_disabled(&desc->irq_data))) {
		istate(desc) |= IRQS_PENDING;
		goto out;
	}
	istate(desc) &= ~IRQS_PENDING;
	irqd_set(&desc->irq_data, IRQD_IRQ_INPROGRESS);
	raw_spin_unlock(&desc->lock);
	__handle_irq_event_percpu(desc);
	raw_spin_lock(&desc->lock);
	irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);
out:
	raw_spin_unlock(&desc->lock);
}

static void cond_unmask_irq(irq_desc *desc)
{
	if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data) && !desc->threads_oneshot)
		unmask_irq(desc);
}

void handle_level_irq(irq_desc *desc)
{
	raw_spin_lock(&desc->lock);
	mask_ack_irq(desc);
	if (!irq_may_run(desc))
		goto out;
	istate(desc) &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (unlikely(!desc->action || irqd_irq_disabled(&desc->irq_data))) {
		istate(desc) |= IRQS_PENDING;
		goto out;
	}
	kstat_incr_irqs_this_cpu(desc);
	handle_irq_event(desc);
	cond_unmask_irq(desc);
out:
	raw_spin_unlock(&desc->lock);
}

static void cond_unmask_eoi_irq(irq_desc *desc, irq_chip *chip)
{
	if (!(istate(desc) & IRQS_ONESHOT)) {
		chip->irq_eoi(&desc->irq_data);
		return;
	}
	if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data) && !desc->threads_oneshot) {
		chip->irq_eoi(&desc->irq_data);
		unmask_irq(desc);
	} else if (!(chip->flags & IRQCHIP_EOI_THREADED)) {
		chip->irq_eoi(&desc->irq_data);
	}
}

void handle_fasteoi_irq(irq_desc *desc)
{
	irq_chip *chip = desc->irq_data.chip;
	raw_spin_lock(&desc->lock);
	if (!irq_may_run(desc))
		goto out;
	istate(desc) &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (unlikely(!desc->action || irqd_irq_disabled(&desc->irq_data))) {
		istate(desc) |= IRQS_PENDING;
		mask_irq(desc);
		goto out;
	}
	kstat_incr_irqs_this_cpu(desc);
	if (istate(desc) & IRQS_ONESHOT)
		mask_irq(desc);
	handle_irq_event(desc);
	cond_unmask_eoi_irq(desc, chip);
	raw_spin_unlock(&desc->lock);
	return;
out:
	if (!(chip->flags & IRQCHIP_EOI_IF_HANDLED))
		chip->irq_eoi(&desc->irq_data);
	raw_spin_unlock(&desc->lock);
}

void handle_edge_irq(irq_desc *desc)
{
	raw_spin_lock(&desc->lock);
	istate(desc) &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (!irq_may_run(desc) || irqd_irq_disabled(&desc->irq_data) || !desc->action) {
		istate(desc) |= IRQS_PENDING;
		mask_ack_irq(desc);
		goto out;
	}
	kstat_incr_irqs_this_cpu(desc);
	desc->irq_data.chip->irq_ack(&desc->irq_data);
	do {
		if (unlikely(!desc->action)) {
			mask_irq(desc);
			goto out;
		}
		if (unlikely(istate(desc) & IRQS_PENDING)) {
			if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data))
				unmask_irq(desc);
		}
		handle_irq_event(desc);
	} while ((istate(desc) & IRQS_PENDING) && !irqd_irq_disabled(&desc->irq_data));
out:
	raw_spin_unlock(&desc->lock);
}

void handle_percpu_irq(irq_desc *desc)
{
	irq_chip *chip = desc->irq_data.chip;
	__kstat_incr_irqs_this_cpu_percpu(desc);
	if (chip->irq_ack)
		chip->irq_ack(&desc->irq_data);
	handle_irq_event_percpu(desc);
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

// The per-CPU cookie of a per-CPU-device action: a per-CPU variable's
// address, offset to this CPU's copy.
static void *this_cpu_cookie(void *percpu_dev_id)
{
	return per_cpu_ptr(static_cast<char *>(percpu_dev_id), static_cast<unsigned int>(smp_processor_id()));
}

void handle_percpu_devid_irq(irq_desc *desc)
{
	irq_chip *chip = desc->irq_data.chip;
	irqaction *action = desc->action;
	unsigned int irq = irq_desc_get_irq(desc);

	__kstat_incr_irqs_this_cpu_percpu(desc);
	if (chip->irq_ack)
		chip->irq_ack(&desc->irq_data);
	if (likely(action)) {
		action->handler(static_cast<int>(irq), this_cpu_cookie(action->percpu_dev_id));
	} else {
		unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
		bool enabled = desc->percpu_enabled && cpumask_test_cpu(cpu, desc->percpu_enabled);
		if (enabled)
			irq_percpu_disable(desc, cpu);
		static bool once;
		if (!once) {
			once = true;
			pr_err("Spurious%s percpu IRQ%u on CPU%u\n", enabled ? " and unmasked" : "", irq, cpu);
		}
	}
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

void handle_nested_irq(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	irqreturn_t ret = IRQ_NONE;
	raw_spin_lock_irq(&desc->lock);
	istate(desc) &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (unlikely(!desc->action || irqd_irq_disabled(&desc->irq_data))) {
		istate(desc) |= IRQS_PENDING;
		raw_spin_unlock_irq(&desc->lock);
		return;
	}
	kstat_incr_irqs_this_cpu(desc);
	irqd_set(&desc->irq_data, IRQD_IRQ_INPROGRESS);
	raw_spin_unlock_irq(&desc->lock);

	for (irqaction *a = desc->action; a; a = a->next)
		ret |= a->thread_fn(static_cast<int>(irq), a->dev_id);
	if (!noirqdebug)
		note_interrupt(desc, ret);

	raw_spin_lock_irq(&desc->lock);
	irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);
	raw_spin_unlock_irq(&desc->lock);
}

// Forwarding to the parent level of a hierarchy.

void irq_chip_enable_parent(irq_data *data)
{
	data = data->parent_data;
	if (data->chip->irq_enable)
		data->chip->irq_enable(data);
	else
		data->chip->irq_unmask(data);
}

void irq_chip_disable_parent(irq_data *data)
{
	data = data->parent_data;
	if (data->chip->irq_disable)
		data->chip->irq_disable(data);
	else
		data->chip->irq_mask(data);
}

void irq_chip_ack_parent(irq_data *data) { data->parent_data->chip->irq_ack(data->parent_data); }
void irq_chip_mask_parent(irq_data *data) { data->parent_data->chip->irq_mask(data->parent_data); }
void irq_chip_unmask_parent(irq_data *data) { data->parent_data->chip->irq_unmask(data->parent_data); }
void irq_chip_eoi_parent(irq_data *data) { data->parent_data->chip->irq_eoi(data->parent_data); }

int irq_chip_set_affinity_parent(irq_data *data, const cpumask *dest, bool force)
{
	data = data->parent_data;
	if (data->chip->irq_set_affinity)
		return data->chip->irq_set_affinity(data, dest, force);
	return -ENOSYS;
}

int irq_chip_set_type_parent(irq_data *data, unsigned int type)
{
	data = data->parent_data;
	if (data->chip->irq_set_type)
		return data->chip->irq_set_type(data, type);
	return -ENOSYS;
}

int irq_chip_set_vcpu_affinity_parent(irq_data *data, void *vcpu_info)
{
	data = data->parent_data;
	if (data->chip->irq_set_vcpu_affinity)
		return data->chip->irq_set_vcpu_affinity(data, vcpu_info);
	return -ENOSYS;
}

int irq_chip_set_wake_parent(irq_data *data, unsigned int on)
{
	data = data->parent_data;
	if (data->chip->flags & IRQCHIP_SKIP_SET_WAKE)
		return 0;
	if (data->chip->irq_set_wake)
		return data->chip->irq_set_wake(data, on);
	return -ENOSYS;
}

int irq_chip_retrigger_hierarchy(irq_data *data)
{
	for (data = data->parent_data; data; data = data->parent_data)
		if (data->chip && data->chip->irq_retrigger)
			return data->chip->irq_retrigger(data);
	return 0;
}

int irq_chip_compose_msi_msg(irq_data *data, msi_msg *msg)
{
	irq_data *pos = nullptr;
	for (; data; data = data->parent_data)
		if (data->chip && data->chip->irq_compose_msi_msg)
			pos = data;
	if (!pos)
		return -ENOSYS;
	pos->chip->irq_compose_msi_msg(pos, msg);
	return 0;
}

int irq_chip_pm_get(irq_data *) { return 0; }
int irq_chip_pm_put(irq_data *) { return 0; }

static void irq_cpu_notify(bool online)
{
	unsigned int irq;
	for_each_active_irq(irq) {
		irq_desc *desc = irq_to_desc(irq);
		if (!desc)
			continue;
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		irq_chip *chip = desc->irq_data.chip;
		auto fn = online ? chip->irq_cpu_online : chip->irq_cpu_offline;
		if (chip && fn &&
		    (!(chip->flags & IRQCHIP_ONOFFLINE_ENABLED) || !irqd_irq_disabled(&desc->irq_data)))
			fn(&desc->irq_data);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
	}
}

void irq_cpu_online(void) { irq_cpu_notify(true); }
void irq_cpu_offline(void) { irq_cpu_notify(false); }
