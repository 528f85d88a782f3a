// The processors' entry areas: each maps its processor's GDT (read-only),
// entry stack, TSS (read-only), the SYSCALL trampoline page and the
// exception stacks at a fixed address, from the per-CPU memory behind them.
#include <asm/cpu_entry_area.h>
#include <asm/setup.h>
#include <korva/bug.h>
#include <korva/cpumask.h>
#include <korva/init.h>
#include <korva/percpu_alloc.h>

namespace {
constexpr u64 PAGE_RW_NX = 0x8000000000000163ull; // present, rw, accessed, dirty, global
constexpr u64 PAGE_RO_NX = 0x8000000000000161ull;
constexpr u64 PAGE_RX = 0x161;

// No-execute only where the processor has it: elsewhere bit 63 is reserved.
u64 prot(u64 flags) { return (flags & ~_PAGE_NX) | (flags & pte_nx_mask()); }

void setup_cpu_entry_area(unsigned int cpu)
{
	cpu_entry_area *cea = get_cpu_entry_area(cpu);
	auto va = [](const void *p) { return reinterpret_cast<unsigned long>(p); };
	cea_map_percpu_pages(va(cea->gdt), per_cpu_ptr(&gdt_page, cpu), 1, prot(PAGE_RO_NX));
	cea_map_percpu_pages(va(&cea->entry_stack_page), per_cpu_ptr(&entry_stack_storage, cpu), 1,
			     prot(PAGE_RW_NX));
	cea_map_percpu_pages(va(&cea->tss), per_cpu_ptr(&cpu_tss_rw, cpu), sizeof(tss_struct) / 4096,
			     prot(PAGE_RO_NX));
	cea_set_pte(va(cea->entry_trampoline), __pa_symbol(_entry_trampoline), prot(PAGE_RX));
	cea_map_percpu_pages(va(&cea->exception_stacks), per_cpu_ptr(&exception_stacks, cpu),
			     sizeof(exception_stacks_t) / 4096, prot(PAGE_RW_NX));
}
} // namespace

void cea_map_percpu_pages(unsigned long va, void *ptr, int pages, u64 flags)
{
	for (int i = 0; i < pages; i++) {
		phys_addr_t pa = per_cpu_ptr_to_phys(static_cast<char *>(ptr) + i * 4096);
		BUG_ON(pa & 4095);
		cea_set_pte(va + i * 4096ul, pa, flags);
	}
}

void __init setup_cpu_entry_areas(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		setup_cpu_entry_area(cpu);
}
