// Per-CPU chunks made from kernel virtual areas: one congruent set of areas
// per chunk, pages allocated on each CPU's node and mapped where
// allocations need them; the "page" first chunk; the balance work.
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <korva/bitmap.h>
#include <korva/errno.h>
#include <korva/smp.h>
#include <korva/bug.h>
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/kstd.h>
#include <korva/mmzone.h>
#include <korva/sprintf.h>
#include <korva/memblock.h>
#include <korva/mm_types.h>
#include <korva/mutex.h>
#include <korva/nodemask.h>
#include <korva/percpu_alloc.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/sched/wake_q.h>
#include <korva/slab.h>
#include <korva/spinlock.h>
#include <korva/string.h>
#include <korva/vmalloc.h>
#include <korva/workqueue.h>
#include "internal.h"

#undef pr_fmt
#define pr_fmt(fmt) "percpu: " fmt

extern "C" char __per_cpu_load[], __per_cpu_start[], __per_cpu_end[];
extern raw_spinlock_t pcpu_lock;
extern int pcpu_nr_groups;
extern const unsigned long *pcpu_group_offsets;
extern const size_t *pcpu_group_sizes;
extern bool pcpu_async_enabled;
extern int pcpu_atom_size;
int pcpu_unit_of_cpu(unsigned int cpu);

namespace {
constexpr unsigned long PAGE_SZ = 4096;

char *unit_page_addr(pcpu_chunk *chunk, unsigned int cpu, int page_idx)
{
	return static_cast<char *>(chunk->base_addr) + pcpu_unit_offsets[cpu] +
	       static_cast<unsigned long>(page_idx) * PAGE_SZ;
}

// Used only under pcpu_alloc_mutex.
page **pcpu_pages_scratch;
} // namespace

pcpu_chunk *pcpu_create_chunk(gfp_t gfp)
{
	pcpu_chunk *chunk = pcpu_alloc_chunk_record(gfp);
	if (!chunk)
		return nullptr;
	vm_struct **vms = pcpu_get_vm_areas(pcpu_group_offsets, pcpu_group_sizes, pcpu_nr_groups,
					    static_cast<size_t>(pcpu_atom_size));
	if (!vms) {
		pcpu_free_chunk_record(chunk);
		return nullptr;
	}
	chunk->data = vms;
	chunk->base_addr = static_cast<char *>(vms[0]->addr) - pcpu_group_offsets[0];
	unsigned long flags;
	raw_spin_lock_irqsave(&pcpu_lock, flags);
	pcpu_stats.nr_chunks++;
	pcpu_stats.nr_max_chunks = kstd::max(pcpu_stats.nr_max_chunks, pcpu_stats.nr_chunks);
	raw_spin_unlock_irqrestore(&pcpu_lock, flags);
	return chunk;
}

void pcpu_destroy_chunk(pcpu_chunk *chunk)
{
	if (!chunk)
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&pcpu_lock, flags);
	pcpu_stats.nr_chunks--;
	raw_spin_unlock_irqrestore(&pcpu_lock, flags);
	if (chunk->data)
		pcpu_free_vm_areas(static_cast<vm_struct **>(chunk->data), pcpu_nr_groups);
	pcpu_free_chunk_record(chunk);
}

