// PCI devices found by walking configuration space through the legacy
// ports: enough for the interrupt code to find devices and their MSI and
// MSI-X capabilities.
#include <asm/pci.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/pci.h>
#include <korva/printk.h>
#include <korva/slab.h>
#include <korva/spinlock.h>

static DEFINE_RAW_SPINLOCK(pci_config_lock);
static LIST_HEAD(pci_devices);
static bool pci_scanned;

// The address/data port pair is one register pair for the whole machine.
int pci_read_config_dword(const pci_dev *dev, int where, u32 *val)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&pci_config_lock, flags);
	*val = read_pci_config(dev->bus_nr, static_cast<u8>(PCI_SLOT(dev->devfn)), static_cast<u8>(PCI_FUNC(dev->devfn)),
			       static_cast<u8>(where));
	raw_spin_unlock_irqrestore(&pci_config_lock, flags);
	return 0;
}

int pci_read_config_word(const pci_dev *dev, int where, u16 *val)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&pci_config_lock, flags);
	*val = read_pci_config_16(dev->bus_nr, static_cast<u8>(PCI_SLOT(dev->devfn)),
				  static_cast<u8>(PCI_FUNC(dev->devfn)), static_cast<u8>(where));
	raw_spin_unlock_irqrestore(&pci_config_lock, flags);
	return 0;
}

int pci_read_config_byte(const pci_dev *dev, int where, u8 *val)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&pci_config_lock, flags);
	*val = read_pci_config_byte(dev->bus_nr, static_cast<u8>(PCI_SLOT(dev->devfn)),
				    static_cast<u8>(PCI_FUNC(dev->devfn)), static_cast<u8>(where));
	raw_spin_unlock_irqrestore(&pci_config_lock, flags);
	return 0;
}

int pci_write_config_dword(const pci_dev *dev, int where, u32 val)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&pci_config_lock, flags);
	write_pci_config(dev->bus_nr, static_cast<u8>(PCI_SLOT(dev->devfn)), static_cast<u8>(PCI_FUNC(dev->devfn)),
			 static_cast<u8>(where), val);
	raw_spin_unlock_irqrestore(&pci_config_lock, flags);
	return 0;
}

int pci_write_config_word(const pci_dev *dev, int where, u16 val)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&pci_config_lock, flags);
	write_pci_config_16(dev->bus_nr, static_cast<u8>(PCI_SLOT(dev->devfn)), static_cast<u8>(PCI_FUNC(dev->devfn)),
			    static_cast<u8>(where), val);
	raw_spin_unlock_irqrestore(&pci_config_lock, flags);
	return 0;
}

int pci_find_capability(pci_dev *dev, int cap)
{
	u16 status;
	pci_read_config_word(dev, PCI_STATUS, &status);
	if (!(status & PCI_STATUS_CAP_LIST))
		return 0;
	u8 pos;
	pci_read_config_byte(dev, PCI_CAPABILITY_LIST, &pos);
	// A looping list in a broken device ends after as many steps as
	// capabilities can fit.
	for (int ttl = 48; ttl-- > 0 && pos >= 0x40;) {
		pos &= 0xfc;
		u8 id, next;
		pci_read_config_byte(dev, pos, &id);
		if (id == 0xff)
			break;
		if (id == cap)
			return pos;
		pci_read_config_byte(dev, pos + 1, &next);
		pos = next;
	}
	return 0;
}

static void pci_scan_function(u8 bus, u8 devfn)
{
	u32 id = read_pci_config(bus, static_cast<u8>(devfn >> 3), static_cast<u8>(devfn & 7), PCI_VENDOR_ID);
	auto *dev = static_cast<pci_dev *>(kzalloc(sizeof(pci_dev), GFP_KERNEL));
	if (!dev)
		return;
	dev->bus_nr = bus;
	dev->devfn = devfn;
	dev->vendor = static_cast<u16>(id);
	dev->device = static_cast<u16>(id >> 16);
	u32 class_rev;
	pci_read_config_dword(dev, PCI_REVISION_ID, &class_rev);
	dev->revision = static_cast<u8>(class_rev);
	dev->class_code = class_rev >> 8;
	pci_read_config_byte(dev, PCI_HEADER_TYPE, &dev->hdr_type);
	dev->msi_cap = static_cast<u8>(pci_find_capability(dev, PCI_CAP_ID_MSI));
	dev->msix_cap = static_cast<u8>(pci_find_capability(dev, PCI_CAP_ID_MSIX));
	u8 line;
	pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &line);
	dev->irq = line;
	device_initialize_msi(&dev->dev, "pci", -1);
	list_add_tail(&dev->bus_list, &pci_devices);
}

// INTERIM (docs/interim.md): every bus number is probed through the legacy
// ports, once, on first lookup; no bridges are configured, no resources
// read, no hot-plug, and nothing binds drivers.
static void pci_scan_all(void)
{
	if (__atomic_exchange_n(&pci_scanned, true, __ATOMIC_ACQ_REL))
		return;
	if (!early_pci_allowed())
		return;
	for (unsigned int bus = 0; bus < 256; bus++)
		for (unsigned int slot = 0; slot < 32; slot++) {
			u32 id = read_pci_config(static_cast<u8>(bus), static_cast<u8>(slot), 0, PCI_VENDOR_ID);
			if ((id & 0xffff) == 0xffff || (id & 0xffff) == 0)
				continue;
			u8 hdr = read_pci_config_byte(static_cast<u8>(bus), static_cast<u8>(slot), 0, PCI_HEADER_TYPE);
			for (unsigned int fn = 0; fn < ((hdr & 0x80) ? 8u : 1u); fn++) {
				u32 fid = read_pci_config(static_cast<u8>(bus), static_cast<u8>(slot), static_cast<u8>(fn),
							  PCI_VENDOR_ID);
				if ((fid & 0xffff) == 0xffff)
					continue;
				pci_scan_function(static_cast<u8>(bus), static_cast<u8>(slot << 3 | fn));
			}
		}
}

static pci_dev *pci_next(pci_dev *from)
{
	list_head *n = from ? from->bus_list.next : pci_devices.next;
	return n == &pci_devices ? nullptr : container_of(n, pci_dev, bus_list);
}

pci_dev *pci_get_device(unsigned int vendor, unsigned int device, pci_dev *from)
{
	pci_scan_all();
	pci_dev *dev = from;
	while ((dev = pci_next(dev))) {
		if ((vendor == PCI_ANY_ID || dev->vendor == vendor) && (device == PCI_ANY_ID || dev->device == device))
			break;
	}
	if (dev)
		__atomic_add_fetch(&dev->refcount, 1, __ATOMIC_RELAXED);
	pci_dev_put(from);
	return dev;
}

pci_dev *pci_get_class(unsigned int class_code, pci_dev *from)
{
	pci_scan_all();
	pci_dev *dev = from;
	while ((dev = pci_next(dev)))
		if ((dev->class_code & 0xffff00) == (class_code & 0xffff00))
			break;
	if (dev)
		__atomic_add_fetch(&dev->refcount, 1, __ATOMIC_RELAXED);
	pci_dev_put(from);
	return dev;
}

// Devices found by the scan are never removed, so the count only guards
// against unbalanced puts.
void pci_dev_put(pci_dev *dev)
{
	if (dev)
		WARN_ON(__atomic_sub_fetch(&dev->refcount, 1, __ATOMIC_RELAXED) == ~0u);
}
