// The memory map's set-up steps: the firmware's map from the boot block,
// its entries in the I/O-memory resource tree, and the gap below 4 GiB left
// for PCI devices.
#include "setup_interim.h"
#include <asm/x86_init.h>
#include <asm/bootparam.h>
#include <asm/e820.h>
#include <asm/setup.h>
#include <korva/bug.h>
#include <korva/kstd.h>
#include <korva/string.h>
#include <korva/init.h>
#include <korva/ioport.h>
#include <korva/memblock.h>
#include <korva/nodemask.h>
#include <korva/printk.h>
#include <korva/slab.h>

// Appends the boot block's entries; -1 at the first one that wraps (the
// entries before it stay).
static int __init __append_e820_table(const boot_e820_entry *entries, u32 nr_entries)
{
	for (u32 i = 0; i < nr_entries; i++) {
		u64 start = entries[i].addr, size = entries[i].size;
		u64 end = start + size - 1;
		if (size && start > end)
			return -1;
		e820__range_add(start, size, e820_type(entries[i].type));
	}
	return 0;
}

const char *__init e820__memory_setup_default(void)
{
	const char *who = "BIOS-e820";

	if (boot_params.e820_entries < 2 ||
	    __append_e820_table(boot_params.e820_table,
				kstd::min<u32>(boot_params.e820_entries, E820_MAX_ENTRIES_ZEROPAGE)) < 0) {
		u64 mem_size;
		if (boot_params.alt_mem_k < boot_params.screen_info.ext_mem_k) {
			mem_size = boot_params.screen_info.ext_mem_k;
			who = "BIOS-88";
		} else {
			mem_size = boot_params.alt_mem_k;
			who = "BIOS-e801";
		}
		e820_table->nr_entries = 0;
		e820__range_add(0, 0x9f000, E820_TYPE_RAM);
		e820__range_add(0x100000, mem_size << 10, E820_TYPE_RAM);
	}
	e820__update_table(e820_table);
	return who;
}

void __init e820__memory_setup(void)
{
	const char *who = x86_init.resources.memory_setup();
	memcpy(e820_table_kexec, e820_table, sizeof(*e820_table_kexec));
	memcpy(e820_table_firmware, e820_table, sizeof(*e820_table_firmware));
	pr_info("BIOS-provided physical RAM map:\n");
	e820__print_table(who);
}


static resource *e820_res;

static const char *__init e820_type_to_string(const e820_entry &e)
{
	switch (e.type) {
	case E820_TYPE_RESERVED_KERN:
	case E820_TYPE_RAM:
		return "System RAM";
	case E820_TYPE_ACPI:
		return "ACPI Tables";
	case E820_TYPE_NVS:
		return "ACPI Non-volatile Storage";
	case E820_TYPE_UNUSABLE:
		return "Unusable memory";
	case E820_TYPE_PRAM:
		return "Persistent Memory (legacy)";
	case E820_TYPE_PMEM:
		return "Persistent Memory";
	case E820_TYPE_RESERVED:
		return "Reserved";
	default:
		return "Unknown E820 type";
	}
}

static unsigned long __init e820_type_to_iores_desc(const e820_entry &e)
{
	switch (e.type) {
	case E820_TYPE_ACPI:
		return 2;
	case E820_TYPE_NVS:
		return 3;
	case E820_TYPE_PMEM:
		return 4;
	case E820_TYPE_PRAM:
		return 5;
	default:
		return 0;
	}
}

// Device address ranges may lie in reserved areas above 1 MiB: those are
// claimed later, by the drivers or the late pass.
static bool __init do_mark_busy(e820_type type, const resource &res)
{
	if (res.start < (1ull << 20))
		return true;
	switch (type) {
	case E820_TYPE_RESERVED:
	case E820_TYPE_PRAM:
	case E820_TYPE_PMEM:
		return false;
	default:
		return true;
	}
}

void __init e820__reserve_resources(void)
{
	e820_res = static_cast<resource *>(memblock_virt_alloc_try_nid(
		e820_table->nr_entries * sizeof(resource), 0, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE));
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const e820_entry &e = e820_table->entries[i];
		resource &res = e820_res[i];
		res.start = e.addr;
		res.end = e.addr + e.size - 1;
		res.name = e820_type_to_string(e);
		res.flags = (e.type == E820_TYPE_RAM || e.type == E820_TYPE_RESERVED_KERN)
				    ? 0x01000200ul
				    : 0x200ul;
		res.desc = e820_type_to_iores_desc(e);
		if (do_mark_busy(e.type, res)) {
			res.flags |= 0x80000000ul;
			insert_resource(&iomem_resource, &res);
		}
	}
	// The firmware memory map in sysfs arrives with subsystem 57.
}

