// PCI MSI on the generic MSI domains: the MSI capability's message and
// mask registers, the PCI MSI domain and the enable and disable paths.
#include <korva/errno.h>
#include <korva/irqdomain.h>
#include <korva/msi.h>
#include <korva/pci.h>
#include <korva/printk.h>

int native_setup_msi_irqs(pci_dev *dev, int nvec, int type);

static pci_dev *msi_desc_to_pci_dev(msi_desc *desc) { return to_pci_dev(desc->dev); }

static void msi_mask_reg(msi_desc *desc, u32 mask, u32 flag)
{
	if (pci_msi_ignore_mask || !desc->msi_attrib.maskbit)
		return;
	desc->masked = (desc->masked & ~mask) | flag;
	pci_write_config_dword(msi_desc_to_pci_dev(desc), desc->mask_pos, desc->masked);
}

static void pci_msi_set_mask(irq_data *data, u32 flag)
{
	msi_desc *desc = irq_data_get_msi_desc(data);
	u32 bit = 1u << (data->irq - desc->irq);
	msi_mask_reg(desc, bit, flag ? bit : 0);
}

void pci_msi_mask_irq(irq_data *data) { pci_msi_set_mask(data, 1); }
void pci_msi_unmask_irq(irq_data *data) { pci_msi_set_mask(data, 0); }

static void __pci_write_msi_msg(msi_desc *entry, msi_msg *msg)
{
	pci_dev *dev = msi_desc_to_pci_dev(entry);
	// INTERIM (docs/interim.md): MSI-X tables are not mapped; only the
	// MSI capability is written.
	if (!entry->msi_attrib.is_msix) {
		int pos = dev->msi_cap;
		u16 ctrl;
		pci_read_config_word(dev, pos + PCI_MSI_FLAGS, &ctrl);
		ctrl = static_cast<u16>((ctrl & ~PCI_MSI_FLAGS_QSIZE) | (entry->msi_attrib.multiple << 4));
		pci_write_config_word(dev, pos + PCI_MSI_FLAGS, ctrl);
		pci_write_config_dword(dev, pos + PCI_MSI_ADDRESS_LO, msg->address_lo);
		if (entry->msi_attrib.is_64) {
			pci_write_config_dword(dev, pos + PCI_MSI_ADDRESS_HI, msg->address_hi);
			pci_write_config_word(dev, pos + PCI_MSI_DATA_64, static_cast<u16>(msg->data));
		} else {
			pci_write_config_word(dev, pos + PCI_MSI_DATA_32, static_cast<u16>(msg->data));
		}
	}
	entry->msg = *msg;
}

void pci_write_msi_msg(unsigned int irq, msi_msg *msg)
{
	irq_data *d = irq_get_irq_data(irq);
	__pci_write_msi_msg(d->common->msi_desc, msg);
}

void pci_msi_domain_write_msg(irq_data *irq_data, msi_msg *msg)
{
	__pci_write_msi_msg(irq_data_get_msi_desc(irq_data), msg);
}

unsigned long pci_msi_domain_calc_hwirq(pci_dev *dev, msi_desc *desc)
{
	unsigned long rid = static_cast<unsigned long>(dev->bus_nr) << 8 | dev->devfn;
	return static_cast<unsigned long>(desc->msi_attrib.entry_nr) | rid << 11;
}

static int pci_msi_domain_check_cap(irq_domain *domain, msi_domain_info *info, device *dev)
{
	if (list_empty(&dev->msi_list))
		return -EINVAL;
	msi_desc *desc = list_first_entry(&dev->msi_list, &msi_desc::list);
	if (!(info->flags & MSI_FLAG_MULTI_PCI_MSI) && !desc->msi_attrib.is_msix && desc->nvec_used > 1)
		return 1;
	if (!(info->flags & MSI_FLAG_PCI_MSIX) && desc->msi_attrib.is_msix)
		return -ENOTSUPP;
	return 0;
}

