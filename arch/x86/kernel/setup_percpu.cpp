// Per-CPU areas: every possible processor gets its own copy of the per-CPU
// section, and its offset goes into __per_cpu_offset, its own this_cpu_off
// and, for the boot processor, the GS base.
//
// The first chunk is laid out by the per-CPU allocator: embedded in boot
// memory blocks per node group, or built from single pages. The tables
// firmware parsing filled before (APIC ids, ACPI ids, nodes) move into each
// processor's copy here.
#include "setup_interim.h"
#include <asm/apic.h>
#include <asm/entry.h>
#include <asm/smp.h>
#include <asm/boot_layout.h>
#include <asm/numa.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/percpu.h>
#include <korva/percpu_alloc.h>
#include <korva/memblock.h>
#include <korva/mmzone.h>
#include <asm/numa.h>
#include <asm/pgtable.h>
#include <korva/printk.h>
#include <korva/string.h>

#undef pr_fmt
#define pr_fmt(fmt) "setup_percpu: " fmt

extern "C" char __per_cpu_load[], __per_cpu_start[], __per_cpu_end[];
extern unsigned long max_pfn_mapped;

constexpr unsigned long PERCPU_FIRST_CHUNK_RESERVE = 8192;
constexpr phys_addr_t PERCPU_ATOM = 2ul << 20;
constexpr phys_addr_t DMA_LIMIT = 16ul << 20;

int __node_distance(int from, int to);

static int __init nr_node_ids_now(void) { return nr_node_ids; }

// Boot memory for per-CPU units, on the CPU's node where it has memory,
// above the ISA DMA range where possible.
static void *__init pcpu_fc_alloc(unsigned int cpu, size_t size, size_t align)
{
	phys_addr_t limit = static_cast<phys_addr_t>(max_pfn_mapped) << 12;
	int node = early_cpu_to_node(static_cast<int>(cpu));
	phys_addr_t p = 0;
	bool local = node >= 0 && node_online(node) && NODE_DATA(node);
	if (local)
		p = memblock_find_in_range_node(size, align, DMA_LIMIT, limit, node, MEMBLOCK_NONE);
	else
		pr_info("cpu %d has no node %d or node-local memory\n", cpu, node);
	if (!p)
		p = memblock_find_in_range(DMA_LIMIT, limit, size, align);
	if (!p)
		p = memblock_find_in_range(0, limit, size, align);
	if (!p)
		return nullptr;
	memblock_reserve(p, size);
	if (local)
		pr_debug("per cpu data for cpu%d %lu bytes on node%d at %016lx\n", cpu, static_cast<unsigned long>(size),
			 node, static_cast<unsigned long>(p));
	else
		pr_debug("per cpu data for cpu%d %lu bytes at %016lx\n", cpu, static_cast<unsigned long>(size),
			 static_cast<unsigned long>(p));
	return __va(p);
}

static void __init pcpu_fc_free(void *ptr, size_t size) { memblock_free(__pa(ptr), size); }

static int __init pcpu_cpu_distance(unsigned int from, unsigned int to)
{
	return __node_distance(early_cpu_to_node(static_cast<int>(from)), early_cpu_to_node(static_cast<int>(to)));
}

static void __init pcpu_populate_pte(unsigned long addr) { populate_kernel_pte_early(addr); }

void __init setup_per_cpu_areas(void)
{
	pr_info("NR_CPUS:%d nr_cpumask_bits:%d nr_cpu_ids:%u nr_node_ids:%d\n", NR_CPUS, NR_CPUS,
		nr_cpu_ids, nr_node_ids_now());

	int rc = -EINVAL;
	if (pcpu_chosen_fc != PCPU_FC_PAGE) {
		rc = pcpu_embed_first_chunk(PERCPU_FIRST_CHUNK_RESERVE, PERCPU_DYNAMIC_RESERVE, PERCPU_ATOM,
					    pcpu_cpu_distance, pcpu_fc_alloc, pcpu_fc_free);
		if (rc < 0)
			pr_warn("%s allocator failed (%d), falling back to page size\n",
				pcpu_fc_names[pcpu_chosen_fc], rc);
	}
	if (rc < 0)
		rc = pcpu_page_first_chunk(PERCPU_FIRST_CHUNK_RESERVE, pcpu_fc_alloc, pcpu_fc_free, pcpu_populate_pte);
	if (rc < 0)
		panic("cannot initialize percpu area (err=%d)", rc);

	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		unsigned long delta = reinterpret_cast<unsigned long>(pcpu_base_addr) -
				      reinterpret_cast<unsigned long>(__per_cpu_start) + pcpu_unit_offsets[cpu];
		__per_cpu_offset[cpu] = delta;
		per_cpu(this_cpu_off, cpu) = delta;
		per_cpu(cpu_number, cpu) = static_cast<int>(cpu);
		per_cpu(x86_cpu_to_apicid, cpu) = x86_cpu_to_apicid_early_ptr[cpu];
		per_cpu(x86_bios_cpu_apicid, cpu) = x86_bios_cpu_apicid_early_ptr[cpu];
		per_cpu(x86_cpu_to_acpiid, cpu) = x86_cpu_to_acpiid_early_ptr[cpu];
		if (cpu == 0) {
			// The boot processor moves to its copy, and to its own
			// GDT there, at once; it runs with interrupts off, so
			// nothing writes the old copy in between.
			switch_to_new_gdt(cpu);
		}
	}
	// From here on processors found later write their own copies.
	x86_cpu_to_apicid_early_ptr = nullptr;
	x86_bios_cpu_apicid_early_ptr = nullptr;
	x86_cpu_to_acpiid_early_ptr = nullptr;
	numa_move_early_node_map();

	// The node masks the CPUs join as they are identified.
	setup_node_to_cpumask_map();
	setup_cpu_local_masks();
}
