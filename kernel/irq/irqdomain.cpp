// Interrupt domains: creation and naming, flat association and lookup,
// hierarchical allocation, freeing and activation.
#include "internals.h"
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/irqdomain.h>
#include <korva/printk.h>
#include <korva/rcupdate.h>
#include <korva/slab.h>
#include <korva/sprintf.h>
#include <korva/string.h>

static LIST_HEAD(irq_domain_list);
static DEFINE_MUTEX(irq_domain_mutex);
irq_domain *irq_default_domain;
static int unknown_domains;

struct fwnode_operations {};
const fwnode_operations irqchip_fwnode_ops = {};

namespace {

struct domain_lock {
	domain_lock() { mutex_lock(&irq_domain_mutex); }
	~domain_lock() { mutex_unlock(&irq_domain_mutex); }
};

void irq_domain_set_mapping(irq_domain *domain, unsigned long hwirq, irq_data *irq_data)
{
	if (hwirq < domain->revmap_size) {
		domain->linear_revmap[hwirq] = irq_data->irq;
	} else {
		mutex_lock(&domain->revmap_tree_mutex);
		radix_tree_insert(&domain->revmap_tree, hwirq, irq_data);
		mutex_unlock(&domain->revmap_tree_mutex);
	}
}

void irq_domain_clear_mapping(irq_domain *domain, unsigned long hwirq)
{
	if (hwirq < domain->revmap_size) {
		domain->linear_revmap[hwirq] = 0;
	} else {
		mutex_lock(&domain->revmap_tree_mutex);
		radix_tree_delete(&domain->revmap_tree, hwirq);
		mutex_unlock(&domain->revmap_tree_mutex);
	}
}

// A nameless domain takes the name of the first chip it maps.
void name_from_chip(irq_domain *domain, irq_data *d)
{
	if (!domain->name && d->chip)
		domain->name = d->chip->name;
}

void irq_domain_insert_irq(unsigned int virq)
{
	for (irq_data *data = irq_get_irq_data(virq); data; data = data->parent_data) {
		irq_domain *domain = data->domain;
		domain->mapcount++;
		irq_domain_set_mapping(domain, data->hwirq, data);
		name_from_chip(domain, data);
	}
	irq_clear_status_flags(virq, IRQ_NOREQUEST);
}

void irq_domain_remove_irq(unsigned int virq)
{
	irq_set_status_flags(virq, IRQ_NOREQUEST);
	irq_set_chip_and_handler(virq, nullptr, nullptr);
	synchronize_irq(virq);
	smp_mb();
	for (irq_data *data = irq_get_irq_data(virq); data; data = data->parent_data) {
		irq_domain *domain = data->domain;
		domain->mapcount--;
		irq_domain_clear_mapping(domain, data->hwirq);
	}
}

void irq_domain_free_irq_data(unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		irq_data *top = irq_get_irq_data(virq + i);
		irq_data *tmp = top->parent_data;
		top->parent_data = nullptr;
		top->domain = nullptr;
		while (tmp) {
			irq_data *next = tmp->parent_data;
			kfree(tmp);
			tmp = next;
		}
	}
}

int irq_domain_alloc_irq_data(irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		irq_data *level = irq_get_irq_data(virq + i);
		level->domain = domain;
		for (irq_domain *parent = domain->parent; parent; parent = parent->parent) {
			irq_data *child = level;
			level = static_cast<irq_data *>(kzalloc(sizeof(irq_data), GFP_KERNEL));
			if (!level) {
				irq_domain_free_irq_data(virq, i + 1);
				return -ENOMEM;
			}
			child->parent_data = level;
			level->irq = child->irq;
			level->common = child->common;
			level->domain = parent;
		}
	}
	return 0;
}

void __irq_domain_free_hierarchy(irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs)
{
	if (!domain->ops->free)
		return;
	for (unsigned int i = 0; i < nr_irqs; i++)
		if (irq_domain_get_irq_data(domain, irq_base + i))
			domain->ops->free(domain, irq_base + i, 1);
}

int irq_domain_alloc_descs(int virq, unsigned int cnt, unsigned long hwirq, int node,
			   const cpumask *affinity)
{
	if (virq >= 0)
		return __irq_alloc_descs(virq, static_cast<unsigned int>(virq), cnt, node, nullptr, affinity);
	unsigned int hint = static_cast<unsigned int>(hwirq % static_cast<unsigned long>(nr_irqs));
	if (hint == 0)
		hint++;
	virq = __irq_alloc_descs(-1, hint, cnt, node, nullptr, affinity);
	if (virq <= 0 && hint > 1)
		virq = __irq_alloc_descs(-1, 1, cnt, node, nullptr, affinity);
	return virq;
}

