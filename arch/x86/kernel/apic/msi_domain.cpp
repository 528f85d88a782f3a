// The x86 PCI MSI domain over the vector domain, the affinity change of an
// MSI that the device cannot mask, and the domains of the HPET blocks whose
// channels signal by message.
#include <asm/apic.h>
#include <asm/hpet.h>
#include <asm/hw_irq.h>
#include <asm/irq_vector_domain.h>
#include <asm/msi.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/irqdesc.h>
#include <korva/irqdomain.h>
#include <korva/msi.h>
#include <korva/nodemask.h>
#include <korva/pci.h>
#include <korva/printk.h>
#include <korva/smp.h>
#include <korva/slab.h>
#include <korva/string.h>

irq_domain *msi_default_domain;

static void irq_msi_compose_msg(irq_data *data, msi_msg *msg) { __irq_msi_compose_msg(irqd_cfg(data), msg); }

static void irq_msi_update_msg(irq_data *irqd, struct irq_cfg *cfg)
{
	msi_msg msg[2] = {};
	__irq_msi_compose_msg(cfg, msg);
	irqd->chip->irq_write_msi_msg(irqd, msg);
}

static int msi_set_affinity(irq_data *irqd, const cpumask *mask, bool force)
{
	irq_data *parent = irqd->parent_data;
	struct irq_cfg old_cfg = *irqd_cfg(irqd);
	unsigned int cpu = cpumask_first(irq_data_get_effective_affinity_mask(irqd));
	int ret = parent->chip->irq_set_affinity(parent, mask, force);
	if (ret < 0 || ret == IRQ_SET_MASK_OK_DONE)
		return ret;
	struct irq_cfg *cfg = irqd_cfg(irqd);
	// A maskable or unmoved message can be written at once.
	if (!irqd_test(irqd, IRQD_MSI_NOMASK_QUIRK) || cfg->vector == old_cfg.vector ||
	    old_cfg.vector == MANAGED_IRQ_SHUTDOWN_VECTOR || !irqd_is_started(irqd) ||
	    cfg->dest_apicid == old_cfg.dest_apicid) {
		irq_msi_update_msg(irqd, cfg);
		return ret;
	}
	if (WARN_ON_ONCE(cpu != static_cast<unsigned int>(smp_processor_id()))) {
		irq_msi_update_msg(irqd, cfg);
		return ret;
	}
	// Address and data are two writes: go through the old destination with
	// the new vector first, so that no moment has a mixed message.
	lock_vector_lock();
	irq_desc *&slot = this_cpu_ptr(&vector_irq)[0][cfg->vector];
	if (IS_ERR_OR_NULL(slot))
		slot = VECTOR_RETRIGGERED;
	old_cfg.vector = cfg->vector;
	irq_msi_update_msg(irqd, &old_cfg);
	irq_msi_update_msg(irqd, cfg);
	unlock_vector_lock();
	u32 irr = apic_read(APIC_IRR + ((cfg->vector & ~0x1fu) >> 1));
	if (irr & (1u << (cfg->vector & 0x1f)))
		irqd->chip->irq_retrigger(irqd);
	return ret;
}

static irq_chip pci_msi_controller = {
	.name = "PCI-MSI",
	.irq_ack = irq_chip_ack_parent,
	.irq_mask = pci_msi_mask_irq,
	.irq_unmask = pci_msi_unmask_irq,
	.irq_set_affinity = msi_set_affinity,
	.irq_retrigger = irq_chip_retrigger_hierarchy,
	.irq_compose_msi_msg = irq_msi_compose_msg,
	.flags = IRQCHIP_SKIP_SET_WAKE | IRQCHIP_AFFINITY_PRE_STARTUP,
};

static unsigned long pci_msi_get_hwirq(msi_domain_info *, msi_alloc_info_t *arg) { return arg->msi_hwirq; }

static int pci_msi_prepare(irq_domain *, device *dev, int, msi_alloc_info_t *arg)
{
	pci_dev *pdev = to_pci_dev(dev);
	init_irq_alloc_info(arg, nullptr);
	arg->msi_dev = pdev;
	msi_desc *desc = list_empty(&dev->msi_list) ? nullptr : list_first_entry(&dev->msi_list, &msi_desc::list);
	if (desc && desc->msi_attrib.is_msix) {
		arg->type = X86_IRQ_ALLOC_TYPE_MSIX;
	} else {
		arg->type = X86_IRQ_ALLOC_TYPE_MSI;
		arg->flags |= X86_IRQ_ALLOC_CONTIGUOUS_VECTORS;
	}
	return 0;
}

static void pci_msi_set_desc(msi_alloc_info_t *arg, msi_desc *desc)
{
	arg->msi_hwirq = pci_msi_domain_calc_hwirq(arg->msi_dev, desc);
}

static msi_domain_ops pci_msi_domain_ops = {
	.get_hwirq = pci_msi_get_hwirq,
	.msi_prepare = pci_msi_prepare,
	.set_desc = pci_msi_set_desc,
};