irq_domain *pci_msi_create_irq_domain(fwnode_handle *fwnode, msi_domain_info *info, irq_domain *parent)
{
	if (info->flags & MSI_FLAG_USE_DEF_DOM_OPS) {
		if (info->ops && !info->ops->msi_check)
			info->ops->msi_check = pci_msi_domain_check_cap;
	}
	if (info->flags & MSI_FLAG_USE_DEF_CHIP_OPS) {
		if (!info->chip->irq_write_msi_msg)
			info->chip->irq_write_msi_msg = pci_msi_domain_write_msg;
		if (!info->chip->irq_mask)
			info->chip->irq_mask = pci_msi_mask_irq;
		if (!info->chip->irq_unmask)
			info->chip->irq_unmask = pci_msi_unmask_irq;
	}
	info->flags |= MSI_FLAG_ACTIVATE_EARLY;
	if (!pci_msi_ignore_mask)
		info->flags |= MSI_FLAG_MUST_REACTIVATE;
	irq_domain *domain = msi_create_irq_domain(fwnode, info, parent);
	if (!domain)
		return nullptr;
	irq_domain_update_bus_token(domain, DOMAIN_BUS_PCI_MSI);
	return domain;
}

int pci_msi_vec_count(pci_dev *dev)
{
	if (!dev->msi_cap)
		return -EINVAL;
	u16 ctrl;
	pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &ctrl);
	return 1 << ((ctrl & PCI_MSI_FLAGS_QMASK) >> 1);
}

static void pci_msi_set_enable(pci_dev *dev, bool enable)
{
	u16 ctrl;
	pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &ctrl);
	ctrl = static_cast<u16>(ctrl & ~PCI_MSI_FLAGS_ENABLE);
	if (enable)
		ctrl |= PCI_MSI_FLAGS_ENABLE;
	pci_write_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, ctrl);
}

static void pci_intx(pci_dev *dev, bool enable)
{
	u16 cmd;
	pci_read_config_word(dev, PCI_CFG_COMMAND, &cmd);
	u16 want = enable ? static_cast<u16>(cmd & ~PCI_COMMAND_INTX_DISABLE) : (cmd | PCI_COMMAND_INTX_DISABLE);
	if (want != cmd)
		pci_write_config_word(dev, PCI_CFG_COMMAND, want);
}

static void free_msi_irqs(pci_dev *dev)
{
	irq_data *d = nullptr;
	msi_desc *desc, *tmp;
	for_each_msi_entry(desc, &dev->dev)
		if (desc->irq && !d)
			d = irq_get_irq_data(desc->irq);
	if (d && d->domain)
		msi_domain_free_irqs(d->domain, &dev->dev);
	list_for_each_entry_safe(desc, tmp, &dev->dev.msi_list, &msi_desc::list) {
		list_del(&desc->list);
		free_msi_entry(desc);
	}
}

// INTERIM (docs/interim.md): one MSI vector per device, without affinity
// spreading; MSI-X enable is not built.
int pci_enable_msi(pci_dev *dev)
{
	if (!dev->msi_cap || dev->msi_enabled)
		return -EINVAL;
	pci_msi_set_enable(dev, false);
	u16 ctrl;
	pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &ctrl);
	msi_desc *desc = alloc_msi_entry(&dev->dev, 1, nullptr);
	if (!desc)
		return -ENOMEM;
	desc->msi_attrib.is_64 = !!(ctrl & PCI_MSI_FLAGS_64BIT);
	desc->msi_attrib.maskbit = !!(ctrl & PCI_MSI_FLAGS_MASKBIT);
	desc->msi_attrib.multi_cap = (ctrl & PCI_MSI_FLAGS_QMASK) >> 1;
	desc->msi_attrib.multiple = 0;
	desc->msi_attrib.default_irq = dev->irq;
	desc->mask_pos = static_cast<u8>(dev->msi_cap + (desc->msi_attrib.is_64 ? PCI_MSI_MASK_64 : PCI_MSI_MASK_32));
	if (desc->msi_attrib.maskbit)
		pci_read_config_dword(dev, desc->mask_pos, &desc->masked);
	list_add_tail(&desc->list, &dev->dev.msi_list);
	msi_mask_reg(desc, 1, 1);
	int ret = native_setup_msi_irqs(dev, 1, PCI_CAP_ID_MSI);
	if (ret) {
		msi_mask_reg(desc, 1, 0);
		free_msi_irqs(dev);
		return ret;
	}
	pci_intx(dev, false);
	pci_msi_set_enable(dev, true);
	dev->msi_enabled = true;
	dev->irq = desc->irq;
	return 0;
}

void pci_disable_msi(pci_dev *dev)
{
	if (!dev->msi_enabled)
		return;
	msi_desc *desc = list_first_entry(&dev->dev.msi_list, &msi_desc::list);
	pci_msi_set_enable(dev, false);
	pci_intx(dev, true);
	msi_mask_reg(desc, 1, 0);
	dev->irq = desc->msi_attrib.default_irq;
	dev->msi_enabled = false;
	free_msi_irqs(dev);
}
