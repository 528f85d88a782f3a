// PCI MSI on the generic MSI domains: the MSI capability's message and
// mask registers, the PCI MSI domain and the enable and disable paths.
#include <asm/io.h>
#include <asm/pci.h>
#include <asm/pgtable.h>
#include <korva/bitops.h>
#include <korva/errno.h>
#include <korva/irq_affinity.h>
#include <korva/irqdomain.h>
#include <korva/msi.h>
#include <korva/pci.h>
#include <korva/printk.h>
#include <korva/slab.h>

int arch_setup_msi_irqs(pci_dev *dev, int nvec, int type);

static pci_dev *msi_desc_to_pci_dev(msi_desc *desc) { return to_pci_dev(desc->dev); }

// Mask bits of a multi-message MSI capability: one per vector it can hold.
static u32 msi_mask(unsigned int log2_vecs) { return log2_vecs >= 5 ? 0xffffffffu : (1u << (1u << log2_vecs)) - 1; }

static void msi_mask_reg(msi_desc *desc, u32 mask, u32 flag)
{
	if (pci_msi_ignore_mask || !desc->msi_attrib.maskbit)
		return;
	desc->masked = (desc->masked & ~mask) | flag;
	pci_write_config_dword(msi_desc_to_pci_dev(desc), desc->mask_pos, desc->masked);
}

static volatile u8 *msix_desc_addr(msi_desc *desc) { return static_cast<volatile u8 *>(desc->mask_base); }

// `masked` holds the entry's vector-control word; only its mask bit is ours.
static void msix_mask_irq(msi_desc *desc, u32 flag)
{
	if (pci_msi_ignore_mask)
		return;
	u32 ctrl = desc->masked & ~PCI_MSIX_ENTRY_CTRL_MASKBIT;
	if (flag)
		ctrl |= PCI_MSIX_ENTRY_CTRL_MASKBIT;
	desc->masked = ctrl;
	writel(ctrl, msix_desc_addr(desc) + PCI_MSIX_ENTRY_VECTOR_CTRL);
	// Read back so the mask has reached the device before we go on.
	readl(msix_desc_addr(desc) + PCI_MSIX_ENTRY_VECTOR_CTRL);
}

static void pci_msi_set_mask(irq_data *data, u32 flag)
{
	msi_desc *desc = irq_data_get_msi_desc(data);
	if (desc->msi_attrib.is_msix) {
		msix_mask_irq(desc, flag);
		return;
	}
	u32 bit = 1u << (data->irq - desc->irq);
	msi_mask_reg(desc, bit, flag ? bit : 0);
}

void pci_msi_mask_irq(irq_data *data) { pci_msi_set_mask(data, 1); }
void pci_msi_unmask_irq(irq_data *data) { pci_msi_set_mask(data, 0); }

static void __pci_write_msi_msg(msi_desc *entry, msi_msg *msg)
{
	pci_dev *dev = msi_desc_to_pci_dev(entry);
	if (entry->msi_attrib.is_msix) {
		volatile u8 *base = msix_desc_addr(entry);
		// A device may latch a half-written entry that is not masked.
		bool unmasked = !(entry->masked & PCI_MSIX_ENTRY_CTRL_MASKBIT);
		if (unmasked)
			writel(entry->masked | PCI_MSIX_ENTRY_CTRL_MASKBIT, base + PCI_MSIX_ENTRY_VECTOR_CTRL);
		writel(msg->address_lo, base + PCI_MSIX_ENTRY_LOWER_ADDR);
		writel(msg->address_hi, base + PCI_MSIX_ENTRY_UPPER_ADDR);
		writel(msg->data, base + PCI_MSIX_ENTRY_DATA);
		if (unmasked)
			writel(entry->masked, base + PCI_MSIX_ENTRY_VECTOR_CTRL);
		readl(base + PCI_MSIX_ENTRY_DATA);
	} else {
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

int pci_msix_vec_count(pci_dev *dev)
{
	if (!dev->msix_cap)
		return -EINVAL;
	u16 ctrl;
	pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &ctrl);
	return (ctrl & PCI_MSIX_FLAGS_QSIZE) + 1;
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

static void pci_msix_clear_and_set_ctrl(pci_dev *dev, u16 clear, u16 set)
{
	u16 ctrl;
	pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &ctrl);
	ctrl = static_cast<u16>((ctrl & ~clear) | set);
	pci_write_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, ctrl);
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
	if (dev->msix_base) {
		iounmap(dev->msix_base);
		dev->msix_base = nullptr;
	}
}

// The spread masks for nvec vectors, or null when the caller asked for no
// spreading (or memory ran short: the vectors then keep the default).
static cpumask *msi_affinity_masks(int nvec, const irq_affinity *affd)
{
	return affd ? irq_create_affinity_masks(nvec, affd) : nullptr;
}

