// ACPI's global system interrupts as kernel IRQ numbers: the GSI is the
// IRQ with the 8259, and a mapping through the I/O APIC domains once the
// MADT has described the I/O APICs.
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/irq_vector_domain.h>
#include <asm/mp_config.h>
#include <korva/acpi.h>
#include <korva/device.h>
#include <korva/errno.h>
#include <korva/mutex.h>
#include <korva/nodemask.h>
#include <korva/printk.h>

DEFINE_MUTEX(acpi_ioapic_lock);

constexpr unsigned int IOAPIC_MAP_ALLOC = 0x1;
constexpr u32 INVALID_GSI = 0xffffffffu;

// The edge/level control registers of the 8259 pair: a set bit makes that
// IRQ level-triggered. Each IRQ is switched once.
void elcr_set_level_irq(unsigned int irq)
{
	static u16 elcr_irq_mask;
	if (irq >= 16 || ((1u << irq) & elcr_irq_mask))
		return;
	elcr_irq_mask = static_cast<u16>(elcr_irq_mask | (1u << irq));
	printk(KERN_DEBUG "PCI: setting IRQ %u as level-triggered\n", irq);
	u16 port = static_cast<u16>(0x4d0 + (irq >> 3));
	u8 mask = static_cast<u8>(1u << (irq & 7));
	u8 val = inb(port);
	if (!(val & mask))
		outb(static_cast<u8>(val | mask), port);
}

static int acpi_register_gsi_pic(device *, u32 gsi, int trigger, int)
{
	if (trigger == ACPI_LEVEL_SENSITIVE)
		elcr_set_level_irq(gsi);
	return static_cast<int>(gsi);
}

static int acpi_register_gsi_ioapic(device *dev, u32 gsi, int trigger, int polarity)
{
	irq_alloc_info info;
	ioapic_set_alloc_attr(&info, dev ? dev_to_node(dev) : NUMA_NO_NODE, trigger == ACPI_EDGE_SENSITIVE ? 0 : 1,
			      polarity == ACPI_ACTIVE_HIGH ? 0 : 1);
	mutex_lock(&acpi_ioapic_lock);
	int irq = mp_map_gsi_to_irq(gsi, IOAPIC_MAP_ALLOC, &info);
	mutex_unlock(&acpi_ioapic_lock);
	return irq;
}

static void acpi_unregister_gsi_ioapic(u32 gsi)
{
	mutex_lock(&acpi_ioapic_lock);
	int irq = mp_map_gsi_to_irq(gsi, 0, nullptr);
	if (irq > 0)
		mp_unmap_irq(irq);
	mutex_unlock(&acpi_ioapic_lock);
}

int (*__acpi_register_gsi)(device *dev, u32 gsi, int trigger, int polarity) = acpi_register_gsi_pic;
void (*__acpi_unregister_gsi)(u32 gsi) = nullptr;

void acpi_set_irq_model_ioapic(void)
{
	__acpi_register_gsi = acpi_register_gsi_ioapic;
	__acpi_unregister_gsi = acpi_unregister_gsi_ioapic;
}

int acpi_register_gsi(device *dev, u32 gsi, int trigger, int polarity)
{
	return __acpi_register_gsi(dev, gsi, trigger, polarity);
}

void acpi_unregister_gsi(u32 gsi)
{
	if (__acpi_unregister_gsi)
		__acpi_unregister_gsi(gsi);
}

int acpi_gsi_to_irq(u32 gsi, unsigned int *irqp)
{
	if (acpi_irq_model == ACPI_IRQ_MODEL_PIC) {
		*irqp = gsi;
		return 0;
	}
	int trigger, polarity;
	int rc = acpi_get_override_irq(gsi, &trigger, &polarity);
	if (rc)
		return rc;
	int irq = acpi_register_gsi(nullptr, gsi, trigger ? ACPI_LEVEL_SENSITIVE : ACPI_EDGE_SENSITIVE,
				    polarity ? ACPI_ACTIVE_LOW : ACPI_ACTIVE_HIGH);
	if (irq < 0)
		return irq;
	*irqp = static_cast<unsigned int>(irq);
	return 0;
}

int acpi_isa_irq_to_gsi(unsigned int isa_irq, u32 *gsi)
{
	if (isa_irq < static_cast<unsigned int>(nr_legacy_irqs()) && isa_irq_to_gsi[isa_irq] != INVALID_GSI) {
		*gsi = isa_irq_to_gsi[isa_irq];
		return 0;
	}
	return -1;
}

// The SCI on the 8259: trigger 1 (edge) clears the IRQ's ELCR bit, 3
// (level) sets it. With ACPI interrupt routing off the other bits are kept,
// otherwise they start from 0.
void acpi_pic_sci_set_trigger(unsigned int irq, u16 trigger)
{
	unsigned int mask = 1u << irq;
	unsigned int old = inb(0x4d0) | (static_cast<unsigned int>(inb(0x4d1)) << 8);
	unsigned int new_val = acpi_noirq ? old : 0;
	switch (trigger) {
	case 1:
		new_val &= ~mask;
		break;
	case 3:
		new_val |= mask;
		break;
	}
	if (old == new_val)
		return;
	pr_warn("ACPI: setting ELCR to %04x (from %04x)\n", new_val, old);
	outb(static_cast<u8>(new_val), 0x4d0);
	outb(static_cast<u8>(new_val >> 8), 0x4d1);
}
