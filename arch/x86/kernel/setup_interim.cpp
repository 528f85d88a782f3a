// INTERIM (docs/interim.md): weak stand-ins for the architecture set-up
// steps of subsystems that are not built yet. The owner defines the real
// function, which takes precedence, and deletes the stand-in here.
#include "setup_interim.h"
#include <asm/fpu/internal.h>
#include <korva/compiler.h>
#include <korva/ioport.h>

// Early allocator (issue 20); the least allocator itself is in
// mm/memblock_interim.cpp.
__weak void memblock_allow_resize(void) {}
__weak void memblock_trim_memory(phys_addr_t) {}
__weak void memblock_dump_all(void) {}
__weak void initmem_init(void) {}
__weak void paging_init(void) {}
__weak void memblock_set_bottom_up(bool) {}
__weak void init_cpu_to_node(void) {}

// Processor identification, interrupt controllers and ACPI (issue 11).
__weak void io_apic_init_mappings(void) {}


// Time (issue 9).
__weak void tsc_early_init(void) {}
__weak void register_refined_jiffies(long) {}

// Resource tree (issue 19): the roots exist, insertion records nothing.
__weak resource iomem_resource = {0, ~0ull, "PCI mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
__weak resource ioport_resource = {0, 0xffff, "PCI IO", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
__weak int insert_resource(resource *, resource *) { return 0; }
__weak int request_resource(resource *, resource *) { return 0; }

// Firmware tables (subsystem 57).
