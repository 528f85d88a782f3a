// The I/O APICs and interrupt-source records learnt from the firmware
// tables, before the I/O APIC hardware is programmed.
#include <asm/apic.h>
#include <asm/io.h>
#include <asm/mp_config.h>
#include <korva/bitmap.h>
#include <korva/bug.h>
#include <korva/compiler.h>
#include <korva/errno.h>
#include <korva/printk.h>
#include <korva/string.h>

mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
unsigned long mp_bus_not_pci[MAX_MP_BUSSES / (8 * sizeof(unsigned long))];
int mp_irq_entries;
ioapic_registration ioapics[MAX_IO_APICS];
int nr_ioapics;
u32 gsi_top;
bool smp_found_config;
bool skip_ioapic_setup;

#ifdef KORVA_HOST
static int default_nr_registers(u32) { return 24; }
static u32 default_reg_read(u32, u32) { return 0; }
static void default_reg_write(u32, u32, u32) {}
#else
#include <asm/pgtable.h>
#include <asm/setup.h>
// The version register (index 1) holds the highest redirection entry.
static int default_nr_registers(u32 address)
{
	volatile u32 *base = static_cast<volatile u32 *>(early_ioremap(address, 4096));
	u32 regs[3];
	for (u32 i = 0; i < 3; i++) {
		base[0] = i;
		regs[i] = base[4];
	}
	early_iounmap(const_cast<u32 *>(base), 4096);
	// Nothing answers there: no entries.
	if (regs[0] == ~0u && regs[1] == ~0u && regs[2] == ~0u)
		return -1;
	IO_APIC_reg_01 reg_01;
	reg_01.raw = regs[1];
	return static_cast<int>(reg_01.bits.entries + 1);
}
static u32 default_reg_read(u32 address, u32 reg)
{
	volatile u32 *base = static_cast<volatile u32 *>(early_ioremap(address, 4096));
	base[0] = reg;
	u32 v = base[4];
	early_iounmap(const_cast<u32 *>(base), 4096);
	return v;
}
static void default_reg_write(u32 address, u32 reg, u32 value)
{
	volatile u32 *base = static_cast<volatile u32 *>(early_ioremap(address, 4096));
	base[0] = reg;
	base[4] = value;
	early_iounmap(const_cast<u32 *>(base), 4096);
}
#endif
int (*io_apic_nr_registers_hook)(u32 address) = default_nr_registers;
u32 (*io_apic_reg_read_hook)(u32 address, u32 reg) = default_reg_read;
void (*io_apic_reg_write_hook)(u32 address, u32 reg, u32 value) = default_reg_write;

// Two IO-APICs with one ID would both answer messages meant for either: the
// firmware's ID is taken if free, else the chip's own, else the lowest
// free one is programmed into the chip.
static int io_apic_unique_id(int idx, u32 address, int id)
{
	DECLARE_BITMAP(used, 256);
	bitmap_zero(used, 256);
	for (int i = 0; i < nr_ioapics; i++)
		if (i != idx && ioapics[i].nr_registers)
			set_bit(static_cast<unsigned int>(ioapics[i].mp_config.apicid) & 0xff, used);
	if (id >= 0 && id < 256 && !test_bit(static_cast<unsigned int>(id), used))
		return id;
	IO_APIC_reg_00 reg_00;
	reg_00.raw = io_apic_reg_read_hook(address, 0);
	int reg_id = static_cast<int>(reg_00.bits.ID);
	if (!test_bit(static_cast<unsigned int>(reg_id), used)) {
		apic_printk(APIC_VERBOSE, KERN_INFO "IOAPIC[%d]: Using reg apic_id %d instead of %d\n", idx, reg_id, id);
		return reg_id;
	}
	int new_id = static_cast<int>(find_first_zero_bit(used, 256));
	reg_00.bits.ID = static_cast<u32>(new_id);
	io_apic_reg_write_hook(address, 0, reg_00.raw);
	reg_00.raw = io_apic_reg_read_hook(address, 0);
	BUG_ON(static_cast<int>(reg_00.bits.ID) != new_id);
	return new_id;
}

void mp_reset_registry(void)
{
	mp_irq_entries = 0;
	nr_ioapics = 0;
	gsi_top = 0;
	memset(mp_irqs, 0, sizeof(mp_irqs));
	memset(ioapics, 0, sizeof(ioapics));
}

// After boot an IO-APIC comes by hot-plug and needs its domain at once;
// the IO-APIC code supplies that step.
__weak int mp_ioapic_hotplug_add(int) { return 0; }

