#pragma once
// Steps of the architecture set-up owned by other subsystems, declared in
// one place for the set-up code that calls them.
#include <korva/types.h>

// Early allocator (issue 20).
int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_free(phys_addr_t base, phys_addr_t size);
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
				   phys_addr_t align);
void memblock_set_current_limit(phys_addr_t limit);
void memblock_allow_resize(void);
void memblock_trim_memory(phys_addr_t align);
void memblock_dump_all(void);
phys_addr_t memblock_phys_mem_size(void);
void initmem_init(void);
void paging_init(void);
void memblock_set_bottom_up(bool enable);

// Entry and traps (issue 18, entry half).
void idt_setup_early_traps(void);
void idt_setup_early_pf(void);
void arch_init_ideal_nops(void);

// Processor identification and interrupt controllers, ACPI boot tables
// (issue 11).
void early_cpu_init(void);
void acpi_boot_table_init(void);
int early_acpi_boot_init(void);
int acpi_boot_init(void);
void init_apic_mappings(void);
void io_apic_init_mappings(void);
void check_x2apic(void);

// SMP (issue 21).
void prefill_possible_map(void);

// NUMA (issue 20).
void init_cpu_to_node(void);

// Hypervisors (issue 16).
void init_hypervisor_platform(void);

// Time (issue 9).
void tsc_early_init(void);
void register_refined_jiffies(long clock_tick_rate);

// Log buffer (issue 19).
void setup_log_buf(int early);

// Resource tree (issue 19).
struct resource;
int insert_resource(resource *parent, resource *new_res);
int request_resource(resource *root, resource *new_res);
extern resource iomem_resource, ioport_resource;

// Firmware tables (subsystem 57).
void dmi_setup(void);