// Sets up nvec vectors of the MSI capability (a power-of-two block as the
// capability counts them); > 0 means "try again with that many".
static int msi_capability_init(pci_dev *dev, int nvec, const irq_affinity *affd)
{
	pci_msi_set_enable(dev, false);
	u16 ctrl;
	pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &ctrl);
	cpumask *masks = msi_affinity_masks(nvec, affd);
	msi_desc *desc = alloc_msi_entry(&dev->dev, nvec, masks);
	kfree(masks);
	if (!desc)
		return -ENOMEM;
	desc->msi_attrib.is_64 = !!(ctrl & PCI_MSI_FLAGS_64BIT);
	desc->msi_attrib.maskbit = !!(ctrl & PCI_MSI_FLAGS_MASKBIT);
	desc->msi_attrib.multi_cap = (ctrl & PCI_MSI_FLAGS_QMASK) >> 1;
	desc->msi_attrib.multiple = ilog2(roundup_pow_of_two(static_cast<unsigned long>(nvec))) & 7;
	desc->msi_attrib.default_irq = dev->irq;
	desc->mask_pos = static_cast<u8>(dev->msi_cap + (desc->msi_attrib.is_64 ? PCI_MSI_MASK_64 : PCI_MSI_MASK_32));
	if (desc->msi_attrib.maskbit)
		pci_read_config_dword(dev, desc->mask_pos, &desc->masked);
	list_add_tail(&desc->list, &dev->dev.msi_list);
	u32 mask = msi_mask(desc->msi_attrib.multi_cap);
	msi_mask_reg(desc, mask, mask);
	int ret = arch_setup_msi_irqs(dev, nvec, PCI_CAP_ID_MSI);
	if (ret) {
		msi_mask_reg(desc, mask, 0);
		free_msi_irqs(dev);
		return ret;
	}
	pci_intx(dev, false);
	pci_msi_set_enable(dev, true);
	dev->msi_enabled = true;
	dev->irq = desc->irq;
	return 0;
}

// Asks for nvec vectors and, while the device or the affinity spreading
// offers fewer but at least minvec, for that many: the number enabled, or a
// negative error. enable(n) returns 0, a smaller count to retry with, or an
// error.
template <typename F>
static int enable_vectors_in_range(int minvec, int nvec, const irq_affinity *affd, F enable)
{
	for (;;) {
		if (affd) {
			nvec = irq_calc_affinity_vectors(minvec, nvec, affd);
			if (nvec < minvec)
				return -ENOSPC;
		}
		int rc = enable(nvec);
		if (rc == 0)
			return nvec;
		if (rc < 0)
			return rc;
		if (rc < minvec)
			return -ENOSPC;
		nvec = rc;
	}
}

int __pci_enable_msi_range(pci_dev *dev, int minvec, int maxvec, const irq_affinity *affd)
{
	if (!dev->msi_cap || dev->msi_enabled || dev->msix_enabled)
		return -EINVAL;
	if (maxvec < minvec)
		return -ERANGE;
	int nvec = pci_msi_vec_count(dev);
	if (nvec < 0)
		return nvec;
	if (nvec < minvec)
		return -ENOSPC;
	if (nvec > maxvec)
		nvec = maxvec;
	return enable_vectors_in_range(minvec, nvec, affd,
				       [&](int n) { return msi_capability_init(dev, n, affd); });
}

int pci_enable_msi_range(pci_dev *dev, int minvec, int maxvec) { return __pci_enable_msi_range(dev, minvec, maxvec, nullptr); }

int pci_enable_msi(pci_dev *dev)
{
	int rc = __pci_enable_msi_range(dev, 1, 1, nullptr);
	return rc < 0 ? rc : 0;
}

void pci_disable_msi(pci_dev *dev)
{
	if (!dev->msi_enabled)
		return;
	msi_desc *desc = list_first_entry(&dev->dev.msi_list, &msi_desc::list);
	pci_msi_set_enable(dev, false);
	pci_intx(dev, true);
	msi_mask_reg(desc, msi_mask(desc->msi_attrib.multi_cap), 0);
	dev->irq = desc->msi_attrib.default_irq;
	dev->msi_enabled = false;
	free_msi_irqs(dev);
}

// The table lives in the BAR the table register names, at its offset.
static void *msix_map_region(pci_dev *dev, unsigned int nr_entries)
{
	u32 table;
	pci_read_config_dword(dev, dev->msix_cap + PCI_MSIX_TABLE, &table);
	unsigned int bir = table & PCI_MSIX_TABLE_BIR;
	if (bir > 5)
		return nullptr;
	int bar_reg = PCI_BASE_ADDRESS_0 + 4 * static_cast<int>(bir);
	u32 lo;
	pci_read_config_dword(dev, bar_reg, &lo);
	if (lo & 1) // an I/O BAR cannot hold the table
		return nullptr;
	u64 phys = lo & ~0xfull;
	if ((lo & 0x6) == 0x4 && bir < 5) {
		u32 hi;
		pci_read_config_dword(dev, bar_reg + 4, &hi);
		phys |= static_cast<u64>(hi) << 32;
	}
	if (!phys)
		return nullptr;
	phys += table & PCI_MSIX_TABLE_OFFSET;
	return ioremap_nocache(phys, nr_entries * PCI_MSIX_ENTRY_SIZE);
}