int mp_register_ioapic(int id, u32 address, u32 gsi_base, const ioapic_domain_cfg *cfg)
{
	if (!address) {
		pr_warn("Bogus (zero) I/O APIC address found, skipping!\n");
		return -EINVAL;
	}
	for (int i = 0; i < nr_ioapics; i++) {
		if (ioapics[i].nr_registers && ioapics[i].mp_config.apicaddr == address) {
			pr_warn("address 0x%x conflicts with IOAPIC%d\n", address, i);
			return -EEXIST;
		}
	}
	// A slot freed by hot-removal is reused first.
	int idx = -1;
	for (int i = 0; i < static_cast<int>(MAX_IO_APICS); i++)
		if (!ioapics[i].nr_registers) {
			idx = i;
			break;
		}
	if (idx < 0) {
		pr_warn("Max # of I/O APICs (%d) exceeded (found %d), skipping\n", MAX_IO_APICS, MAX_IO_APICS);
		return -ENOSPC;
	}
	int entries = io_apic_nr_registers_hook(address);
	if (entries <= 0) {
		pr_warn("I/O APIC 0x%x registers return all ones, skipping!\n", address);
		return -ENODEV;
	}
	u32 gsi_end = gsi_base + static_cast<u32>(entries) - 1;
	for (int i = 0; i < nr_ioapics; i++) {
		const mp_ioapic_gsi &g = ioapics[i].gsi_config;
		if (!ioapics[i].nr_registers)
			continue;
		if ((gsi_base >= g.gsi_base && gsi_base <= g.gsi_end) || (gsi_end >= g.gsi_base && gsi_end <= g.gsi_end)) {
			pr_warn("GSI range [%u-%u] for new IOAPIC conflicts with GSI[%u-%u]\n", gsi_base, gsi_end,
				g.gsi_base, g.gsi_end);
			return -ENOSPC;
		}
	}
	ioapic_registration &r = ioapics[idx];
	r.mp_config.type = MP_IOAPIC;
	r.mp_config.apicid = static_cast<unsigned char>(io_apic_unique_id(idx, address, id));
	r.mp_config.apicver = static_cast<unsigned char>(io_apic_reg_read_hook(address, 1) & 0xff);
	r.mp_config.flags = MPC_APIC_USABLE;
	r.mp_config.apicaddr = address;
	r.gsi_config.gsi_base = gsi_base;
	r.gsi_config.gsi_end = gsi_end;
	r.irqdomain_cfg = *cfg;
	r.nr_registers = entries;
	if (idx >= nr_ioapics)
		nr_ioapics = idx + 1;
	if (mp_ioapic_hotplug_add(idx)) {
		memset(&r, 0, sizeof(r));
		return -ENOMEM;
	}
	pr_info("IOAPIC[%d]: apic_id %d, version %d, address 0x%x, GSI %d-%d\n", idx, r.mp_config.apicid,
		r.mp_config.apicver, address, r.gsi_config.gsi_base,
		r.gsi_config.gsi_end);
	if (gsi_end + 1 > gsi_top)
		gsi_top = gsi_end + 1;
	return 0;
}

int mp_find_ioapic(u32 gsi)
{
	for (int i = 0; i < nr_ioapics; i++)
		if (ioapics[i].nr_registers && gsi >= ioapics[i].gsi_config.gsi_base &&
		    gsi <= ioapics[i].gsi_config.gsi_end)
			return i;
	pr_err("ERROR: Unable to locate IOAPIC for GSI %d\n", gsi);
	return -1;
}

bool mp_ioapic_registered(u32 gsi_base)
{
	for (int i = 0; i < nr_ioapics; i++)
		if (ioapics[i].nr_registers && ioapics[i].gsi_config.gsi_base == gsi_base)
			return true;
	return false;
}

int mpc_ioapic_id(int idx) { return ioapics[idx].mp_config.apicid; }
unsigned int mpc_ioapic_addr(int idx) { return ioapics[idx].mp_config.apicaddr; }

int mp_find_ioapic_pin(int ioapic, u32 gsi)
{
	if (ioapic < 0 || ioapic >= nr_ioapics)
		return -1;
	const mp_ioapic_gsi &cfg = ioapics[ioapic].gsi_config;
	if (gsi < cfg.gsi_base || gsi > cfg.gsi_end)
		return -1;
	return static_cast<int>(gsi - cfg.gsi_base);
}

void mp_save_irq(const mpc_intsrc *m)
{
	apic_printk(APIC_VERBOSE, "Int: type %d, pol %d, trig %d, bus %02x, IRQ %02x, APIC ID %x, APIC INT %02x\n",
		    m->irqtype, m->irqflag & 3, (m->irqflag >> 2) & 3, m->srcbus, m->srcbusirq, m->dstapic, m->dstirq);
	for (int i = 0; i < mp_irq_entries; i++)
		if (!memcmp(&mp_irqs[i], m, sizeof(*m)))
			return;
	mp_irqs[mp_irq_entries] = *m;
	if (++mp_irq_entries == static_cast<int>(MAX_IRQ_SOURCES))
		panic("Max # of irq sources exceeded!!\n");
}