int __irq_domain_activate_irq(irq_data *irqd, bool reserve);

void __irq_domain_deactivate_irq(irq_data *irq_data)
{
	if (irq_data && irq_data->domain) {
		irq_domain *domain = irq_data->domain;
		if (domain->ops->deactivate)
			domain->ops->deactivate(domain, irq_data);
		if (irq_data->parent_data)
			__irq_domain_deactivate_irq(irq_data->parent_data);
	}
}

int __irq_domain_activate_irq(irq_data *irqd, bool reserve)
{
	int ret = 0;
	if (irqd && irqd->domain) {
		irq_domain *domain = irqd->domain;
		if (irqd->parent_data)
			ret = __irq_domain_activate_irq(irqd->parent_data, reserve);
		if (!ret && domain->ops->activate) {
			ret = domain->ops->activate(domain, irqd, reserve);
			// Undo the levels above the root that did activate.
			if (ret && irqd->parent_data)
				__irq_domain_deactivate_irq(irqd->parent_data);
		}
	}
	return ret;
}

} // namespace

irq_domain *__irq_domain_add(fwnode_handle *fwnode, int size, unsigned long hwirq_max, int direct_max,
			     const irq_domain_ops *ops, void *host_data)
{
	size_t bytes = sizeof(irq_domain) + sizeof(u32) * static_cast<unsigned int>(size);
	auto *domain = static_cast<irq_domain *>(kzalloc(bytes, GFP_KERNEL));
	if (WARN_ON(!domain))
		return nullptr;

	if (is_fwnode_irqchip(fwnode)) {
		auto *fwid = container_of(fwnode, irqchip_fwid, fwnode);
		switch (fwid->type) {
		case IRQCHIP_FWNODE_NAMED:
		case IRQCHIP_FWNODE_NAMED_ID:
			domain->name = kstrdup(fwid->name, GFP_KERNEL);
			if (!domain->name) {
				kfree(domain);
				return nullptr;
			}
			domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
			break;
		default:
			domain->name = fwid->name;
			break;
		}
		domain->fwnode = fwnode;
	} else if (fwnode) {
		// INTERIM (docs/interim.md): no ACPI namespace yet, so no ACPI
		// device node can name a domain.
		domain->fwnode = fwnode;
	}
	if (!domain->name) {
		if (fwnode)
			pr_err("irq: Invalid fwnode type for irqdomain\n");
		domain->name = kasprintf(GFP_KERNEL, "unknown-%d", ++unknown_domains);
		if (!domain->name) {
			kfree(domain);
			return nullptr;
		}
		domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
	}

	INIT_RADIX_TREE(&domain->revmap_tree, GFP_KERNEL);
	mutex_init(&domain->revmap_tree_mutex);
	domain->ops = ops;
	domain->host_data = host_data;
	domain->hwirq_max = hwirq_max;
	domain->revmap_size = static_cast<u32>(size);
	domain->revmap_direct_max_irq = static_cast<u32>(direct_max);
	if (ops->alloc)
		domain->flags |= IRQ_DOMAIN_FLAG_HIERARCHY;

	// INTERIM (docs/interim.md): no debugfs, so no domain files.
	domain_lock l;
	list_add(&domain->link, &irq_domain_list);
	return domain;
}

void irq_domain_remove(irq_domain *domain)
{
	{
		domain_lock l;
		WARN_ON(!radix_tree_empty(&domain->revmap_tree));
		list_del(&domain->link);
		if (irq_default_domain == domain)
			irq_default_domain = nullptr;
	}
	if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED)
		kfree(const_cast<char *>(domain->name));
	kfree(domain);
}

irq_domain *irq_domain_create_hierarchy(irq_domain *parent, unsigned int flags, unsigned int size,
					fwnode_handle *fwnode, const irq_domain_ops *ops, void *host_data)
{
	irq_domain *domain = size ? irq_domain_create_linear(fwnode, size, ops, host_data)
				  : irq_domain_create_tree(fwnode, ops, host_data);
	if (domain) {
		domain->parent = parent;
		domain->flags |= flags;
	}
	return domain;
}

