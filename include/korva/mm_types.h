#pragma once
// Page records and the page-address rule: a page's kernel address is its
// index in the page array times 4,096 plus the direct-map base.
//
// INTERIM (docs/interim.md): a minimal page record, a page array covering
// the first 1 GiB of physical memory and a small page pool (mm/page_interim.cpp)
// stand in for the physical-memory subsystem (subsystem 8) until it exists.
// Host test builds take a static array as their "physical memory".
#include <korva/gfp.h>
#include <korva/types.h>

constexpr unsigned PAGE_SHIFT = 12;
constexpr unsigned long PAGE_SIZE = 1ul << PAGE_SHIFT;
constexpr unsigned long PAGE_MASK = ~(PAGE_SIZE - 1);

struct page {
	unsigned long flags;
	int _refcount;
	unsigned int private_order; // order of the pool block this page heads
};
// Users keep tags in the low two bits of page pointers.
static_assert(alignof(page) >= 4);

extern page mem_map[];
// Number of entries of mem_map.
extern const unsigned long max_mapped_pfn;

inline unsigned long page_to_pfn(const page *p) { return static_cast<unsigned long>(p - mem_map); }
inline page *pfn_to_page(unsigned long pfn) { return mem_map + pfn; }
inline page *nth_page(page *p, unsigned long n) { return p + n; }

// Base of the direct map of physical memory.
unsigned long direct_map_base(void);

inline void *page_address(const page *p)
{
	return reinterpret_cast<void *>(direct_map_base() + (page_to_pfn(p) << PAGE_SHIFT));
}
// The page of a direct-map or kernel-image address.
page *virt_to_page(const void *addr);

inline void get_page(page *p) { p->_refcount++; }
inline void put_page(page *p) { p->_refcount--; }
inline int page_count(const page *p) { return p->_refcount; }

// 2^order physically contiguous pages, or null.
page *alloc_pages(gfp_t gfp, unsigned order);
void __free_pages(page *p, unsigned order);
inline page *alloc_page(gfp_t gfp) { return alloc_pages(gfp, 0); }
inline void __free_page(page *p) { __free_pages(p, 0); }
unsigned long __get_free_page(gfp_t gfp);
void free_page(unsigned long addr);

// Pins up to nr_pages user pages from the page-aligned start; the number
// pinned, 0 when nr_pages < 1, or a negative error. INTERIM: there is no user
// address space yet, so every valid range fails with -14.
int get_user_pages_fast(unsigned long start, int nr_pages, int write, page **pages);
