// The kernel's page tables: the direct map covers RAM and nothing far
// beyond it, and each kind of extra mapping reaches the page it names.
#include <asm/e820.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <korva/ktest.h>
#include <korva/string.h>

namespace {
alignas(4096) char probe_page[4096];
alignas(4096) char ro_page[4096];

bool mapped(unsigned long va)
{
	int level;
	u64 *e = lookup_address(va, &level);
	return e && (*e & 1);
}
} // namespace

KTEST(pgtable, direct_map_covers_ram_only)
{
	KASSERT_EQ(__read_cr3() & ~0xfffull, __pa_symbol(init_top_pgt));
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const e820_entry &e = e820_table->entries[i];
		if (e.type != E820_TYPE_RAM)
			continue;
		KEXPECT_TRUE(mapped(reinterpret_cast<unsigned long>(__va(e.addr))));
		KEXPECT_TRUE(mapped(reinterpret_cast<unsigned long>(__va(e.addr + e.size - 1))));
	}
	// Far past the end of RAM nothing is mapped any more.
	extern unsigned long max_pfn;
	KEXPECT_FALSE(mapped(reinterpret_cast<unsigned long>(__va((max_pfn << 12) + (1ul << 30)))));
	KEXPECT_FALSE(mapped(reinterpret_cast<unsigned long>(__va(1ul << 45))));
}

KTEST(pgtable, fixmap_and_temporary_mappings)
{
	memcpy(probe_page, "page-probe", 11);
	phys_addr_t pa = __pa_symbol(probe_page);

	set_fixmap(FIX_TEXT_POKE0, pa);
	KEXPECT_STREQ(reinterpret_cast<const char *>(fix_to_virt(FIX_TEXT_POKE0)), "page-probe");
	clear_fixmap(FIX_TEXT_POKE0);
	KEXPECT_FALSE(mapped(fix_to_virt(FIX_TEXT_POKE0)));

	auto *early = static_cast<const char *>(early_memremap(pa + 5, 6));
	KASSERT_TRUE(early != nullptr);
	KEXPECT_STREQ(early, "probe");
	early_memunmap(const_cast<char *>(early), 6);

	auto *io = static_cast<volatile const char *>(ioremap_nocache(pa, 4096));
	KASSERT_TRUE(io != nullptr);
	KEXPECT_EQ(io[0], 'p');
	iounmap(const_cast<char *>(const_cast<const char *>(io)));
	KEXPECT_FALSE(mapped(reinterpret_cast<unsigned long>(io)));

	// The entry area takes single pages at fixed places.
	unsigned long cea = CPU_ENTRY_AREA_BASE + (1ul << 30);
	cea_set_pte(cea, pa, PAGE_KERNEL_RO_FLAGS);
	KEXPECT_STREQ(reinterpret_cast<const char *>(cea), "page-probe");
	cea_set_pte(cea, 0, 0);
	KEXPECT_FALSE(mapped(cea));
}

KTEST(pgtable, protection_changes_split_large_pages)
{
	unsigned long va = reinterpret_cast<unsigned long>(ro_page);
	int level;
	KASSERT_EQ(set_memory_ro(va, 1), 0);
	u64 *pte = lookup_address(va, &level);
	KASSERT_TRUE(pte != nullptr);
	KEXPECT_EQ(level, 1);
	KEXPECT_EQ(*pte & 2, 0u);
	// The neighbour stays writable.
	u64 *next = lookup_address(va + 4096, &level);
	KEXPECT_NE(*next & 2, 0u);
	KEXPECT_EQ(set_memory_rw(va, 1), 0);
	KEXPECT_NE(*lookup_address(va, &level) & 2, 0u);
	ro_page[0] = 1;
	if (pte_nx_mask()) {
		KEXPECT_EQ(set_memory_nx(va, 1), 0);
		KEXPECT_NE(*lookup_address(va, &level) & _PAGE_NX, 0u);
		KEXPECT_EQ(set_memory_x(va, 1), 0);
		KEXPECT_EQ(*lookup_address(va, &level) & _PAGE_NX, 0u);
	}
}