// Called by the PCI resource survey: what could not be claimed early is
// claimed now, and the addresses just above RAM are kept from devices.
void e820__reserve_resources_late(void)
{
	for (u32 i = 0; e820_res && i < e820_table->nr_entries; i++) {
		resource &res = e820_res[i];
		if (!res.parent && res.end)
			insert_resource_expand_to_fit(&iomem_resource, &res);
	}
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const e820_entry &e = e820_table->entries[i];
		if (e.type != E820_TYPE_RAM)
			continue;
		u64 start = e.addr + e.size;
		u64 align = start < (1ull << 20) ? 0x10000ull : start < (16ull << 20) ? 0x100000ull
										 : 0x4000000ull;
		u64 end = ((start + align - 1) & ~(align - 1)) - 1;
		if (start >= end)
			continue;
		pr_debug("e820: reserve RAM buffer [mem %#010llx-%#010llx]\n",
			 static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
		reserve_region_with_split(&iomem_resource, start, end, "RAM buffer");
	}
}

// INTERIM (docs/interim.md): nothing saves and restores ACPI NVS memory
// across sleep until ACPI sleep states exist; the regions are offered to
// this stand-in.
__weak int acpi_nvs_register(u64, u64) { return 0; }

static int __init e820__register_nvs_regions(void)
{
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const e820_entry &e = e820_table->entries[i];
		if (e.type == E820_TYPE_NVS)
			acpi_nvs_register(e.addr, e.size);
	}
	return 0;
}
core_initcall(e820__register_nvs_regions);

void __init e820__setup_pci_gap(void)
{
	unsigned long gapstart = 0, gapsize = 0x400000;
	bool found = false;
	u64 last = 1ull << 32;

	for (int i = static_cast<int>(e820_table->nr_entries) - 1; i >= 0; i--) {
		u64 start = e820_table->entries[i].addr;
		u64 end = start + e820_table->entries[i].size;
		if (end < last) {
			unsigned long gap = last - end;
			if (gap >= gapsize) {
				gapsize = gap;
				gapstart = end;
				found = true;
			}
		}
		if (start < last)
			last = start;
	}
	if (!found) {
		extern unsigned long max_pfn;
		gapstart = (max_pfn << 12) + (1ul << 20);
		gapsize = 0x400000;
		pr_err("Cannot find an available gap in the 32-bit address range\n");
		pr_err("PCI devices with unassigned 32-bit BARs may not work!\n");
	}
	pci_mem_start = gapstart;
	pr_info("[mem %#010lx-%#010lx] available for PCI devices\n", gapstart,
		gapstart + gapsize - 1);
}

// The three maps start in full-size tables of the start-up section; before
// that section is freed each moves to a heap copy of exactly its used size.
// Freeing the section under a live table would corrupt the map, so a failed
// allocation (a few hundred bytes, long after start-up) stops here.
static void __init e820__reallocate_table(struct e820_table **table)
{
	const size_t size = __builtin_offsetof(struct e820_table, entries) +
			    sizeof(e820_entry) * (*table)->nr_entries;
	auto *copy = static_cast<struct e820_table *>(kmalloc(size, GFP_KERNEL));
	BUG_ON(!copy);
	memcpy(copy, *table, size);
	*table = copy;
}

void __init e820__reallocate_tables(void)
{
	e820__reallocate_table(&e820_table);
	e820__reallocate_table(&e820_table_kexec);
	e820__reallocate_table(&e820_table_firmware);
}

// Early memory that a next kernel (kexec) must see as taken: only the kexec
// table marks it, the firmware's own view is left as it was.
u64 __init e820__memblock_alloc_reserved(u64 size, u64 align)
{
	u64 addr = memblock_find_in_range(0, MEMBLOCK_ALLOC_ACCESSIBLE, size, align);
	if (!addr || memblock_reserve(addr, size))
		return 0;
	__e820__range_update(e820_table_kexec, addr, size, E820_TYPE_RAM, E820_TYPE_RESERVED);
	pr_info("update e820_table_kexec for e820__memblock_alloc_reserved()\n");
	e820__update_table(e820_table_kexec);
	return addr;
}
