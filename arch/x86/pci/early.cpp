// Configuration-space access through the legacy ports, usable before the
// PCI subsystem exists.
#include <asm/io.h>
#include <asm/pci.h>

static u32 conf1_addr(u8 bus, u8 slot, u8 func, u8 offset)
{
	return 0x80000000u | (bus << 16) | (slot << 11) | (func << 8) | (offset & 0xfc);
}

u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset)
{
	outl(conf1_addr(bus, slot, func, offset), 0xcf8);
	return inl(0xcfc);
}

u8 read_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset)
{
	outl(conf1_addr(bus, slot, func, offset), 0xcf8);
	return inb(0xcfc + (offset & 3));
}

u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset)
{
	outl(conf1_addr(bus, slot, func, offset), 0xcf8);
	return inw(0xcfc + (offset & 2));
}

void write_pci_config(u8 bus, u8 slot, u8 func, u8 offset, u32 val)
{
	outl(conf1_addr(bus, slot, func, offset), 0xcf8);
	outl(val, 0xcfc);
}

void write_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset, u16 val)
{
	outl(conf1_addr(bus, slot, func, offset), 0xcf8);
	outw(val, 0xcfc + (offset & 2));
}

// INTERIM (docs/interim.md): no "pci=" option or configuration-method probe
// yet, so the legacy mechanism is always the one in use.
int early_pci_allowed(void) { return 1; }
