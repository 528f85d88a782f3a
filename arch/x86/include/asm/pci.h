#pragma once
// Early configuration-space access (legacy mechanism #1).
#include <korva/types.h>

// Whether the legacy configuration ports may be used.
int early_pci_allowed(void);
u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset);
u8 read_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset);
u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset);
void write_pci_config(u8 bus, u8 slot, u8 func, u8 offset, u32 val);
void write_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset, u16 val);

constexpr u8 PCI_COMMAND = 0x04;
constexpr u8 PCI_CLASS_REVISION = 0x08;
constexpr u8 PCI_BASE_ADDRESS_0 = 0x10;
constexpr u16 PCI_COMMAND_IO = 0x1;
constexpr u16 PCI_COMMAND_MEMORY = 0x2;