static int msix_setup_entries(pci_dev *dev, void *base, msix_entry *entries, int nvec, const irq_affinity *affd)
{
	cpumask *masks = msi_affinity_masks(nvec, affd);
	int ret = 0;
	for (int i = 0; i < nvec; i++) {
		msi_desc *desc = alloc_msi_entry(&dev->dev, 1, masks ? &masks[i] : nullptr);
		if (!desc) {
			ret = -ENOMEM;
			break;
		}
		desc->msi_attrib.is_msix = 1;
		desc->msi_attrib.is_64 = 1;
		desc->msi_attrib.entry_nr = entries ? entries[i].entry : static_cast<u16>(i);
		desc->msi_attrib.default_irq = dev->irq;
		desc->mask_base = static_cast<u8 *>(base) + desc->msi_attrib.entry_nr * PCI_MSIX_ENTRY_SIZE;
		desc->masked = readl(msix_desc_addr(desc) + PCI_MSIX_ENTRY_VECTOR_CTRL);
		list_add_tail(&desc->list, &dev->dev.msi_list);
	}
	kfree(masks);
	return ret;
}

static int msix_capability_init(pci_dev *dev, msix_entry *entries, int nvec, const irq_affinity *affd)
{
	// Enabled with every vector masked: the table may be written, nothing
	// is signalled yet.
	pci_msix_clear_and_set_ctrl(dev, 0, PCI_MSIX_FLAGS_MASKALL | PCI_MSIX_FLAGS_ENABLE);
	void *base = msix_map_region(dev, static_cast<unsigned int>(pci_msix_vec_count(dev)));
	int ret = -ENOMEM;
	if (!base)
		goto out_disable;
	dev->msix_base = base;
	ret = msix_setup_entries(dev, base, entries, nvec, affd);
	if (ret)
		goto out_free;
	ret = arch_setup_msi_irqs(dev, nvec, PCI_CAP_ID_MSIX);
	if (ret)
		goto out_free;
	{
		int i = 0;
		msi_desc *desc;
		for_each_msi_entry(desc, &dev->dev) {
			if (entries)
				entries[i++].vector = desc->irq;
			// Each vector stays masked until its handler is requested.
			msix_mask_irq(desc, 1);
		}
	}
	pci_intx(dev, false);
	dev->msix_enabled = true;
	pci_msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_MASKALL, 0);
	return 0;

out_free:
	free_msi_irqs(dev);
out_disable:
	pci_msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL, 0);
	return ret;
}

static int __pci_enable_msix(pci_dev *dev, msix_entry *entries, int nvec, const irq_affinity *affd)
{
	if (!dev->msix_cap)
		return -EINVAL;
	int nr_entries = pci_msix_vec_count(dev);
	if (entries) {
		for (int i = 0; i < nvec; i++) {
			if (entries[i].entry >= nr_entries)
				return -EINVAL;
			for (int j = i + 1; j < nvec; j++)
				if (entries[i].entry == entries[j].entry)
					return -EINVAL;
		}
	}
	if (nvec > nr_entries)
		return nr_entries;
	if (dev->msi_enabled)
		return -EINVAL;
	return msix_capability_init(dev, entries, nvec, affd);
}

int __pci_enable_msix_range(pci_dev *dev, msix_entry *entries, int minvec, int maxvec, const irq_affinity *affd)
{
	if (maxvec < minvec)
		return -ERANGE;
	if (dev->msix_enabled)
		return -EINVAL;
	int nvec = maxvec;
	return enable_vectors_in_range(minvec, nvec, affd,
				       [&](int n) { return __pci_enable_msix(dev, entries, n, affd); });
}

int pci_enable_msix_range(pci_dev *dev, msix_entry *entries, int minvec, int maxvec)
{
	return __pci_enable_msix_range(dev, entries, minvec, maxvec, nullptr);
}

void pci_disable_msix(pci_dev *dev)
{
	if (!dev->msix_enabled)
		return;
	msi_desc *desc;
	// The device is left as reset leaves it: every vector masked.
	for_each_msi_entry(desc, &dev->dev)
		msix_mask_irq(desc, 1);
	pci_msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_ENABLE, 0);
	pci_intx(dev, true);
	dev->msix_enabled = false;
	free_msi_irqs(dev);
}

// Resume: the device forgot its messages and masks; write back what the
// descriptors remember.
void default_restore_msi_irqs(pci_dev *dev)
{
	msi_desc *desc;
	if (dev->msi_enabled) {
		desc = list_first_entry(&dev->dev.msi_list, &msi_desc::list);
		pci_intx(dev, false);
		pci_msi_set_enable(dev, false);
		__pci_write_msi_msg(desc, &desc->msg);
		msi_mask_reg(desc, msi_mask(desc->msi_attrib.multi_cap), desc->masked);
		pci_msi_set_enable(dev, true);
	} else if (dev->msix_enabled) {
		pci_intx(dev, false);
		pci_msix_clear_and_set_ctrl(dev, 0, PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL);
		for_each_msi_entry(desc, &dev->dev) {
			__pci_write_msi_msg(desc, &desc->msg);
			msix_mask_irq(desc, desc->masked & PCI_MSIX_ENTRY_CTRL_MASKBIT);
		}
		pci_msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_MASKALL, 0);
	}
}
