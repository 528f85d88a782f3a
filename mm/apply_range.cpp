// The walk over the kernel's page tables that gives callers each last-level
// entry of a range, making the tables on the way.
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/mm_types.h>
#include <korva/mm_struct.h>
#include <korva/mm_pgtable_interim.h>
#include <korva/vmalloc.h>


namespace {
constexpr u64 PSE = 0x080;

u64 *table_of(u64 entry) { return static_cast<u64 *>(__va(entry & PTE_ADDR_MASK)); }

// One last-level table: the entries of [addr, end), which stays inside it.
int apply_to_pte_range(u64 *pmd, unsigned long addr, unsigned long end, pte_fn_t fn, void *data)
{
	u64 *table = table_of(*pmd);
	page *token = virt_to_page(table);
	for (; addr < end; addr += 4096) {
		int err = fn(&table[(addr >> 12) & 511], token, addr, data);
		if (err)
			return err;
	}
	return 0;
}
} // namespace

int apply_to_page_range(mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data)
{
	unsigned long end = addr + size;
	if (WARN_ON(addr >= end) || WARN_ON(mm != &init_mm))
		return -EINVAL;
	while (addr != end) {
		// Down to the middle entry of addr, making tables; the run goes
		// to the end of that entry's 2 MiB or of the range.
		u64 *e = &mm->pgd[(addr >> 39) & 511];
		for (int shift = 30; shift >= 21; shift -= 9) {
			if (!kernel_pgtable_populate(e))
				return -ENOMEM;
			if (WARN_ON(shift != 30 && (*e & PSE)))
				return -EINVAL;
			e = &table_of(*e)[(addr >> shift) & 511];
		}
		if (!kernel_pgtable_populate(e))
			return -ENOMEM;
		if (WARN_ON(*e & PSE))
			return -EINVAL;
		unsigned long next = (addr + (1ul << 21)) & ~((1ul << 21) - 1);
		if (next - 1 >= end - 1)
			next = end;
		int err = apply_to_pte_range(e, addr, next, fn, data);
		if (err)
			return err;
		addr = next;
	}
	return 0;
}
