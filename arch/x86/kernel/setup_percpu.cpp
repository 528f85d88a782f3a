// Per-CPU areas: every possible processor gets its own copy of the per-CPU
// section, and its offset goes into __per_cpu_offset, its own this_cpu_off
// and, for the boot processor, the GS base.
//
// INTERIM (docs/interim.md): the first chunk comes straight from the early
// allocator instead of the per-CPU allocator's embedding and page layouts
// (issue 10); the early APIC-id, ACPI-id and node tables are not moved yet
// (issues 11, 20, 21), and the boot processor keeps the start-up GDT.
#include "setup_interim.h"
#include <asm/boot_layout.h>
#include <asm/numa.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/percpu.h>
#include <korva/printk.h>
#include <korva/string.h>

#undef pr_fmt
#define pr_fmt(fmt) "setup_percpu: " fmt

extern "C" char __per_cpu_load[], __per_cpu_start[], __per_cpu_end[];
extern unsigned long max_pfn_mapped;

constexpr unsigned long PERCPU_FIRST_CHUNK_RESERVE = 8192;
constexpr unsigned long PERCPU_DYNAMIC_RESERVE = 0x7000;
constexpr phys_addr_t PERCPU_ATOM = 2ul << 20;
constexpr phys_addr_t DMA_LIMIT = 16ul << 20;

static int __init nr_node_ids_now(void) { return 1; }

static unsigned long __init unit_size(void)
{
	unsigned long size = (__per_cpu_end - __per_cpu_start) + PERCPU_FIRST_CHUNK_RESERVE +
			     PERCPU_DYNAMIC_RESERVE;
	return (size + 4095) & ~4095ul;
}

static phys_addr_t __init pcpu_alloc_phys(phys_addr_t size, phys_addr_t align)
{
	phys_addr_t limit = static_cast<phys_addr_t>(max_pfn_mapped) << 12;
	phys_addr_t p = memblock_find_in_range(DMA_LIMIT, limit, size, align);
	if (!p)
		p = memblock_find_in_range(0, limit, size, align);
	if (p)
		memblock_reserve(p, size);
	return p;
}

// One block for all units: one 2 MiB-aligned area, units side by side.
static int __init embed_first_chunk(unsigned long *unit_base, unsigned long unit)
{
	unsigned int ncpus = 0, cpu;
	for_each_possible_cpu(cpu)
		ncpus++;
	phys_addr_t p = pcpu_alloc_phys(unit * ncpus, PERCPU_ATOM);
	if (!p)
		return -ENOMEM;
	unsigned int i = 0;
	for_each_possible_cpu(cpu)
		unit_base[cpu] = reinterpret_cast<unsigned long>(__va(p)) + unit * i++;
	return 0;
}

// One page-aligned block per unit.
static int __init page_first_chunk(unsigned long *unit_base, unsigned long unit)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		phys_addr_t p = pcpu_alloc_phys(unit, 4096);
		if (!p)
			return -ENOMEM;
		unit_base[cpu] = reinterpret_cast<unsigned long>(__va(p));
	}
	return 0;
}

static unsigned long unit_base[NR_CPUS] __initdata;

void __init setup_per_cpu_areas(void)
{
	pr_info("NR_CPUS:%d nr_cpumask_bits:%d nr_cpu_ids:%u nr_node_ids:%d\n", NR_CPUS, NR_CPUS,
		nr_cpu_ids, nr_node_ids_now());

	// The node masks the CPUs join as they are identified.
	setup_node_to_cpumask_map();

	unsigned long unit = unit_size();
	int rc = embed_first_chunk(unit_base, unit);
	if (rc) {
		pr_warn("%s allocator failed (%d), falling back to page size\n", "embed", rc);
		rc = page_first_chunk(unit_base, unit);
	}
	if (rc)
		panic("cannot initialize percpu area (err=%d)", rc);

	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		unsigned long delta = unit_base[cpu] - reinterpret_cast<unsigned long>(__per_cpu_start);
		memcpy(reinterpret_cast<void *>(unit_base[cpu]), __per_cpu_load,
		       __per_cpu_end - __per_cpu_start);
		__per_cpu_offset[cpu] = delta;
		per_cpu(this_cpu_off, cpu) = delta;
		per_cpu(cpu_number, cpu) = static_cast<int>(cpu);
		if (cpu == 0) {
			// The boot processor moves to its copy at once; it runs
			// with interrupts off, so nothing writes the old copy in
			// between.
			wrmsr(MSR_GS_BASE, delta);
		}
	}
}