irq_domain *irq_domain_add_simple(device_node *, unsigned int size, unsigned int first_irq,
				  const irq_domain_ops *ops, void *host_data)
{
	irq_domain *domain = __irq_domain_add(nullptr, static_cast<int>(size), size, 0, ops, host_data);
	if (!domain)
		return nullptr;
	if (first_irq > 0) {
		int ret = irq_alloc_descs(static_cast<int>(first_irq), first_irq, size, -1);
		if (ret < 0)
			pr_info("irq: Cannot allocate irq_descs @ IRQ%d, assuming pre-allocated\n", first_irq);
		irq_domain_associate_many(domain, first_irq, 0, static_cast<int>(size));
	}
	return domain;
}

irq_domain *irq_domain_add_legacy(device_node *, unsigned int size, unsigned int first_irq,
				  unsigned long first_hwirq, const irq_domain_ops *ops, void *host_data)
{
	irq_domain *domain = __irq_domain_add(nullptr, static_cast<int>(first_hwirq + size), first_hwirq + size, 0, ops,
					      host_data);
	if (domain)
		irq_domain_associate_many(domain, first_irq, first_hwirq, static_cast<int>(size));
	return domain;
}

fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name, void *data)
{
	auto *fwid = static_cast<irqchip_fwid *>(kzalloc(sizeof(irqchip_fwid), GFP_KERNEL));
	char *n;
	switch (type) {
	case IRQCHIP_FWNODE_NAMED:
		n = kasprintf(GFP_KERNEL, "%s", name);
		break;
	case IRQCHIP_FWNODE_NAMED_ID:
		n = kasprintf(GFP_KERNEL, "%s-%d", name, id);
		break;
	default:
		n = kasprintf(GFP_KERNEL, "irqchip@%p", data);
		break;
	}
	if (!fwid || !n) {
		kfree(fwid);
		kfree(n);
		return nullptr;
	}
	fwid->type = type;
	fwid->name = n;
	fwid->data = data;
	fwid->fwnode.ops = &irqchip_fwnode_ops;
	return &fwid->fwnode;
}

void irq_domain_free_fwnode(fwnode_handle *fwnode)
{
	if (WARN_ON(!is_fwnode_irqchip(fwnode)))
		return;
	auto *fwid = container_of(fwnode, irqchip_fwid, fwnode);
	kfree(fwid->name);
	kfree(fwid);
}

void irq_domain_update_bus_token(irq_domain *domain, irq_domain_bus_token bus_token)
{
	if (domain->bus_token == bus_token)
		return;
	domain_lock l;
	domain->bus_token = bus_token;
	char *name = kasprintf(GFP_KERNEL, "%s-%d", domain->name, bus_token);
	if (!name)
		return;
	if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED)
		kfree(const_cast<char *>(domain->name));
	else
		domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
	domain->name = name;
}

void irq_set_default_host(irq_domain *domain) { irq_default_domain = domain; }

irq_domain *irq_find_matching_fwspec(irq_fwspec *fwspec, irq_domain_bus_token bus_token)
{
	fwnode_handle *fwnode = fwspec->fwnode;
	domain_lock l;
	irq_domain *h;
	list_for_each_entry(h, &irq_domain_list, &irq_domain::link) {
		int rc;
		if (h->ops->select && fwspec->param_count)
			rc = h->ops->select(h, fwspec, bus_token);
		else if (h->ops->match)
			rc = h->ops->match(h, nullptr, bus_token);
		else
			rc = fwnode && h->fwnode == fwnode && (bus_token == DOMAIN_BUS_ANY || h->bus_token == bus_token);
		if (rc)
			return h;
	}
	return nullptr;
}

int irq_domain_associate(irq_domain *domain, unsigned int virq, unsigned long hwirq)
{
	irq_data *irq_data = irq_get_irq_data(virq);
	if (WARN(hwirq >= domain->hwirq_max, "error: hwirq 0x%x is too large for %s\n", static_cast<int>(hwirq),
		 domain->name))
		return -EINVAL;
	if (WARN(!irq_data, "error: virq%i is not allocated", virq))
		return -EINVAL;
	if (WARN(irq_data->domain, "error: virq%i is already associated", virq))
		return -EINVAL;

	domain_lock l;
	irq_data->hwirq = hwirq;
	irq_data->domain = domain;
	if (domain->ops->map) {
		int ret = domain->ops->map(domain, virq, hwirq);
		if (ret != 0) {
			if (ret != -EPERM)
				pr_info("irq: %s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n", domain->name, hwirq,
					virq, ret);
			irq_data->domain = nullptr;
			irq_data->hwirq = 0;
			return ret;
		}
		name_from_chip(domain, irq_data);
	}
	domain->mapcount++;
	irq_domain_set_mapping(domain, hwirq, irq_data);
	irq_clear_status_flags(virq, IRQ_NOREQUEST);
	return 0;
}

