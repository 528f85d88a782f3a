// Host builds: an emulated machine for the page allocator. A host buffer
// stands in for physical memory and a host array for the memory map; the
// allocator is then booted through the same steps as on the kernel, from
// boot memory regions to the buddy lists.
#ifdef KORVA_HOST
#include <asm/numa.h>
#include <korva/cpumask.h>
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/sched.h>
#include <korva/string.h>
#include "host_memory.h"
#include "internal.h"
#include "slab.h"

extern "C" void *korva_host_malloc(unsigned long n);
extern "C" void korva_host_free(void *p);

unsigned long page_offset_base;
unsigned long max_pfn, max_low_pfn, max_pfn_mapped;
unsigned long vmemmap_base;

unsigned long tainted_mask_host;
void add_taint(unsigned flag) { tainted_mask_host |= 1ul << flag; }

namespace {
void *host_phys;
void *host_map;
int (*numa_source)(void);
unsigned long host_first_pfn, host_end_pfn;
} // namespace

unsigned long __pa(const void *addr) { return reinterpret_cast<unsigned long>(addr) - page_offset_base; }
page *virt_to_page(const void *addr) { return pfn_to_page(__pa(addr) >> PAGE_SHIFT); }

// The host array already backs the whole memory map.
int vmemmap_populate(unsigned long, unsigned long, int, void *) { return 0; }

int acpi_numa_init(void) { return numa_source ? numa_source() : -ENODEV; }
int amd_numa_init(void) { return -ENOENT; }
void acpi_pxm_reset_for_test(void);

bool host_pfn_in_machine(unsigned long pfn) { return pfn >= host_first_pfn && pfn < host_end_pfn; }

void host_percpu_setup(unsigned int ncpus);

void host_cpus_online(unsigned int ncpus)
{
	host_percpu_setup(ncpus);
	nr_cpu_ids = ncpus;
	for (unsigned int c = 0; c < ncpus; c++) {
		cpumask_set_cpu(c, &__cpu_possible_mask);
		cpumask_set_cpu(c, &__cpu_online_mask);
		cpumask_set_cpu(c, &__cpu_present_mask);
	}
}

void host_mm_boot(const host_mem_range *ranges, int n, int (*numa)(void), void (*before_handover)(void))
{
	u64 lo = ~0ull, hi = 0;
	for (int i = 0; i < n; i++) {
		lo = kstd::min(lo, ranges[i].start);
		hi = kstd::max(hi, ranges[i].end);
	}
	if (host_phys)
		korva_host_free(host_phys);
	if (host_map)
		korva_host_free(host_map);
	host_phys = korva_host_malloc(hi - lo + PAGE_SIZE);
	page_offset_base = ALIGN_UP(reinterpret_cast<unsigned long>(host_phys), PAGE_SIZE) - lo;
	unsigned long first_pfn = ALIGN_DOWN(lo >> PAGE_SHIFT, PAGES_PER_SECTION);
	unsigned long end_pfn = ALIGN_UP(hi >> PAGE_SHIFT, PAGES_PER_SECTION);
	host_first_pfn = lo >> PAGE_SHIFT;
	host_end_pfn = hi >> PAGE_SHIFT;
	host_map = korva_host_malloc((end_pfn - first_pfn) * sizeof(page));
	memset(host_map, 0xff, (end_pfn - first_pfn) * sizeof(page));
	vmemmap_base = reinterpret_cast<unsigned long>(host_map) - first_pfn * sizeof(page);

	slab_is_available_flag = false;
	memblock_reset_for_test();
	page_alloc_reset_for_test();
	numa_reset_for_test();
	acpi_pxm_reset_for_test();
	numa_source = numa;
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpumask_test_cpu(cpu, cpu_possible_mask))
			numa_clear_node(static_cast<int>(cpu));

	for (int i = 0; i < n; i++)
		memblock_add(ranges[i].start, ranges[i].end - ranges[i].start);
	max_pfn = max_low_pfn = max_pfn_mapped = hi >> PAGE_SHIFT;
	memblock_allow_resize();
	initmem_init();
	sparse_memory_present_with_active_regions(MAX_NUMNODES);
	sparse_init();
	unsigned long max_zone_pfns[MAX_NR_ZONES] = {};
	max_zone_pfns[ZONE_DMA32] = kstd::min(max_low_pfn, 0x100000ul);
	max_zone_pfns[ZONE_NORMAL] = max_low_pfn;
	free_area_init_nodes(max_zone_pfns);
	init_cpu_to_node();
	setup_node_to_cpumask_map();
	build_all_zonelists(nullptr);
	if (before_handover)
		before_handover();
	free_all_bootmem();
	setup_per_cpu_pageset();
	init_per_zone_wmark_min();
	slab_is_available_flag = true;
	// The slab caches of the previous machine are gone; the first cache
	// created on this one sets them up anew.
	slab_state = DOWN;
}

// Programs that only need some pages get a small one-node machine.
// No ticks pass on the host: the slow path's sleeps return at once.
long congestion_wait(int, long) { return 0; }
void alloc_backoff_tick(void) {}

void host_mm_default_boot()
{
	static const host_mem_range one[] = {{0x100000, 0x100000 + (32ul << 20), 0}};
	host_mm_boot(one, 1, nullptr);
}
__attribute__((constructor)) static void host_mm_boot_at_start() { host_mm_default_boot(); }
#endif
