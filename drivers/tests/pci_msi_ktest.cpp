// A real MSI from QEMU's "edu" teaching device: enabling MSI programs the
// capability with the vector domain's message, the device's raise register
// then delivers through it, and an affinity change rewrites the message so
// that the next interrupt lands on the new processor.
#include <asm/pci.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/irq_vector_domain.h>
#include <korva/cpumask.h>
#include <korva/errno.h>
#include <korva/interrupt.h>
#include <korva/irqdesc.h>
#include <korva/irqflags.h>
#include <korva/ktest.h>
#include <korva/ktest_irq.h>
#include <korva/msi.h>
#include <korva/pci.h>

namespace {

constexpr u16 EDU_VENDOR = 0x1234, EDU_DEVICE = 0x11e8;
constexpr unsigned int EDU_IRQ_STATUS = 0x24, EDU_IRQ_RAISE = 0x60, EDU_IRQ_ACK = 0x64;
constexpr u16 PCI_COMMAND_MASTER = 0x4;

volatile u32 *edu_regs;
int edu_calls;

irqreturn_t edu_handler(int, void *)
{
	u32 status = edu_regs[EDU_IRQ_STATUS / 4];
	edu_regs[EDU_IRQ_ACK / 4] = status;
	__atomic_add_fetch(&edu_calls, 1, __ATOMIC_RELAXED);
	return status ? IRQ_HANDLED : IRQ_NONE;
}

bool raise_and_wait(void)
{
	int before = __atomic_load_n(&edu_calls, __ATOMIC_RELAXED);
	edu_regs[EDU_IRQ_RAISE / 4] = 1;
	return ktest_wait_with_irqs([&] { return __atomic_load_n(&edu_calls, __ATOMIC_RELAXED) > before; });
}

} // namespace

KTEST(pci_msi, finds_devices_and_their_capabilities)
{
	// Every machine has a host bridge at 00:00.0 and nothing else there.
	pci_dev *host = pci_get_class(0x060000, nullptr);
	KASSERT_TRUE(host != nullptr);
	KEXPECT_EQ(host->bus_nr, 0);
	KEXPECT_EQ(host->devfn, 0);
	KEXPECT_NE(host->vendor, 0xffff);
	pci_dev_put(host);
	int n = 0;
	for (pci_dev *d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr); d;
	     d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d))
		n++;
	KEXPECT_GE(n, 2);
}

KTEST(pci_msi, edu_device_interrupts_through_msi)
{
	pci_dev *dev = pci_get_device(EDU_VENDOR, EDU_DEVICE, nullptr);
	if (!dev)
		KTEST_SKIP("no edu device (QEMU -device edu)");
	KASSERT_NE(dev->msi_cap, 0);
	u32 bar;
	pci_read_config_dword(dev, 0x10, &bar);
	edu_regs = static_cast<volatile u32 *>(ioremap_nocache(bar & ~0xfu, 4096));
	KASSERT_TRUE(edu_regs != nullptr);
	KEXPECT_EQ(edu_regs[0] & 0xffff, 0xedu);
	u16 cmd;
	pci_read_config_word(dev, PCI_CFG_COMMAND, &cmd);
	// The message is a memory write by the device: it needs bus mastering.
	pci_write_config_word(dev, PCI_CFG_COMMAND, cmd | PCI_COMMAND_MASTER | PCI_COMMAND_MEMORY);

	// The capability offers one message: a range needing more fails, one
	// allowing fewer gets what the device has.
	KEXPECT_EQ(pci_msi_vec_count(dev), 1);
	KEXPECT_EQ(pci_enable_msi_range(dev, 2, 4), -ENOSPC);
	KEXPECT_EQ(pci_enable_msi_range(dev, 4, 2), -ERANGE);
	KASSERT_EQ(pci_enable_msi_range(dev, 1, 4), 1);
	pci_disable_msi(dev);
	KASSERT_EQ(pci_enable_msi(dev), 0);
	KEXPECT_EQ(pci_enable_msi(dev), -EINVAL);
	KEXPECT_EQ(pci_enable_msix_range(dev, nullptr, 1, 1), -EINVAL);
	unsigned int irq = dev->irq;
	KEXPECT_GE(irq, 16u);
	KASSERT_EQ(request_irq(irq, edu_handler, 0, "edu", &edu_calls), 0);

	// The capability holds what the vector domain chose.
	u16 ctrl;
	u32 lo, data;
	pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &ctrl);
	KEXPECT_TRUE(ctrl & PCI_MSI_FLAGS_ENABLE);
	pci_read_config_dword(dev, dev->msi_cap + PCI_MSI_ADDRESS_LO, &lo);
	pci_read_config_dword(dev, dev->msi_cap + ((ctrl & PCI_MSI_FLAGS_64BIT) ? PCI_MSI_DATA_64 : PCI_MSI_DATA_32),
			      &data);
	struct irq_cfg *cfg = irqd_cfg(irq_get_irq_data(irq));
	KEXPECT_EQ(lo & 0xfff00000u, 0xfee00000u);
	KEXPECT_EQ((lo >> 12) & 0xff, cfg->dest_apicid & 0xff);
	KEXPECT_EQ(data & 0xff, cfg->vector);
	KEXPECT_STREQ(irq_get_irq_data(irq)->chip->name, "PCI-MSI");
	msi_msg cached;
	get_cached_msi_msg(irq, &cached);
	KEXPECT_EQ(cached.address_lo, lo);

	edu_calls = 0;
	KEXPECT_TRUE(raise_and_wait());
	KEXPECT_TRUE(raise_and_wait());

	if (num_online_cpus() > 1) {
		static cpumask one;
		unsigned int target = cpumask_next(0, cpu_online_mask);
		cpumask_clear(&one);
		cpumask_set_cpu(target, &one);
		KEXPECT_EQ(irq_set_affinity(irq, &one), 0);
		unsigned int before = kstat_irqs_cpu(irq, static_cast<int>(target));
		KEXPECT_TRUE(raise_and_wait());
		KEXPECT_TRUE(raise_and_wait());
		KEXPECT_GE(kstat_irqs_cpu(irq, static_cast<int>(target)), before + 1);
		pci_read_config_dword(dev, dev->msi_cap + PCI_MSI_ADDRESS_LO, &lo);
		KEXPECT_EQ((lo >> 12) & 0xff, irqd_cfg(irq_get_irq_data(irq))->dest_apicid & 0xff);
	}

	free_irq(irq, &edu_calls);
	pci_disable_msi(dev);
	pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &ctrl);
	KEXPECT_FALSE(ctrl & PCI_MSI_FLAGS_ENABLE);
	KEXPECT_TRUE(list_empty(&dev->dev.msi_list));
	KEXPECT_TRUE(irq_to_desc(irq) == nullptr);
	pci_write_config_word(dev, PCI_CFG_COMMAND, cmd);
	pci_dev_put(dev);
}