int pcpu_populate_chunk(pcpu_chunk *chunk, int page_start, int page_end, gfp_t gfp)
{
	if (!pcpu_pages_scratch) {
		pcpu_pages_scratch = static_cast<page **>(
			kvmalloc_node(static_cast<size_t>(pcpu_nr_units) * static_cast<size_t>(pcpu_unit_pages) *
					      sizeof(page *),
				      GFP_KERNEL | __GFP_ZERO, -1));
		if (!pcpu_pages_scratch)
			return -ENOMEM;
	}
	page **pages = pcpu_pages_scratch;
	auto slot = [&](unsigned int cpu, int i) -> page *& {
		return pages[pcpu_unit_of_cpu(cpu) * pcpu_unit_pages + i];
	};
	unsigned int cpu, tcpu;
	for_each_possible_cpu(cpu) {
		int node = cpu_to_node(static_cast<int>(cpu));
		for (int i = page_start; i < page_end; i++) {
			page *pg = node >= 0 && node_online(node) ? alloc_pages_node(node, gfp | __GFP_HIGHMEM, 0)
								  : alloc_pages(gfp | __GFP_HIGHMEM, 0);
			if (!pg) {
				for (int j = page_start; j < i; j++)
					__free_page(slot(cpu, j));
				for_each_possible_cpu(tcpu) {
					if (tcpu == cpu)
						break;
					for (int j = page_start; j < page_end; j++)
						__free_page(slot(tcpu, j));
				}
				return -ENOMEM;
			}
			slot(cpu, i) = pg;
		}
	}
	for_each_possible_cpu(cpu) {
		int err = map_kernel_range_noflush(reinterpret_cast<unsigned long>(unit_page_addr(chunk, cpu, page_start)),
						   static_cast<unsigned long>(page_end - page_start) * PAGE_SZ,
						   vmalloc_prot_kernel(), &slot(cpu, page_start));
		if (err < 0) {
			for_each_possible_cpu(tcpu) {
				if (tcpu == cpu)
					break;
				unmap_kernel_range_noflush(
					reinterpret_cast<unsigned long>(unit_page_addr(chunk, tcpu, page_start)),
					static_cast<unsigned long>(page_end - page_start) * PAGE_SZ);
			}
			flush_tlb_kernel_range(reinterpret_cast<unsigned long>(unit_page_addr(chunk, 0, page_start)),
					       reinterpret_cast<unsigned long>(unit_page_addr(chunk, 0, page_end)));
			for_each_possible_cpu(tcpu)
				for (int j = page_start; j < page_end; j++)
					__free_page(slot(tcpu, j));
			return -ENOMEM;
		}
	}
	for_each_possible_cpu(cpu)
		for (int i = page_start; i < page_end; i++)
			slot(cpu, i)->index = reinterpret_cast<unsigned long>(chunk);
	return 0;
}

void pcpu_depopulate_chunk(pcpu_chunk *chunk, int page_start, int page_end)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		char *start = unit_page_addr(chunk, cpu, page_start);
		for (int i = page_start; i < page_end; i++) {
			page *pg = vmalloc_to_page(unit_page_addr(chunk, cpu, i));
			WARN_ON(!pg);
			unmap_kernel_range_noflush(reinterpret_cast<unsigned long>(unit_page_addr(chunk, cpu, i)), PAGE_SZ);
			if (pg)
				__free_page(pg);
		}
		(void)start;
	}
	// The window code flushes lazily before the range is used again.
}

pcpu_chunk *pcpu_chunk_addr_search(void *addr)
{
	void *copy = static_cast<char *>(addr) + pcpu_unit_offsets[smp_processor_id()];
	page *pg = vmalloc_to_page(copy);
	return pg ? reinterpret_cast<pcpu_chunk *>(pg->index) : nullptr;
}

phys_addr_t per_cpu_ptr_to_phys(void *addr)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	unsigned long first_low = reinterpret_cast<unsigned long>(pcpu_base_addr);
	bool in_first = false;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		unsigned long start = first_low + pcpu_unit_offsets[cpu];
		if (a >= start && a < start + static_cast<unsigned long>(pcpu_unit_size)) {
			in_first = true;
			break;
		}
	}
	if (in_first && !is_vmalloc_addr(addr))
		return __pa(addr);
	page *pg = vmalloc_to_page(addr);
	return (static_cast<phys_addr_t>(page_to_pfn(pg)) << 12) + (a & (PAGE_SZ - 1));
}

