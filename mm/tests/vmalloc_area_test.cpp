// Ranges of the kernel virtual mapping window as pure address arithmetic:
// placement after the search cache and in holes below it, alignment and
// wrap-around, lazy freeing up to the purge threshold, and congruent
// per-CPU area sets. Host only: the cases rebuild the range tree on a
// window of their own, which the running kernel cannot give up.
#include <korva/ktest.h>

#ifdef KORVA_HOST
// Spelled apart so that the image has no empty suite of these names.
#define HOST_KTEST(suite, name) KTEST(suite, name)
#include <korva/bitops.h>
#include <korva/cpumask.h>
#include <korva/kernel.h>
#include <korva/slab.h>
#include <korva/errno.h>
#include <korva/vmalloc.h>

extern unsigned long host_tlb_flushes;

namespace {
constexpr unsigned long BASE = 0x100000000000ul;
constexpr unsigned long P = 4096;

vmap_area *get(unsigned long size, unsigned long align = P, unsigned long vstart = BASE,
	       unsigned long vend = BASE + VMALLOC_WINDOW_SIZE - 1)
{
	return alloc_vmap_area(size, align, vstart, vend, -1, GFP_KERNEL | __GFP_NOWARN);
}

// Frees a range as remove_vm_area does, then purges so it is gone.
void release(vmap_area *va)
{
	free_vmap_area_noflush(va);
	purge_vmap_area_lazy();
}
} // namespace

HOST_KTEST(vmap_area, placement_follows_cache_and_fills_holes)
{
	vmap_area_reset_for_test(BASE);
	vmap_area *a = get(2 * P), *b = get(3 * P), *c = get(P);
	KASSERT_FALSE(IS_ERR(a));
	KEXPECT_EQ(a->va_start, BASE);
	KEXPECT_EQ(b->va_start, BASE + 2 * P);
	KEXPECT_EQ(c->va_start, BASE + 5 * P);
	KEXPECT_EQ(find_vmap_area(BASE + 3 * P), b);
	KEXPECT_EQ(find_vmap_area(BASE + 6 * P), nullptr);

	// A hole of three pages below the cache: an equal request continues
	// after the cache, a smaller one is placed in the hole.
	release(b);
	vmap_area *d = get(3 * P);
	KEXPECT_EQ(d->va_start, BASE + 2 * P); // freeing moved the cache down
	release(d);
	vmap_area *e = get(8 * P);
	KEXPECT_EQ(e->va_start, BASE + 6 * P);
	// The walk noted the 3-page hole it skipped: a smaller request drops
	// the cache and lands there; one as large as the hole does not.
	vmap_area *f = get(4 * P);
	KEXPECT_EQ(f->va_start, BASE + 14 * P);
	vmap_area *g = get(P);
	KEXPECT_EQ(g->va_start, BASE + 2 * P);
	vmap_area_reset_for_test(BASE);
}

HOST_KTEST(vmap_area, alignment_and_window_limits)
{
	vmap_area_reset_for_test(BASE);
	vmap_area *a = get(P);
	vmap_area *b = get(P, 1ul << 20);
	KEXPECT_EQ(a->va_start, BASE);
	KEXPECT_EQ(b->va_start, BASE + (1ul << 20));
	// A window too small for the request.
	vmap_area *c = get(4 * P, P, BASE + 8 * P, BASE + 10 * P);
	KEXPECT_TRUE(IS_ERR(c));
	KEXPECT_EQ(PTR_ERR(c), -EBUSY);
	// An alignment that wraps the address to 0 fails instead of placing
	// the range below the window.
	vmap_area *d = get(P, 1ul << 63, 0xffff000000000000ul, ~0ul);
	KEXPECT_TRUE(IS_ERR(d));
	// An exact fit at the window's end.
	vmap_area *e = get(2 * P, P, BASE + 100 * P, BASE + 102 * P);
	KASSERT_FALSE(IS_ERR(e));
	KEXPECT_EQ(e->va_end, BASE + 102 * P);
	vmap_area_reset_for_test(BASE);
}

HOST_KTEST(vmap_area, lazy_frees_purge_past_the_threshold)
{
	vmap_area_reset_for_test(BASE);
	unsigned long max = lazy_max_pages();
	KEXPECT_EQ(max, 8192ul * static_cast<unsigned long>(fls(static_cast<int>(num_online_cpus()))));
	unsigned long before = host_tlb_flushes;
	vmap_area *big = get(max * P);
	vmap_area *one = get(P);
	free_vmap_area_noflush(big);
	KEXPECT_EQ(host_tlb_flushes, before); // exactly at the limit: kept
	KEXPECT_EQ(static_cast<unsigned long>(vmap_lazy_pages()), max);
	KEXPECT_NE(find_vmap_area(BASE), nullptr);
	free_vmap_area_noflush(one);
	KEXPECT_EQ(host_tlb_flushes, before + 1); // one flush for both
	KEXPECT_EQ(vmap_lazy_pages(), 0);
	KEXPECT_EQ(find_vmap_area(BASE), nullptr);

	// set_iounmap_nonlazy makes the next lazy free purge at once.
	vmap_area *x = get(P);
	unsigned long x_start = x->va_start;
	set_iounmap_nonlazy();
	free_vmap_area_noflush(x);
	KEXPECT_EQ(host_tlb_flushes, before + 2);
	KEXPECT_EQ(find_vmap_area(x_start), nullptr);
	vmap_area_reset_for_test(BASE);
}

HOST_KTEST(vmap_area, congruent_sets_from_the_top)
{
	vmap_area_reset_for_test(BASE);
	vmap_area *low = get(P);
	(void)low;
	const unsigned long offsets[] = {0, 4ul << 30};
	const size_t sizes[] = {1ul << 20, 1ul << 20};
	vm_struct **vms = pcpu_get_vm_areas(offsets, sizes, 2, 1ul << 20);
	KASSERT_NE(vms, nullptr);
	unsigned long a0 = reinterpret_cast<unsigned long>(vms[0]->addr);
	unsigned long a1 = reinterpret_cast<unsigned long>(vms[1]->addr);
	KEXPECT_EQ(a1 - a0, 4ul << 30);
	KEXPECT_EQ(a0 % (1ul << 20), 0ul);
	KEXPECT_EQ(a1 + (1ul << 20), (BASE + VMALLOC_WINDOW_SIZE - 1) & ~((1ul << 20) - 1));
	KEXPECT_EQ(vms[0]->size, 1ul << 20);
	KEXPECT_EQ(vms[0]->flags, VM_ALLOC);
	KEXPECT_EQ(vmap_pcpu_hole(), a1);

	// The next set goes below the first, keeping its shape.
	vm_struct **more = pcpu_get_vm_areas(offsets, sizes, 2, 1ul << 20);
	KASSERT_NE(more, nullptr);
	unsigned long b0 = reinterpret_cast<unsigned long>(more[0]->addr);
	unsigned long b1 = reinterpret_cast<unsigned long>(more[1]->addr);
	KEXPECT_EQ(b1 - b0, 4ul << 30);
	KEXPECT_TRUE(b1 + (1ul << 20) <= a0 || b0 >= a1 + (1ul << 20) ||
		     (b1 + (1ul << 20) <= a1 && b1 >= a0 + (1ul << 20)));
	KEXPECT_EQ(find_vmap_area(b1)->vm, more[1]);
	vm_struct **sets[] = {vms, more};
	for (vm_struct **set : sets) {
		kfree(set[0]);
		kfree(set[1]);
		kfree(set);
	}
	vmap_area_reset_for_test(BASE);
}
#endif
