// INTERIM (docs/interim.md): page records and a first-fit pool of pages,
// standing in for the page allocator until the physical-memory subsystem
// exists. Single processor, interrupts off: no locking.
#include <korva/kernel.h>
#include <korva/mm_types.h>
#include <korva/string.h>
#ifndef KORVA_HOST
#include <asm/boot_layout.h>
#include <asm/setup.h>
#endif

namespace {
constexpr unsigned long POOL_PAGES = 1024;
alignas(4096) char pool[POOL_PAGES * PAGE_SIZE];
bool pool_used[POOL_PAGES];

#ifdef KORVA_HOST
// The pool is the host's whole "physical memory": page frame 0 is its first
// page.
constexpr unsigned long MAPPED_PFNS = POOL_PAGES;
unsigned long pool_first_pfn() { return 0; }
#else
// The first 1 GiB of physical memory, which holds the image and its pool.
constexpr unsigned long MAPPED_PFNS = (1ul << 30) >> PAGE_SHIFT;
unsigned long pool_first_pfn() { return __pa_symbol(pool) >> PAGE_SHIFT; }
#endif
} // namespace

page mem_map[MAPPED_PFNS];
const unsigned long max_mapped_pfn = MAPPED_PFNS;

#ifdef KORVA_HOST
unsigned long direct_map_base(void) { return reinterpret_cast<unsigned long>(pool); }
page *virt_to_page(const void *addr)
{
	return pfn_to_page((reinterpret_cast<unsigned long>(addr) - direct_map_base()) >> PAGE_SHIFT);
}
#else
unsigned long direct_map_base(void) { return page_offset_base; }
page *virt_to_page(const void *addr)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	unsigned long pa = a >= __START_KERNEL_map ? __pa_symbol(addr) : a - page_offset_base;
	return pfn_to_page(pa >> PAGE_SHIFT);
}
#endif

page *alloc_pages(gfp_t gfp, unsigned order)
{
	unsigned long n = 1ul << order;
	for (unsigned long i = 0; i + n <= POOL_PAGES; i += n) {
		unsigned long j = 0;
		while (j < n && !pool_used[i + j])
			j++;
		if (j < n)
			continue;
		for (j = 0; j < n; j++)
			pool_used[i + j] = true;
		page *p = pfn_to_page(pool_first_pfn() + i);
		p->_refcount = 1;
		p->private_order = order;
		if (gfp & __GFP_ZERO)
			memset(page_address(p), 0, n * PAGE_SIZE);
		return p;
	}
	return nullptr;
}

void __free_pages(page *p, unsigned order)
{
	if (!p)
		return;
	unsigned long i = page_to_pfn(p) - pool_first_pfn();
	for (unsigned long j = 0; j < (1ul << order); j++)
		pool_used[i + j] = false;
	p->_refcount = 0;
}

unsigned long __get_free_page(gfp_t gfp)
{
	page *p = alloc_page(gfp);
	return p ? reinterpret_cast<unsigned long>(page_address(p)) : 0;
}

void free_page(unsigned long addr)
{
	if (addr)
		__free_page(virt_to_page(reinterpret_cast<void *>(addr)));
}

int get_user_pages_fast(unsigned long start, int nr_pages, int write, page **pages)
{
	(void)write;
	(void)pages;
	if (nr_pages < 1)
		return 0;
	return -14; // no user mappings exist
}
