#pragma once
// Resources: ranges of I/O ports, memory, interrupts, DMA channels or bus
// numbers.
//
// INTERIM (docs/interim.md): only the fields the printf conversions read;
// the resource-tree code will own this type and extend it.
#include <korva/types.h>

constexpr unsigned long IORESOURCE_IO = 0x00000100;
constexpr unsigned long IORESOURCE_MEM = 0x00000200;
constexpr unsigned long IORESOURCE_IRQ = 0x00000400;
constexpr unsigned long IORESOURCE_DMA = 0x00000800;
constexpr unsigned long IORESOURCE_BUS = 0x00001000;
constexpr unsigned long IORESOURCE_PREFETCH = 0x00002000;
constexpr unsigned long IORESOURCE_DISABLED = 0x10000000;
constexpr unsigned long IORESOURCE_UNSET = 0x20000000;
constexpr unsigned long IORESOURCE_MEM_64 = 0x00100000;
constexpr unsigned long IORESOURCE_WINDOW = 0x00200000;

struct resource {
	resource_size_t start;
	resource_size_t end;
	const char *name;
	unsigned long flags;
	unsigned long desc;
	resource *parent, *sibling, *child;
};

inline resource_size_t resource_size(const resource *res) { return res->end - res->start + 1; }
