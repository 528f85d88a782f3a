#pragma once
// Page records. Every 4 KiB page frame has one 64-byte struct page; the
// records form the virtual memory map at vmemmap_base, so pfn and page
// convert by arithmetic. A page's kernel address is page_offset_base plus
// pfn * 4,096 (the direct map).
#include <korva/compiler.h>
#include <korva/gfp.h>
#include <korva/list.h>
#include <korva/types.h>

constexpr unsigned PAGE_SHIFT = 12;
constexpr unsigned long PAGE_SIZE = 1ul << PAGE_SHIFT;
constexpr unsigned long PAGE_MASK = ~(PAGE_SIZE - 1);

struct mem_cgroup;
struct kmem_cache;

struct page {
	unsigned long flags;
	union {
		struct { // page cache, anonymous and buddy pages
			list_head lru;
			void *mapping;
			unsigned long index;
			unsigned long private_;
		};
		struct { // slab
			union {
				list_head slab_list;
				struct {
					page *next;
					int pages;
					int pobjects;
				};
			};
			kmem_cache *slab_cache;
			void *freelist;
			union {
				void *s_mem;
				unsigned long counters;
				struct {
					unsigned inuse : 16;
					unsigned objects : 15;
					unsigned frozen : 1;
				};
			};
		};
		struct { // first tail page of a compound page
			unsigned long compound_head;
			u8 compound_dtor;
			u8 compound_order;
			int compound_mapcount; // atomic
		};
		struct { // second tail page
			unsigned long _compound_pad_1;
			unsigned long _compound_pad_2;
			list_head deferred_list;
		};
		struct { // page-table page
			unsigned long _pt_pad_1;
			void *pmd_huge_pte;
			unsigned long _pt_pad_2;
			union {
				void *pt_mm;
				int pt_frag_refcount; // atomic
			};
			void *ptl;
		};
		struct { // device memory
			void *pgmap;
			unsigned long hmm_data;
			unsigned long _zd_pad_1;
		};
		struct {
			void *rcu_next;
			void *rcu_func;
		} callback_head;
	};
	union {
		int _mapcount; // atomic
		unsigned int page_type;
		unsigned int active;
		int units;
	};
	int _refcount; // atomic
	struct mem_cgroup *mem_cgroup;
};
static_assert(sizeof(page) == 64, "the memory map packs 64-byte records");
static_assert(__builtin_offsetof(page, lru) == 8 && __builtin_offsetof(page, mapping) == 24 &&
	      __builtin_offsetof(page, index) == 32 && __builtin_offsetof(page, private_) == 40 &&
	      __builtin_offsetof(page, _mapcount) == 48 && __builtin_offsetof(page, _refcount) == 52 &&
	      __builtin_offsetof(page, mem_cgroup) == 56);
static_assert(__builtin_offsetof(page, compound_head) == 8 &&
	      __builtin_offsetof(page, compound_dtor) == 16 &&
	      __builtin_offsetof(page, compound_order) == 17 &&
	      __builtin_offsetof(page, compound_mapcount) == 20);

inline page *lru_to_page(list_head *l)
{
	return reinterpret_cast<page *>(reinterpret_cast<char *>(l) - __builtin_offsetof(page, lru));
}

// Base of the virtual memory map and of the direct map.
extern unsigned long vmemmap_base;
extern unsigned long page_offset_base;

inline unsigned long page_to_pfn(const page *p)
{
	return (reinterpret_cast<unsigned long>(p) - vmemmap_base) / sizeof(page);
}
inline page *pfn_to_page(unsigned long pfn)
{
	return reinterpret_cast<page *>(vmemmap_base + pfn * sizeof(page));
}
inline page *nth_page(page *p, unsigned long n) { return p + n; }

inline void *page_address(const page *p)
{
	return reinterpret_cast<void *>(page_offset_base + (page_to_pfn(p) << PAGE_SHIFT));
}
// Base of the direct map of physical memory (kept for older callers).
inline unsigned long direct_map_base(void) { return page_offset_base; }
// The page of a direct-map or kernel-image address.
page *virt_to_page(const void *addr);
unsigned long __pa(const void *addr);

inline int page_count(const page *p) { return __atomic_load_n(&p->_refcount, __ATOMIC_RELAXED); }
inline void set_page_count(page *p, int v) { __atomic_store_n(&p->_refcount, v, __ATOMIC_RELAXED); }
inline void init_page_count(page *p) { set_page_count(p, 1); }
inline void page_ref_inc(page *p) { __atomic_fetch_add(&p->_refcount, 1, __ATOMIC_SEQ_CST); }
inline int page_ref_sub_return(page *p, int n) { return __atomic_sub_fetch(&p->_refcount, n, __ATOMIC_SEQ_CST); }
inline void page_ref_add(page *p, int n) { __atomic_fetch_add(&p->_refcount, n, __ATOMIC_SEQ_CST); }
inline bool put_page_testzero(page *p) { return page_ref_sub_return(p, 1) == 0; }
inline int page_mapcount_raw(const page *p) { return __atomic_load_n(&p->_mapcount, __ATOMIC_RELAXED); }
inline void page_mapcount_reset(page *p) { __atomic_store_n(&p->_mapcount, -1, __ATOMIC_RELAXED); }

inline unsigned long page_private(const page *p) { return p->private_; }
inline void set_page_private(page *p, unsigned long v) { p->private_ = v; }

// Compound pages: tails point at the head with bit 0 set.
inline bool PageTail(const page *p) { return READ_ONCE(p->compound_head) & 1; }
inline page *compound_head(page *p)
{
	unsigned long h = READ_ONCE(p->compound_head);
	return (h & 1) ? reinterpret_cast<page *>(h - 1) : p;
}
void get_page(page *p);
void put_page(page *p);

// 2^order physically contiguous pages, or null.
page *alloc_pages(gfp_t gfp, unsigned order);
// The same from memory node nid first (NUMA_NO_NODE: this CPU's node).
page *alloc_pages_node(int nid, gfp_t gfp, unsigned order);
void __free_pages(page *p, unsigned order);
// alloc_pages(gfp, 0) and __free_pages(p, 0), entered without the order.
page *alloc_page(gfp_t gfp);
void __free_page(page *p);
unsigned long __get_free_pages(gfp_t gfp, unsigned order);
inline unsigned long __get_free_page(gfp_t gfp) { return __get_free_pages(gfp, 0); }
unsigned long get_zeroed_page(gfp_t gfp);
void free_pages(unsigned long addr, unsigned order);
inline void free_page(unsigned long addr) { free_pages(addr, 0); }

// Pins up to nr_pages user pages from the page-aligned start; the number
// pinned, 0 when nr_pages < 1, or a negative error. INTERIM
// (docs/interim.md): there is no user address space yet, so every valid
// range fails with -14.
int get_user_pages_fast(unsigned long start, int nr_pages, int write, page **pages);

// What maps a page (the mapping word's low bits: 1 anonymous, 2 movable).
void *page_mapping(page *p);
void *page_mapping_file(page *p);
void *page_rmapping(page *p);
void *page_anon_vma(page *p);
bool page_mapped(page *p);
int __page_mapcount(page *p);
