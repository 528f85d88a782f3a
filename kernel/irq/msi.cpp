// Generic MSI domains: any hierarchical domain becomes an MSI domain whose
// top level writes each vector's message (composed by the levels below)
// to the device; the device's vectors hang on MSI descriptors.
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/irqdesc.h>
#include <korva/irqdomain.h>
#include <korva/msi.h>
#include <korva/printk.h>
#include <korva/slab.h>
#include <korva/string.h>

int pci_msi_ignore_mask;

msi_desc *alloc_msi_entry(device *dev, int nvec, const cpumask *affinity)
{
	auto *desc = static_cast<msi_desc *>(kzalloc(sizeof(msi_desc), GFP_KERNEL));
	if (!desc)
		return nullptr;
	INIT_LIST_HEAD(&desc->list);
	desc->dev = dev;
	desc->nvec_used = static_cast<unsigned int>(nvec);
	if (affinity) {
		size_t bytes = sizeof(cpumask) * static_cast<size_t>(nvec);
		desc->affinity = static_cast<cpumask *>(kmalloc(bytes, GFP_KERNEL));
		if (!desc->affinity) {
			kfree(desc);
			return nullptr;
		}
		memcpy(desc->affinity, affinity, bytes);
	}
	return desc;
}

void free_msi_entry(msi_desc *entry)
{
	if (!entry)
		return;
	kfree(entry->affinity);
	kfree(entry);
}

void __get_cached_msi_msg(msi_desc *entry, msi_msg *msg) { *msg = entry->msg; }

void get_cached_msi_msg(unsigned int irq, msi_msg *msg)
{
	irq_data *d = irq_get_irq_data(irq);
	msi_desc *entry = d ? d->common->msi_desc : nullptr;
	BUG_ON(!entry);
	__get_cached_msi_msg(entry, msg);
}

msi_domain_info *msi_get_domain_info(irq_domain *domain) { return static_cast<msi_domain_info *>(domain->host_data); }

// The second message of a pair is only for providers that can signal level
// interrupts; anything else there is a fault of the composing levels.
static void msi_check_level(irq_domain *domain, msi_msg *msg)
{
	msi_domain_info *info = msi_get_domain_info(domain);
	irq_chip *chip = info->chip;
	if (msg[1].address_lo || msg[1].address_hi || msg[1].data)
		WARN_ON(!((info->flags & MSI_FLAG_LEVEL_CAPABLE) && chip &&
			  (chip->flags & IRQCHIP_SUPPORTS_LEVEL_MSI)));
}

int msi_domain_set_affinity(irq_data *data, const cpumask *mask, bool force)
{
	irq_data *parent = data->parent_data;
	int ret = parent->chip->irq_set_affinity(parent, mask, force);
	if (ret >= 0 && ret != IRQ_SET_MASK_OK_DONE) {
		msi_msg msg[2] = {};
		BUG_ON(irq_chip_compose_msi_msg(data, msg));
		msi_check_level(data->domain, msg);
		data->chip->irq_write_msi_msg(data, msg);
	}
	return ret;
}

static int msi_domain_activate(irq_domain *domain, irq_data *irq_data, bool)
{
	msi_msg msg[2] = {};
	BUG_ON(irq_chip_compose_msi_msg(irq_data, msg));
	msi_check_level(domain, msg);
	irq_data->chip->irq_write_msi_msg(irq_data, msg);
	return 0;
}

static void msi_domain_deactivate(irq_domain *, irq_data *irq_data)
{
	msi_msg msg[2] = {};
	irq_data->chip->irq_write_msi_msg(irq_data, msg);
}

static int msi_domain_alloc(irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg)
{
	msi_domain_info *info = msi_get_domain_info(domain);
	msi_domain_ops *ops = info->ops;
	auto *alloc = static_cast<msi_alloc_info_t *>(arg);
	unsigned long hwirq = ops->get_hwirq(info, alloc);
	if (irq_find_mapping(domain, hwirq) > 0)
		return -EEXIST;
	if (domain->parent) {
		int ret = irq_domain_alloc_irqs_parent(domain, virq, nr_irqs, arg);
		if (ret < 0)
			return ret;
	}
	for (unsigned int i = 0; i < nr_irqs; i++) {
		int ret = ops->msi_init(domain, info, virq + i, hwirq + i, alloc);
		if (ret < 0) {
			if (ops->msi_free)
				for (unsigned int j = i; j-- > 0;)
					ops->msi_free(domain, info, virq + j);
			irq_domain_free_irqs_top(domain, virq, nr_irqs);
			return ret;
		}
	}
	return 0;
}