static msi_domain_info pci_msi_domain_info = {
	.flags = MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_USE_DEF_CHIP_OPS | MSI_FLAG_PCI_MSIX,
	.ops = &pci_msi_domain_ops,
	.chip = &pci_msi_controller,
	.handler = handle_edge_irq,
	.handler_name = "edge",
};
static_assert((MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_USE_DEF_CHIP_OPS | MSI_FLAG_PCI_MSIX) == 0xB);

void arch_init_msi_domain(irq_domain *parent)
{
	if (disable_apic)
		return;
	fwnode_handle *fn = irq_domain_alloc_named_fwnode("PCI-MSI");
	if (fn) {
		msi_default_domain = pci_msi_create_irq_domain(fn, &pci_msi_domain_info, parent);
		if (!msi_default_domain)
			irq_domain_free_fwnode(fn);
	}
	if (!msi_default_domain)
		pr_warn("failed to initialize irqdomain for MSI/MSI-x.\n");
	else
		msi_default_domain->flags |= IRQ_DOMAIN_MSI_NOMASK_QUIRK;
}

int native_setup_msi_irqs(pci_dev *dev, int nvec, int)
{
	// INTERIM (docs/interim.md): no interrupt remapping, so the default
	// domain serves every device.
	irq_domain *domain = msi_default_domain;
	if (!domain)
		return -ENOSYS;
	return msi_domain_alloc_irqs(domain, &dev->dev, nvec);
}

void native_teardown_msi_irq(unsigned int irq) { irq_domain_free_irqs(irq, 1); }

// ---------------------------------------------------------------------
// HPET channels: one domain per block, one interrupt per channel, whose
// message goes into the channel's route register.

static void hpet_msi_write_msg(irq_data *data, msi_msg *msg)
{
	hpet_msi_write(static_cast<hpet_dev *>(data->common->handler_data), msg);
}

static irq_chip hpet_msi_controller = {
	.name = "HPET-MSI",
	.irq_ack = irq_chip_ack_parent,
	.irq_mask = hpet_msi_mask,
	.irq_unmask = hpet_msi_unmask,
	.irq_set_affinity = msi_domain_set_affinity,
	.irq_retrigger = irq_chip_retrigger_hierarchy,
	.irq_compose_msi_msg = irq_msi_compose_msg,
	.irq_write_msi_msg = hpet_msi_write_msg,
	.flags = IRQCHIP_SKIP_SET_WAKE | IRQCHIP_AFFINITY_PRE_STARTUP,
};

static unsigned long hpet_msi_get_hwirq(msi_domain_info *, msi_alloc_info_t *arg)
{
	return static_cast<unsigned long>(arg->hpet_index);
}

static int hpet_msi_init(irq_domain *domain, msi_domain_info *info, unsigned int virq, unsigned long hwirq,
			 msi_alloc_info_t *arg)
{
	// The driver binds each channel to its CPU from a worker thread.
	irq_set_status_flags(virq, IRQ_MOVE_PCNTXT);
	irq_domain_set_info(domain, virq, hwirq, info->chip, nullptr, handle_edge_irq, arg->hpet_data, "edge");
	return 0;
}

static void hpet_msi_free(irq_domain *, msi_domain_info *, unsigned int virq)
{
	irq_clear_status_flags(virq, IRQ_MOVE_PCNTXT);
}

static msi_domain_ops hpet_msi_domain_ops = {
	.get_hwirq = hpet_msi_get_hwirq,
	.msi_init = hpet_msi_init,
	.msi_free = hpet_msi_free,
};

// Copied for each block, whose ID goes into data.
static const msi_domain_info hpet_msi_domain_info = {
	.ops = &hpet_msi_domain_ops,
	.chip = &hpet_msi_controller,
};

irq_domain *hpet_create_irq_domain(int hpet_id)
{
	if (!x86_vector_domain)
		return nullptr;
	auto *domain_info = static_cast<msi_domain_info *>(kzalloc(sizeof(msi_domain_info), GFP_KERNEL));
	if (!domain_info)
		return nullptr;
	*domain_info = hpet_msi_domain_info;
	domain_info->data = reinterpret_cast<void *>(static_cast<long>(hpet_id));
	// INTERIM (docs/interim.md): no interrupt remapping, so the parent is
	// always the vector domain.
	irq_domain *parent = x86_vector_domain;
	fwnode_handle *fn = __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_NAMED_ID, hpet_id,
						      hpet_msi_controller.name, nullptr);
	if (!fn) {
		kfree(domain_info);
		return nullptr;
	}
	irq_domain *d = msi_create_irq_domain(fn, domain_info, parent);
	if (!d) {
		irq_domain_free_fwnode(fn);
		kfree(domain_info);
	}
	return d;
}

int hpet_assign_irq(irq_domain *domain, hpet_dev *dev, int dev_num)
{
	irq_alloc_info info;
	init_irq_alloc_info(&info, nullptr);
	info.type = X86_IRQ_ALLOC_TYPE_HPET;
	info.hpet_data = dev;
	info.hpet_id = static_cast<int>(reinterpret_cast<long>(msi_get_domain_info(domain)->data));
	info.hpet_index = dev_num;
	return irq_domain_alloc_irqs(domain, 1, NUMA_NO_NODE, &info);
}