void irq_domain_associate_many(irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base, int count)
{
	for (int i = 0; i < count; i++)
		irq_domain_associate(domain, irq_base + static_cast<unsigned int>(i), hwirq_base + static_cast<unsigned long>(i));
}

void irq_domain_disassociate(irq_domain *domain, unsigned int irq)
{
	irq_data *irq_data = irq_get_irq_data(irq);
	if (WARN(!irq_data || irq_data->domain != domain, "virq%i doesn't exist; cannot disassociate\n", irq))
		return;
	unsigned long hwirq = irq_data->hwirq;
	irq_set_status_flags(irq, IRQ_NOREQUEST);
	irq_set_chip_and_handler(irq, nullptr, nullptr);
	synchronize_irq(irq);
	if (domain->ops->unmap)
		domain->ops->unmap(domain, irq);
	smp_mb();
	irq_data->domain = nullptr;
	irq_data->hwirq = 0;
	domain_lock l;
	domain->mapcount--;
	irq_domain_clear_mapping(domain, hwirq);
}

unsigned int irq_create_direct_mapping(irq_domain *domain)
{
	if (!domain)
		domain = irq_default_domain;
	if (!domain)
		return 0;
	int virq = irq_alloc_descs(-1, 1, 1, -1);
	if (virq <= 0)
		return 0;
	if (static_cast<unsigned int>(virq) >= domain->revmap_direct_max_irq) {
		pr_err("irq: ERROR: no free irqs available below %i maximum\n", domain->revmap_direct_max_irq);
		irq_free_desc(static_cast<unsigned int>(virq));
		return 0;
	}
	if (irq_domain_associate(domain, static_cast<unsigned int>(virq), static_cast<unsigned long>(virq))) {
		irq_free_desc(static_cast<unsigned int>(virq));
		return 0;
	}
	return static_cast<unsigned int>(virq);
}

unsigned int irq_create_mapping(irq_domain *domain, unsigned long hwirq)
{
	if (!domain)
		domain = irq_default_domain;
	if (!domain) {
		WARN(1, "%s(, %lx) called with NULL domain\n", "irq_create_mapping", hwirq);
		return 0;
	}
	unsigned int virq = irq_find_mapping(domain, hwirq);
	if (virq)
		return virq;
	int v = irq_domain_alloc_descs(-1, 1, hwirq, -1, nullptr);
	if (v <= 0)
		return 0;
	if (irq_domain_associate(domain, static_cast<unsigned int>(v), hwirq)) {
		irq_free_desc(static_cast<unsigned int>(v));
		return 0;
	}
	return static_cast<unsigned int>(v);
}

int irq_create_strict_mappings(irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base, int count)
{
	int ret = irq_alloc_descs(static_cast<int>(irq_base), irq_base, static_cast<unsigned int>(count), -1);
	if (ret < 0)
		return ret;
	irq_domain_associate_many(domain, irq_base, hwirq_base, count);
	return 0;
}

unsigned int irq_find_mapping(irq_domain *domain, unsigned long hwirq)
{
	if (!domain)
		domain = irq_default_domain;
	if (!domain)
		return 0;
	if (hwirq < domain->revmap_direct_max_irq) {
		irq_data *data = irq_domain_get_irq_data(domain, static_cast<unsigned int>(hwirq));
		if (data && data->hwirq == hwirq)
			return static_cast<unsigned int>(hwirq);
	}
	if (hwirq < domain->revmap_size)
		return domain->linear_revmap[hwirq];
	rcu_read_lock();
	auto *data = static_cast<irq_data *>(radix_tree_lookup(&domain->revmap_tree, hwirq));
	rcu_read_unlock();
	return data ? data->irq : 0;
}

void irq_dispose_mapping(unsigned int virq)
{
	irq_data *irq_data = irq_get_irq_data(virq);
	if (!virq || !irq_data)
		return;
	irq_domain *domain = irq_data->domain;
	if (WARN_ON(domain == nullptr))
		return;
	if (irq_domain_is_hierarchy(domain)) {
		irq_domain_free_irqs(virq, 1);
	} else {
		irq_domain_disassociate(domain, virq);
		irq_free_desc(virq);
	}
}