static void msi_domain_free(irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	msi_domain_info *info = msi_get_domain_info(domain);
	if (info->ops->msi_free)
		for (unsigned int i = 0; i < nr_irqs; i++)
			info->ops->msi_free(domain, info, virq + i);
	irq_domain_free_irqs_top(domain, virq, nr_irqs);
}

static const irq_domain_ops msi_domain_ops_table = {
	.alloc = msi_domain_alloc,
	.free = msi_domain_free,
	.activate = msi_domain_activate,
	.deactivate = msi_domain_deactivate,
};

int msi_domain_ops_init(irq_domain *domain, msi_domain_info *info, unsigned int virq, unsigned long hwirq,
			msi_alloc_info_t *)
{
	irq_domain_set_hwirq_and_chip(domain, virq, hwirq, info->chip, info->chip_data);
	if (info->handler && info->handler_name) {
		__irq_set_handler(virq, info->handler, 0, info->handler_name);
		if (info->handler_data)
			irq_set_handler_data(virq, info->handler_data);
	}
	return 0;
}

static int msi_domain_ops_check(irq_domain *, msi_domain_info *, device *) { return 0; }

// Only msi_init and msi_check are set: the rest stay the creator's own.
static msi_domain_ops msi_domain_ops_default = {
	.msi_init = msi_domain_ops_init,
	.msi_check = msi_domain_ops_check,
};

static void msi_domain_update_dom_ops(msi_domain_info *info)
{
	msi_domain_ops *ops = info->ops;
	if (!ops) {
		info->ops = &msi_domain_ops_default;
		return;
	}
	if (!ops->msi_init)
		ops->msi_init = msi_domain_ops_default.msi_init;
	if (!ops->msi_check)
		ops->msi_check = msi_domain_ops_default.msi_check;
}

static void msi_domain_update_chip_ops(msi_domain_info *info)
{
	irq_chip *chip = info->chip;
	BUG_ON(!chip || !chip->irq_mask || !chip->irq_unmask);
	if (!chip->irq_set_affinity)
		chip->irq_set_affinity = msi_domain_set_affinity;
}

irq_domain *msi_create_irq_domain(fwnode_handle *fwnode, msi_domain_info *info, irq_domain *parent)
{
	if (info->flags & MSI_FLAG_USE_DEF_DOM_OPS)
		msi_domain_update_dom_ops(info);
	if (info->flags & MSI_FLAG_USE_DEF_CHIP_OPS)
		msi_domain_update_chip_ops(info);
	irq_domain *domain =
		irq_domain_create_hierarchy(parent, IRQ_DOMAIN_FLAG_MSI, 0, fwnode, &msi_domain_ops_table, info);
	if (domain && !domain->name && info->chip)
		domain->name = info->chip->name;
	return domain;
}

int msi_domain_prepare_irqs(irq_domain *domain, device *dev, int nvec, msi_alloc_info_t *arg)
{
	msi_domain_info *info = msi_get_domain_info(domain);
	msi_domain_ops *ops = info->ops;
	int ret = ops->msi_check(domain, info, dev);
	if (ret == 0 && ops->msi_prepare)
		ret = ops->msi_prepare(domain, dev, nvec, arg);
	return ret;
}

int msi_domain_populate_irqs(irq_domain *domain, device *dev, int virq_base, int nvec, msi_alloc_info_t *arg)
{
	msi_domain_info *info = msi_get_domain_info(domain);
	msi_domain_ops *ops = info->ops;
	unsigned int base = static_cast<unsigned int>(virq_base), end = base + static_cast<unsigned int>(nvec);
	msi_desc *desc;
	int ret = 0;
	for_each_msi_entry(desc, dev) {
		if (WARN_ON(!desc->irq || desc->nvec_used != 1)) {
			ret = -EINVAL;
			break;
		}
		if (desc->irq < base || desc->irq >= end)
			continue;
		if (ops->set_desc)
			ops->set_desc(arg, desc);
		ret = irq_domain_alloc_irqs_hierarchy(domain, desc->irq, 1, arg);
		if (ret)
			break;
		irq_set_msi_desc_off(desc->irq, 0, desc);
	}
	if (ret) {
		for_each_msi_entry(desc, dev)
			if (desc->irq >= base && desc->irq < end)
				irq_domain_free_irqs_common(domain, desc->irq, 1);
	}
	return ret;
}

