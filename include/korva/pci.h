#pragma once
// PCI devices as the interrupt code sees them: configuration access,
// lookup, capabilities and the MSI/MSI-X enable paths.
#include <korva/device.h>
#include <korva/kernel.h>
#include <korva/list.h>
#include <korva/types.h>

struct irq_domain;
struct fwnode_handle;
struct msi_domain_info;
struct msi_desc;
struct irq_data;
struct msi_msg;

constexpr u16 PCI_ANY_ID = 0xffff;

// Configuration-space registers and capability layout.
constexpr int PCI_VENDOR_ID = 0x00;
constexpr int PCI_DEVICE_ID = 0x02;
constexpr int PCI_CFG_COMMAND = 0x04;
constexpr int PCI_STATUS = 0x06;
constexpr int PCI_REVISION_ID = 0x08;
constexpr int PCI_HEADER_TYPE = 0x0e;
constexpr int PCI_SECONDARY_BUS = 0x19;
constexpr int PCI_CAPABILITY_LIST = 0x34;
constexpr int PCI_INTERRUPT_LINE = 0x3c;
constexpr u16 PCI_STATUS_CAP_LIST = 0x10;
constexpr u16 PCI_COMMAND_INTX_DISABLE = 0x400;
constexpr int PCI_CAP_ID_MSI = 0x05;
constexpr int PCI_CAP_ID_MSIX = 0x11;

constexpr int PCI_MSI_FLAGS = 2;
constexpr u16 PCI_MSI_FLAGS_ENABLE = 0x0001;
constexpr u16 PCI_MSI_FLAGS_QMASK = 0x000e;
constexpr u16 PCI_MSI_FLAGS_QSIZE = 0x0070;
constexpr u16 PCI_MSI_FLAGS_64BIT = 0x0080;
constexpr u16 PCI_MSI_FLAGS_MASKBIT = 0x0100;
constexpr int PCI_MSI_ADDRESS_LO = 4;
constexpr int PCI_MSI_ADDRESS_HI = 8;
constexpr int PCI_MSI_DATA_32 = 8;
constexpr int PCI_MSI_MASK_32 = 12;
constexpr int PCI_MSI_DATA_64 = 12;
constexpr int PCI_MSI_MASK_64 = 16;
constexpr int PCI_MSIX_FLAGS = 2;
constexpr u16 PCI_MSIX_FLAGS_QSIZE = 0x07ff;
constexpr u16 PCI_MSIX_FLAGS_MASKALL = 0x4000;
constexpr u16 PCI_MSIX_FLAGS_ENABLE = 0x8000;
constexpr int PCI_MSIX_TABLE = 4;
constexpr int PCI_MSIX_PBA = 8;
constexpr u32 PCI_MSIX_TABLE_BIR = 0x7;
constexpr u32 PCI_MSIX_TABLE_OFFSET = 0xfffffff8;
// One MSI-X table entry: message address, upper address, data, control.
constexpr unsigned int PCI_MSIX_ENTRY_SIZE = 16;
constexpr unsigned int PCI_MSIX_ENTRY_LOWER_ADDR = 0;
constexpr unsigned int PCI_MSIX_ENTRY_UPPER_ADDR = 4;
constexpr unsigned int PCI_MSIX_ENTRY_DATA = 8;
constexpr unsigned int PCI_MSIX_ENTRY_VECTOR_CTRL = 12;
constexpr u32 PCI_MSIX_ENTRY_CTRL_MASKBIT = 1;

struct pci_dev {
	list_head bus_list;
	unsigned int refcount;
	u8 bus_nr;
	u8 devfn;
	u16 vendor;
	u16 device;
	u8 revision;
	u8 hdr_type;
	u32 class_code; // class << 8 | programming interface
	u8 msi_cap;
	u8 msix_cap;
	unsigned int irq;
	bool msi_enabled;
	bool msix_enabled;
	void *msix_base; // the mapped MSI-X table while MSI-X is on
	struct device dev;
};

inline unsigned int PCI_SLOT(unsigned int devfn) { return (devfn >> 3) & 0x1f; }
inline unsigned int PCI_FUNC(unsigned int devfn) { return devfn & 7; }
inline pci_dev *to_pci_dev(device *d) { return container_of(d, pci_dev, dev); }

int pci_read_config_dword(const pci_dev *dev, int where, u32 *val);
int pci_read_config_word(const pci_dev *dev, int where, u16 *val);
int pci_read_config_byte(const pci_dev *dev, int where, u8 *val);
int pci_write_config_dword(const pci_dev *dev, int where, u32 val);
int pci_write_config_word(const pci_dev *dev, int where, u16 val);

pci_dev *pci_get_device(unsigned int vendor, unsigned int device, pci_dev *from);
pci_dev *pci_get_class(unsigned int class_code, pci_dev *from);
void pci_dev_put(pci_dev *dev);
int pci_find_capability(pci_dev *dev, int cap);

// MSI and MSI-X.
struct irq_affinity;
struct msix_entry {
	u32 vector; // the interrupt number, filled in by the enable
	u16 entry;  // the table entry the driver asks for
};
extern int pci_msi_ignore_mask;
int pci_enable_msi(pci_dev *dev);
int pci_enable_msi_range(pci_dev *dev, int minvec, int maxvec);
int __pci_enable_msi_range(pci_dev *dev, int minvec, int maxvec, const irq_affinity *affd);
void pci_disable_msi(pci_dev *dev);
int pci_msi_vec_count(pci_dev *dev);
int pci_msix_vec_count(pci_dev *dev);
int pci_enable_msix_range(pci_dev *dev, msix_entry *entries, int minvec, int maxvec);
int __pci_enable_msix_range(pci_dev *dev, msix_entry *entries, int minvec, int maxvec, const irq_affinity *affd);
void pci_disable_msix(pci_dev *dev);
void default_restore_msi_irqs(pci_dev *dev);
void pci_msi_mask_irq(irq_data *data);
void pci_msi_unmask_irq(irq_data *data);
void pci_msi_domain_write_msg(irq_data *irq_data, msi_msg *msg);
unsigned long pci_msi_domain_calc_hwirq(pci_dev *dev, msi_desc *desc);
irq_domain *pci_msi_create_irq_domain(fwnode_handle *fwnode, msi_domain_info *info, irq_domain *parent);
void pci_write_msi_msg(unsigned int irq, msi_msg *msg);
