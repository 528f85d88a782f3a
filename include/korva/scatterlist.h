#pragma once
// Scatter-gather lists: arrays of page, offset and length entries for DMA and
// crypto, chained from one array to the next. The low two bits of page_link
// carry the chain mark (the entry points at the next array) and the end mark.
#include <korva/bug.h>
#include <korva/gfp.h>
#include <korva/mm_types.h>
#include <korva/types.h>

typedef u64 dma_addr_t;

struct scatterlist {
	unsigned long page_link;
	unsigned int offset;
	unsigned int length;
	dma_addr_t dma_address;
	unsigned int dma_length;
};
static_assert(sizeof(scatterlist) == 32);
static_assert(__builtin_offsetof(scatterlist, offset) == 8);
static_assert(__builtin_offsetof(scatterlist, dma_address) == 16);
static_assert(__builtin_offsetof(scatterlist, dma_length) == 24);

struct sg_table {
	scatterlist *sgl;
	unsigned int nents;
	unsigned int orig_nents;
};

constexpr unsigned long SG_CHAIN = 0x01ul;
constexpr unsigned long SG_END = 0x02ul;
constexpr unsigned long SG_PAGE_LINK_MASK = SG_CHAIN | SG_END;

// Entries per array of the general tables: one page of entries.
constexpr unsigned SG_MAX_SINGLE_ALLOC = PAGE_SIZE / sizeof(scatterlist);
// Entries per array of the pooled tables.
constexpr unsigned SG_CHUNK_SIZE = 128;

inline bool sg_is_chain(const scatterlist *sg) { return sg->page_link & SG_CHAIN; }
inline bool sg_is_last(const scatterlist *sg) { return sg->page_link & SG_END; }
inline scatterlist *sg_chain_ptr(const scatterlist *sg)
{
	return reinterpret_cast<scatterlist *>(sg->page_link & ~SG_PAGE_LINK_MASK);
}
inline page *sg_page(const scatterlist *sg)
{
	return reinterpret_cast<page *>(sg->page_link & ~SG_PAGE_LINK_MASK);
}

inline void sg_assign_page(scatterlist *sg, page *p)
{
	unsigned long link = sg->page_link & SG_PAGE_LINK_MASK;
	BUG_ON(reinterpret_cast<unsigned long>(p) & SG_PAGE_LINK_MASK);
	sg->page_link = link | reinterpret_cast<unsigned long>(p);
}
inline void sg_set_page(scatterlist *sg, page *p, unsigned len, unsigned offset)
{
	sg_assign_page(sg, p);
	sg->offset = offset;
	sg->length = len;
}
inline void sg_set_buf(scatterlist *sg, const void *buf, unsigned buflen)
{
	sg_set_page(sg, virt_to_page(buf), buflen,
		    static_cast<unsigned>(reinterpret_cast<unsigned long>(buf) & (PAGE_SIZE - 1)));
}
inline void *sg_virt(const scatterlist *sg)
{
	return static_cast<char *>(page_address(sg_page(sg))) + sg->offset;
}

// Turns the last slot of prv (prv_nents entries) into a link to sgl.
inline void sg_chain(scatterlist *prv, unsigned prv_nents, scatterlist *sgl)
{
	prv[prv_nents - 1].offset = 0;
	prv[prv_nents - 1].length = 0;
	prv[prv_nents - 1].page_link = (reinterpret_cast<unsigned long>(sgl) | SG_CHAIN) & ~SG_END;
}
inline void sg_mark_end(scatterlist *sg)
{
	sg->page_link |= SG_END;
	sg->page_link &= ~SG_CHAIN;
}
inline void sg_unmark_end(scatterlist *sg) { sg->page_link &= ~SG_END; }

void sg_init_table(scatterlist *sgl, unsigned nents);
void sg_init_one(scatterlist *sg, const void *buf, unsigned buflen);
scatterlist *sg_next(scatterlist *sg);
int sg_nents(scatterlist *sg);
int sg_nents_for_len(scatterlist *sg, u64 len);
scatterlist *sg_last(scatterlist *sgl, unsigned nents);

#define for_each_sg(sglist, sg, nr, __i)                                                         \
	for (__i = 0, sg = (sglist); __i < (nr); __i++, sg = sg_next(sg))