// Reservation mode lets a vector sit parked until a handler is requested;
// that is safe only where the device can mask the vector meanwhile.
static bool msi_check_reservation_mode(irq_domain *domain, msi_domain_info *info, device *dev)
{
	if (domain->bus_token != DOMAIN_BUS_PCI_MSI)
		return false;
	if (!(info->flags & MSI_FLAG_MUST_REACTIVATE))
		return false;
	if (pci_msi_ignore_mask)
		return false;
	if (list_empty(&dev->msi_list))
		return false;
	msi_desc *desc = list_first_entry(&dev->msi_list, &msi_desc::list);
	return desc->msi_attrib.is_msix || desc->msi_attrib.maskbit;
}

int msi_domain_alloc_irqs(irq_domain *domain, device *dev, int nvec)
{
	msi_domain_info *info = msi_get_domain_info(domain);
	msi_domain_ops *ops = info->ops;
	msi_alloc_info_t arg;
	memset(&arg, 0, sizeof(arg));
	int ret = msi_domain_prepare_irqs(domain, dev, nvec, &arg);
	if (ret)
		return ret;
	msi_desc *desc;
	for_each_msi_entry(desc, dev) {
		if (ops->set_desc)
			ops->set_desc(&arg, desc);
		int virq = __irq_domain_alloc_irqs(domain, -1, desc->nvec_used, dev_to_node(dev), &arg, false,
						   desc->affinity);
		if (virq < 0) {
			ret = -ENOSPC;
			if (ops->handle_error)
				ret = ops->handle_error(domain, desc, ret);
			if (ops->msi_finish)
				ops->msi_finish(&arg, ret);
			return ret;
		}
		for (unsigned int i = 0; i < desc->nvec_used; i++)
			irq_set_msi_desc_off(static_cast<unsigned int>(virq), i, desc);
	}
	if (ops->msi_finish)
		ops->msi_finish(&arg, 0);

	bool can_reserve = msi_check_reservation_mode(domain, info, dev);
	if (info->flags & MSI_FLAG_ACTIVATE_EARLY) {
		for_each_msi_entry(desc, dev) {
			for (unsigned int i = 0; i < desc->nvec_used; i++) {
				unsigned int virq = desc->irq + i;
				if (i == 0)
					pr_debug("irq [%d-%d] for MSI\n", virq, virq + desc->nvec_used - 1);
				irq_data *irq_data = irq_domain_get_irq_data(domain, virq);
				if (!can_reserve) {
					irqd_clear(irq_data, IRQD_CAN_RESERVE);
					if (domain->flags & IRQ_DOMAIN_MSI_NOMASK_QUIRK)
						irqd_set(irq_data, IRQD_MSI_NOMASK_QUIRK);
				}
				ret = irq_domain_activate_irq(irq_data, can_reserve);
				if (ret) {
					msi_domain_free_irqs(domain, dev);
					return ret;
				}
			}
		}
	}
	// Activated for real, with a final vector, when a handler is requested.
	if (can_reserve) {
		for_each_msi_entry(desc, dev)
			for (unsigned int i = 0; i < desc->nvec_used; i++)
				irqd_clear(irq_domain_get_irq_data(domain, desc->irq + i), IRQD_ACTIVATED);
	}
	return 0;
}

void msi_domain_free_irqs(irq_domain *domain, device *dev)
{
	msi_desc *desc;
	for_each_msi_entry(desc, dev) {
		if (!desc->irq)
			continue;
		for (unsigned int i = 0; i < desc->nvec_used; i++) {
			irq_data *irq_data = irq_domain_get_irq_data(domain, desc->irq + i);
			if (irq_data && irqd_is_activated(irq_data))
				irq_domain_deactivate_irq(irq_data);
		}
	}
	for_each_msi_entry(desc, dev) {
		if (desc->irq) {
			irq_domain_free_irqs(desc->irq, desc->nvec_used);
			desc->irq = 0;
		}
	}
}

void msi_desc_set_irq(msi_desc *entry, unsigned int irq) { entry->irq = irq; }
