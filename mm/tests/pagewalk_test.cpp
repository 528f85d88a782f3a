// The range walker over a hand-built four-level table: callbacks per
// level, holes, early stops, skipped raw-frame mappings, bad entries.
#include <asm/setup.h>
#include <korva/ktest.h>
#include <korva/pagewalk.h>
#include <korva/rmap.h>
#include "../mmap_internal.h"
#include "mmap_fixture.h"

using namespace mmap_test;

namespace {
constexpr unsigned long P = PAGE_SIZE;
struct counts {
	int ptes, holes, pmds, stop_at;
	unsigned long hole_bytes;
};
counts *of(mm_walk *w) { return static_cast<counts *>(w->private_); }
int on_pte(pte_t *, unsigned long, unsigned long, mm_walk *w)
{
	counts *c = of(w);
	return ++c->ptes == c->stop_at ? 5 : 0;
}
int on_hole(unsigned long a, unsigned long n, mm_walk *w)
{
	of(w)->holes++;
	of(w)->hole_bytes += n - a;
	return 0;
}
int on_pmd(pmd_t *, unsigned long, unsigned long, mm_walk *w)
{
	of(w)->pmds++;
	return 0;
}
unsigned i(unsigned long a, unsigned s) { return (a >> s) & 511; }
u64 *zeroed() { return reinterpret_cast<u64 *>(get_zeroed_page(GFP_KERNEL)); }
} // namespace

KTEST(pagewalk, walks_levels_holes_and_stops)
{
	test_mm t;
	const unsigned long a = 0x40000000;
	KASSERT_EQ(mmap_anon(a, 3 * P, PROT_READ, MAP_PRIVATE | MAP_FIXED), a);
	u64 *pgd = zeroed(), *pud = zeroed(), *pmd = zeroed(), *pte = zeroed();
	KASSERT_TRUE(pgd && pud && pmd && pte);
	pgd[i(a, 39)] = __pa(pud) | _KERNPG_TABLE | _PAGE_USER;
	pud[i(a, 30)] = __pa(pmd) | _KERNPG_TABLE | _PAGE_USER;
	pmd[i(a, 21)] = __pa(pte) | _KERNPG_TABLE | _PAGE_USER;
	pte[i(a, 12)] = 0x1234000 | 0x25;
	t.mm->pgd = pgd;

	counts c = {};
	mm_walk w = {};
	w.pte_entry = on_pte;
	w.pte_hole = on_hole;
	w.mm = t.mm;
	w.private_ = &c;
	KEXPECT_EQ(mm_find_pmd(t.mm, a), &pmd[i(a, 21)]);
	KEXPECT_EQ(mm_find_pmd(t.mm, a + (1ul << 21)), nullptr);
	KEXPECT_EQ(walk_page_range(a - 2 * P, a + 5 * P, &w), 0);
	KEXPECT_EQ(c.ptes, 3);
	KEXPECT_EQ(c.holes, 2);
	KEXPECT_EQ(c.hole_bytes, 4 * P);
	// A callback's value stops the walk and is returned.
	c = {};
	c.stop_at = 3;
	KEXPECT_EQ(walk_page_range(a, a + 3 * P, &w), 5);
	KEXPECT_EQ(c.ptes, 3);
	// Only pmd_entry: no lowest table is walked.
	c = {};
	mm_walk pw = {};
	pw.pmd_entry = on_pmd;
	pw.mm = t.mm;
	pw.private_ = &c;
	KEXPECT_EQ(walk_page_vma(find_vma(t.mm, a), &pw), 0);
	KEXPECT_EQ(c.pmds, 1);
	KEXPECT_EQ(c.ptes, 0);
	// Nothing mapped and no hole callback: nothing is called.
	c = {};
	w.pte_hole = nullptr;
	KEXPECT_EQ(walk_page_range(a + 8 * P, a + 16 * P, &w), 0);
	KEXPECT_EQ(c.ptes + c.holes, 0);
	KEXPECT_EQ(walk_page_range(a, a, &w), -EINVAL);
	// A raw-frame mapping is skipped, reported whole to pte_hole.
	find_vma(t.mm, a)->vm_flags |= VM_PFNMAP;
	w.pte_hole = on_hole;
	c = {};
	KEXPECT_EQ(walk_page_range(a, a + 3 * P, &w), 0);
	KEXPECT_EQ(c.ptes, 0);
	KEXPECT_EQ(c.holes, 1);
	KEXPECT_EQ(c.hole_bytes, 3 * P);
	// Frames behind a raw-frame mapping.
	vm_area_struct *raw = find_vma(t.mm, a);
	unsigned long pfn = 0, prot = 0;
	resource_size_t phys = 0;
	KEXPECT_EQ(follow_pfn(raw, a, &pfn), 0);
	KEXPECT_EQ(pfn, 0x1234ul);
	KEXPECT_EQ(follow_pfn(raw, a + P, &pfn), -EINVAL);
	KEXPECT_EQ(follow_phys(raw, a, FOLL_WRITE, &prot, &phys), -EINVAL); // read-only entry
	KEXPECT_EQ(follow_phys(raw, a, 0, &prot, &phys), 0);
	KEXPECT_EQ(phys, 0x1234000ul);
	KEXPECT_EQ(prot, 0x25ul);
	raw->vm_flags &= ~VM_PFNMAP;
	KEXPECT_EQ(follow_pfn(raw, a, &pfn), -EINVAL);
	// A malformed middle entry is reported and cleared, not followed.
	const unsigned long b = a + (1ul << 21);
	KASSERT_EQ(mmap_anon(b, P, PROT_READ, MAP_PRIVATE | MAP_FIXED), b);
	pmd[i(b, 21)] = 0x5000 | 0x1;
	c = {};
	KEXPECT_EQ(walk_page_range(b, b + P, &w), 0);
	KEXPECT_EQ(pmd[i(b, 21)], 0ul);
	KEXPECT_EQ(c.ptes, 0);

	// Frames, the inverted form of absent entries, and the entry test.
	KEXPECT_EQ(pte_pfn(0x1234000 | 0x25), 0x1234ul);
	KEXPECT_EQ(pte_pfn(~(0x1234000ul) & ~0x1ul & ~0x100ul), 0x1234ul);
	page_vma_mapped_walk pvmw = {};
	page *pg = alloc_page(GFP_KERNEL);
	u64 e = (page_to_pfn(pg) << PAGE_SHIFT) | 0x25;
	pvmw.page = pg;
	pvmw.pte = &e;
	KEXPECT_TRUE(check_pte(&pvmw));
	pvmw.flags = PVMW_MIGRATION;
	KEXPECT_FALSE(check_pte(&pvmw));
	e = (31ul << 59) | ((~page_to_pfn(pg) & ((1ul << 49) - 1)) << 9);
	KEXPECT_TRUE(check_pte(&pvmw));
	__free_page(pg);

	t.mm->pgd = nullptr;
	u64 *tables[] = {pgd, pud, pmd, pte};
	for (u64 *p : tables)
		free_page(reinterpret_cast<unsigned long>(p));
}