unsigned int irq_create_fwspec_mapping(irq_fwspec *fwspec)
{
	irq_domain *domain;
	if (fwspec->fwnode) {
		domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_WIRED);
		if (!domain)
			domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_ANY);
	} else {
		domain = irq_default_domain;
	}
	if (!domain) {
		pr_warn("irq: no irq domain found for %s !\n", "<no-node>");
		return 0;
	}

	unsigned long hwirq;
	unsigned int type = IRQ_TYPE_NONE;
	if (domain->ops->translate) {
		if (domain->ops->translate(domain, fwspec, &hwirq, &type))
			return 0;
	} else if (domain->ops->xlate) {
		if (domain->ops->xlate(domain, nullptr, fwspec->param, static_cast<unsigned int>(fwspec->param_count),
				       &hwirq, &type))
			return 0;
	} else {
		hwirq = fwspec->param[0];
	}
	if (WARN_ON(type & ~IRQ_TYPE_SENSE_MASK))
		type &= IRQ_TYPE_SENSE_MASK;

	unsigned int virq = irq_find_mapping(domain, hwirq);
	if (virq) {
		irq_data *d = irq_get_irq_data(virq);
		if (type == IRQ_TYPE_NONE || type == irqd_get_trigger_type(d))
			return virq;
		if (irqd_get_trigger_type(d) == IRQ_TYPE_NONE) {
			irqd_set_trigger_type(d, type);
			return virq;
		}
		pr_warn("irq: type mismatch, failed to map hwirq-%lu for %s!\n", hwirq, "<no-node>");
		return 0;
	}

	if (irq_domain_is_hierarchy(domain)) {
		int v = irq_domain_alloc_irqs(domain, 1, -1, fwspec);
		if (v <= 0)
			return 0;
		virq = static_cast<unsigned int>(v);
	} else {
		virq = irq_create_mapping(domain, hwirq);
		if (!virq)
			return 0;
	}
	irq_data *d = irq_get_irq_data(virq);
	if (!d) {
		if (irq_domain_is_hierarchy(domain))
			irq_domain_free_irqs(virq, 1);
		else
			irq_dispose_mapping(virq);
		return 0;
	}
	irqd_set_trigger_type(d, type);
	return virq;
}

static int xlate_too_few(unsigned int intsize, unsigned int need)
{
	return WARN_ON(intsize < need) ? -EINVAL : 0;
}