typedef scatterlist *(sg_alloc_fn)(unsigned nents, gfp_t gfp_mask);
typedef void(sg_free_fn)(scatterlist *sgl, unsigned nents);

int __sg_alloc_table(sg_table *table, unsigned nents, unsigned max_ents, scatterlist *first_chunk,
		     gfp_t gfp_mask, sg_alloc_fn *alloc_fn);
int sg_alloc_table(sg_table *table, unsigned nents, gfp_t gfp_mask);
void __sg_free_table(sg_table *table, unsigned max_ents, bool skip_first_chunk, sg_free_fn *free_fn);
void sg_free_table(sg_table *table);
int __sg_alloc_table_from_pages(sg_table *sgt, page **pages, unsigned n_pages, unsigned offset,
				unsigned long size, unsigned max_segment, gfp_t gfp_mask);
int sg_alloc_table_from_pages(sg_table *sgt, page **pages, unsigned n_pages, unsigned offset,
			      unsigned long size, gfp_t gfp_mask);

// Pre-sized arrays for the pooled tables, from object caches with two
// reserved arrays each.
struct kmem_cache;
struct mempool_t;
struct sg_pool {
	size_t size;
	const char *name;
	kmem_cache *slab;
	mempool_t *pool;
};
constexpr unsigned SG_MEMPOOL_NR = 5;
constexpr int SG_MEMPOOL_SIZE = 2;
extern sg_pool sg_pools[SG_MEMPOOL_NR];
// Made at start-up; host programs call sg_pool_init themselves.
int sg_pool_init();
void sg_pool_exit();

int sg_alloc_table_chained(sg_table *table, int nents, scatterlist *first_chunk);
void sg_free_table_chained(sg_table *table, bool first_chunk);

scatterlist *sgl_alloc_order(unsigned long long length, unsigned order, bool chainable, gfp_t gfp,
			     unsigned *nent_p);
scatterlist *sgl_alloc(unsigned long long length, gfp_t gfp, unsigned *nent_p);
void sgl_free_n_order(scatterlist *sgl, int nents, int order);
void sgl_free_order(scatterlist *sgl, int order);
void sgl_free(scatterlist *sgl);

// Visits the pages of a list one by one.
struct sg_page_iter {
	scatterlist *sg;
	unsigned int sg_pgoffset;
	unsigned int __nents;
	int __pg_advance;
};
void __sg_page_iter_start(sg_page_iter *piter, scatterlist *sglist, unsigned nents,
			  unsigned long pgoffset);
bool __sg_page_iter_next(sg_page_iter *piter);
inline page *sg_page_iter_page(sg_page_iter *piter)
{
	return nth_page(sg_page(piter->sg), piter->sg_pgoffset);
}

constexpr unsigned SG_ITER_ATOMIC = 1 << 0;
constexpr unsigned SG_ITER_TO_LIST = 1 << 1;
constexpr unsigned SG_ITER_FROM_LIST = 1 << 2;

// Maps the data of a list a page at a time.
struct sg_mapping_iter {
	::page *page;
	void *addr;
	size_t length;
	size_t consumed;
	sg_page_iter piter;
	unsigned int __offset;
	unsigned int __remaining;
	unsigned int __flags;
};
void sg_miter_start(sg_mapping_iter *miter, scatterlist *sgl, unsigned nents, unsigned flags);
bool sg_miter_skip(sg_mapping_iter *miter, loff_t offset);
bool sg_miter_next(sg_mapping_iter *miter);
void sg_miter_stop(sg_mapping_iter *miter);

size_t sg_copy_buffer(scatterlist *sgl, unsigned nents, void *buf, size_t buflen, loff_t skip,
		      bool to_buffer);
size_t sg_copy_from_buffer(scatterlist *sgl, unsigned nents, const void *buf, size_t buflen);
size_t sg_copy_to_buffer(scatterlist *sgl, unsigned nents, void *buf, size_t buflen);
size_t sg_pcopy_from_buffer(scatterlist *sgl, unsigned nents, const void *buf, size_t buflen,
			    loff_t skip);
size_t sg_pcopy_to_buffer(scatterlist *sgl, unsigned nents, void *buf, size_t buflen, loff_t skip);
size_t sg_zero_buffer(scatterlist *sgl, unsigned nents, size_t buflen, loff_t skip);
