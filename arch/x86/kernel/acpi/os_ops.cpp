// What the ACPI kit asks of the architecture: early table mappings and
// firmware memory handed to ACPI.
#include <asm/e820.h>
#include <asm/pgtable.h>
#include <korva/acpi.h>

void *__acpi_map_table(unsigned long phys, unsigned long size)
{
	if (!phys || !size)
		return nullptr;
	return early_memremap(phys, size);
}

void __acpi_unmap_table(void *map, unsigned long size)
{
	if (!map || !size)
		return;
	early_memunmap(map, size);
}

void arch_reserve_mem_area(u64 addr, u64 size)
{
	e820__range_add(addr, size, E820_TYPE_ACPI);
	e820__update_table_print();
}