int irq_domain_xlate_onecell(irq_domain *, device_node *, const u32 *intspec, unsigned int intsize,
			     unsigned long *out_hwirq, unsigned int *out_type)
{
	if (xlate_too_few(intsize, 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = IRQ_TYPE_NONE;
	return 0;
}

int irq_domain_xlate_twocell(irq_domain *, device_node *, const u32 *intspec, unsigned int intsize,
			     unsigned long *out_hwirq, unsigned int *out_type)
{
	if (xlate_too_few(intsize, 2))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = intspec[1] & IRQ_TYPE_SENSE_MASK;
	return 0;
}

int irq_domain_xlate_onetwocell(irq_domain *, device_node *, const u32 *intspec, unsigned int intsize,
				unsigned long *out_hwirq, unsigned int *out_type)
{
	if (xlate_too_few(intsize, 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = intsize > 1 ? intspec[1] & IRQ_TYPE_SENSE_MASK : IRQ_TYPE_NONE;
	return 0;
}

const irq_domain_ops irq_domain_simple_ops = {.xlate = irq_domain_xlate_onetwocell};

irq_data *irq_domain_get_irq_data(irq_domain *domain, unsigned int virq)
{
	for (irq_data *d = irq_get_irq_data(virq); d; d = d->parent_data)
		if (d->domain == domain)
			return d;
	return nullptr;
}

int irq_domain_set_hwirq_and_chip(irq_domain *domain, unsigned int virq, unsigned long hwirq, irq_chip *chip,
				  void *chip_data)
{
	irq_data *d = irq_domain_get_irq_data(domain, virq);
	if (!d)
		return -ENOENT;
	d->hwirq = hwirq;
	d->chip = chip ? chip : &no_irq_chip;
	d->chip_data = chip_data;
	return 0;
}

void irq_domain_set_info(irq_domain *domain, unsigned int virq, unsigned long hwirq, irq_chip *chip,
			 void *chip_data, irq_flow_handler_t handler, void *handler_data, const char *handler_name)
{
	irq_domain_set_hwirq_and_chip(domain, virq, hwirq, chip, chip_data);
	__irq_set_handler(virq, handler, 0, handler_name);
	irq_set_handler_data(virq, handler_data);
}

void irq_domain_reset_irq_data(irq_data *irq_data)
{
	irq_data->hwirq = 0;
	irq_data->chip = &no_irq_chip;
	irq_data->chip_data = nullptr;
}

void irq_domain_free_irqs_common(irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		irq_data *d = irq_domain_get_irq_data(domain, virq + i);
		if (d)
			irq_domain_reset_irq_data(d);
	}
	irq_domain_free_irqs_parent(domain, virq, nr_irqs);
}

void irq_domain_free_irqs_top(irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		irq_set_handler_data(virq + i, nullptr);
		irq_set_handler(virq + i, nullptr);
	}
	irq_domain_free_irqs_common(domain, virq, nr_irqs);
}

int irq_domain_alloc_irqs_hierarchy(irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs, void *arg)
{
	if (!domain->ops->alloc)
		return -ENOSYS;
	return domain->ops->alloc(domain, irq_base, nr_irqs, arg);
}

int irq_domain_alloc_irqs_parent(irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs, void *arg)
{
	if (!domain->parent)
		return -ENOSYS;
	return irq_domain_alloc_irqs_hierarchy(domain->parent, irq_base, nr_irqs, arg);
}

void irq_domain_free_irqs_parent(irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs)
{
	if (domain->parent)
		__irq_domain_free_hierarchy(domain->parent, irq_base, nr_irqs);
}

int __irq_domain_alloc_irqs(irq_domain *domain, int irq_base, unsigned int nr_irqs, int node, void *arg,
			    bool realloc, const cpumask *affinity)
{
	if (!domain)
		domain = irq_default_domain;
	if (WARN(!domain, "domain is NULL; cannot allocate IRQ\n"))
		return -EINVAL;

	int virq;
	if (realloc && irq_base >= 0) {
		virq = irq_base;
	} else {
		virq = irq_domain_alloc_descs(irq_base, nr_irqs, 0, node, affinity);
		if (virq < 0)
			return virq;
	}
	unsigned int v = static_cast<unsigned int>(virq);
	if (irq_domain_alloc_irq_data(domain, v, nr_irqs)) {
		irq_free_descs(v, nr_irqs);
		return -ENOMEM;
	}
	mutex_lock(&irq_domain_mutex);
	int ret = irq_domain_alloc_irqs_hierarchy(domain, v, nr_irqs, arg);
	if (ret < 0) {
		mutex_unlock(&irq_domain_mutex);
		irq_domain_free_irq_data(v, nr_irqs);
		irq_free_descs(v, nr_irqs);
		return ret;
	}
	for (unsigned int i = 0; i < nr_irqs; i++)
		irq_domain_insert_irq(v + i);
	mutex_unlock(&irq_domain_mutex);
	return virq;
}

void irq_domain_free_irqs(unsigned int virq, unsigned int nr_irqs)
{
	irq_data *data = irq_get_irq_data(virq);
	if (WARN(!data || !data->domain || !data->domain->ops->free, "NULL pointer, cannot free irq\n"))
		return;
	{
		domain_lock l;
		for (unsigned int i = 0; i < nr_irqs; i++)
			irq_domain_remove_irq(virq + i);
		__irq_domain_free_hierarchy(data->domain, virq, nr_irqs);
	}
	irq_domain_free_irq_data(virq, nr_irqs);
	irq_free_descs(virq, nr_irqs);
}

int irq_domain_activate_irq(irq_data *irq_data, bool reserve)
{
	if (irqd_is_activated(irq_data))
		return 0;
	int ret = __irq_domain_activate_irq(irq_data, reserve);
	if (!ret)
		irqd_set(irq_data, IRQD_ACTIVATED);
	return ret;
}

void irq_domain_deactivate_irq(irq_data *irq_data)
{
	if (irqd_is_activated(irq_data)) {
		__irq_domain_deactivate_irq(irq_data);
		irqd_clear(irq_data, IRQD_ACTIVATED);
	}
}

bool irq_domain_hierarchical_is_msi_remap(irq_domain *domain)
{
	for (; domain; domain = domain->parent)
		if (domain->flags & IRQ_DOMAIN_FLAG_MSI_REMAP)
			return true;
	return false;
}

bool irq_domain_check_msi_remap(void)
{
	domain_lock l;
	irq_domain *h;
	list_for_each_entry(h, &irq_domain_list, &irq_domain::link)
		if ((h->flags & IRQ_DOMAIN_FLAG_MSI) && !irq_domain_hierarchical_is_msi_remap(h))
			return false;
	return true;
}