// The page first chunk: single pages mapped into one early area.
int pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_alloc_fn_t alloc_fn, pcpu_fc_free_fn_t free_fn,
			  pcpu_fc_populate_pte_fn_t populate_pte_fn)
{
	static vm_struct vm;
	char psize_str[16];
	snprintf(psize_str, sizeof(psize_str), "%luK", PAGE_SZ >> 10);
	pcpu_alloc_info *ai = pcpu_build_alloc_info(reserved_size, 0, PAGE_SZ, nullptr);
	if (IS_ERR(ai))
		return static_cast<int>(PTR_ERR(ai));
	BUG_ON(ai->nr_groups != 1);
	unsigned int nr_possible = cpumask_weight(cpu_possible_mask);
	int upa = static_cast<int>(ai->alloc_size / ai->unit_size);
	int nr_g0_units = static_cast<int>((nr_possible + static_cast<unsigned>(upa) - 1) / static_cast<unsigned>(upa)) * upa;
	if (WARN_ON(ai->groups[0].nr_units != nr_g0_units)) {
		pcpu_free_alloc_info(ai);
		return -EINVAL;
	}
	int unit_pages = static_cast<int>(ai->unit_size / PAGE_SZ);
	size_t pages_size = ALIGN_UP(static_cast<size_t>(unit_pages) * nr_possible * sizeof(page *), PAGE_SZ);
	auto **pages = static_cast<page **>(memblock_virt_alloc_try_nid(pages_size, PAGE_SZ, 0, 0, NUMA_NO_NODE));
	int j = 0, rc = 0;
	for (unsigned int unit = 0; unit < nr_possible; unit++) {
		unsigned int cpu = ai->groups[0].cpu_map[unit];
		for (int i = 0; i < unit_pages; i++) {
			void *ptr = alloc_fn(cpu, PAGE_SZ, PAGE_SZ);
			if (!ptr) {
				pr_warn("failed to allocate %s page for cpu%u\n", psize_str, cpu);
				rc = -ENOMEM;
				goto enomem;
			}
			pages[j++] = virt_to_page(ptr);
		}
	}
	vm.flags = VM_ALLOC;
	vm.size = nr_possible * ai->unit_size;
	vm_area_register_early(&vm, PAGE_SZ);
	for (unsigned int unit = 0; unit < nr_possible; unit++) {
		unsigned long unit_addr = reinterpret_cast<unsigned long>(vm.addr) + unit * ai->unit_size;
		for (int i = 0; i < unit_pages; i++)
			populate_pte_fn(unit_addr + static_cast<unsigned long>(i) * PAGE_SZ);
		int err = map_kernel_range_noflush(unit_addr, static_cast<unsigned long>(unit_pages) * PAGE_SZ,
						   vmalloc_prot_kernel(), &pages[unit * static_cast<unsigned>(unit_pages)]);
		if (err < 0)
			panic("failed to map percpu area, err=%d\n", err);
		memcpy(reinterpret_cast<void *>(unit_addr), __per_cpu_load, ai->static_size);
	}
	pr_info("%d %s pages/cpu s%zu r%zu d%zu\n", unit_pages, psize_str, ai->static_size, ai->reserved_size,
		ai->dyn_size);
	rc = pcpu_setup_first_chunk(ai, vm.addr);
	goto out;
enomem:
	while (--j >= 0)
		free_fn(page_address(pages[j]), PAGE_SZ);
out:
	free_bootmem(__pa(pages), pages_size);
	pcpu_free_alloc_info(ai);
	return rc;
}

static DECLARE_WORK(pcpu_balance_work, pcpu_balance_workfn);

void pcpu_schedule_balance_work(void)
{
	if (pcpu_async_enabled)
		schedule_work(&pcpu_balance_work);
}

static int __init percpu_enable_async(void)
{
	pcpu_async_enabled = true;
	return 0;
}
subsys_initcall(percpu_enable_async);

static int __init percpu_alloc_param(char *str) { return percpu_alloc_setup(str); }
early_param("percpu_alloc", percpu_alloc_param);
