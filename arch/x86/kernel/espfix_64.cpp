// Espfix stacks: 64 bytes per CPU, 64 per page, each page shown read-only
// at every 64 KiB of a 4 GiB window, so that the return path can pick the
// address whose bits 16 to 31 equal the user's stack pointer.
#include <asm/espfix.h>
#include <asm/archrandom.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <korva/bug.h>
#include <korva/init.h>
#include <korva/mm_types.h>
#include <korva/mutex.h>
#include <korva/nodemask.h>

DEFINE_PER_CPU(unsigned long, espfix_stack);
DEFINE_PER_CPU(unsigned long, espfix_waddr);

namespace {
constexpr u64 P = 0x1, RW = 0x2, A = 0x20, D = 0x40, G = 0x100;
// One middle-level table serves four consecutive upper-level entries and
// one lowest-level table all 512 middle-level entries: 4 GiB of repeats.
constexpr unsigned ESPFIX_PUD_CLONES = 4;
constexpr unsigned ESPFIX_PTE_CLONES = 512 / 16;

DEFINE_MUTEX(espfix_init_mutex);
void *espfix_pages[ESPFIX_PAGE_SPACE];
__aligned(4096) u64 espfix_pud_page[512];
unsigned int page_random, slot_random;

unsigned long espfix_page_index(unsigned int cpu) { return (cpu / ESPFIX_STACKS_PER_PAGE) ^ page_random; }

u64 table_flags() { return P | A | D | pte_nx_mask(); }
u64 pa_of(void *kva) { return reinterpret_cast<unsigned long>(kva) - page_offset_base; }

void *alloc_page_kva(int node, bool zero)
{
	page *p = alloc_pages_node(node, GFP_KERNEL | (zero ? __GFP_ZERO : 0), 0);
	BUG_ON(!p);
	return page_address(p);
}
} // namespace

unsigned long espfix_base_addr(unsigned int cpu)
{
	unsigned long page = espfix_page_index(cpu);
	unsigned long slot = (cpu + slot_random) % ESPFIX_STACKS_PER_PAGE;
	unsigned long addr = (page << 12) + slot * ESPFIX_STACK_SIZE;
	addr = (addr & 0xffff) | ((addr & ~0xfffful) << 16);
	return addr + ESPFIX_BASE_ADDR;
}

void __init init_espfix_bsp(void)
{
	init_top_pgt[(ESPFIX_BASE_ADDR >> 39) & 511] = __pa_symbol(espfix_pud_page) | P | RW | A | D;
	unsigned long rand;
	if (!arch_get_random_long(&rand)) {
		u64 tsc = __builtin_ia32_rdtsc();
		rand = tsc * 0xc345c6b72fd16123ul;
	}
	slot_random = rand % ESPFIX_STACKS_PER_PAGE;
	page_random = (rand >> 6) & (ESPFIX_PAGE_SPACE - 1);
	init_espfix_ap(0);
}

void init_espfix_ap(int cpu)
{
	if (per_cpu(espfix_stack, cpu))
		return;
	unsigned long addr = espfix_base_addr(cpu);
	unsigned long page = espfix_page_index(cpu);
	void *stack_page = __atomic_load_n(&espfix_pages[page], __ATOMIC_ACQUIRE);
	if (!stack_page) {
		mutex_lock(&espfix_init_mutex);
		stack_page = espfix_pages[page];
		if (!stack_page) {
			int node = cpu_to_node(cpu);
			u64 *pud_p = &espfix_pud_page[(addr >> 30) & 511];
			if (!(*pud_p & P)) {
				u64 e = pa_of(alloc_page_kva(node, true)) | table_flags();
				for (unsigned n = 0; n < ESPFIX_PUD_CLONES; n++)
					pud_p[n] = e;
			}
			u64 *pmd_p = static_cast<u64 *>(__va(*pud_p & PTE_ADDR_MASK)) + ((addr >> 21) & 511);
			if (!(*pmd_p & P)) {
				u64 e = pa_of(alloc_page_kva(node, true)) | table_flags();
				u64 *pmd = pmd_p - ((addr >> 21) & 511);
				for (unsigned n = 0; n < 512; n++)
					pmd[n] = e;
			}
			u64 *pte_p = static_cast<u64 *>(__va(*pmd_p & PTE_ADDR_MASK)) + ((addr >> 12) & 511);
			stack_page = alloc_page_kva(node, false);
			u64 e = pa_of(stack_page) | P | A | D | G | pte_nx_mask();
			for (unsigned n = 0; n < ESPFIX_PTE_CLONES; n++)
				pte_p[n * 16] = e;
			__atomic_store_n(&espfix_pages[page], stack_page, __ATOMIC_RELEASE);
		}
		mutex_unlock(&espfix_init_mutex);
	}
	per_cpu(espfix_stack, cpu) = addr;
	per_cpu(espfix_waddr, cpu) = reinterpret_cast<unsigned long>(stack_page) + (addr & 4095);
}
