// Scatter-gather lists and tables: walking, chunked allocation, lists of new
// pages, and the page and mapping iterators.
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/mempool.h>
#include <korva/printk.h>
#include <korva/scatterlist.h>
#include <korva/slab.h>
#include <korva/string.h>
#include <korva/task_interim.h>

void sg_init_table(scatterlist *sgl, unsigned nents)
{
	memset(sgl, 0, sizeof(*sgl) * nents);
	sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(scatterlist *sg, const void *buf, unsigned buflen)
{
	sg_init_table(sg, 1);
	sg_set_buf(sg, buf, buflen);
}

scatterlist *sg_next(scatterlist *sg)
{
	if (sg_is_last(sg))
		return nullptr;
	sg++;
	if (unlikely(sg_is_chain(sg)))
		sg = sg_chain_ptr(sg);
	return sg;
}

int sg_nents(scatterlist *sg)
{
	int nents = 0;
	for (; sg; sg = sg_next(sg))
		nents++;
	return nents;
}

int sg_nents_for_len(scatterlist *sg, u64 len)
{
	if (!len)
		return 0;
	int nents = 0;
	u64 total = 0;
	for (; sg; sg = sg_next(sg)) {
		nents++;
		total += sg->length;
		if (total >= len)
			return nents;
	}
	return -EINVAL;
}

scatterlist *sg_last(scatterlist *sgl, unsigned nents)
{
	scatterlist *sg, *ret = nullptr;
	unsigned i;
	for_each_sg(sgl, sg, nents, i)
		ret = sg;
	BUG_ON(!ret || !sg_is_last(ret));
	return ret;
}

namespace {
// A whole array of SG_MAX_SINGLE_ALLOC entries is exactly one page.
scatterlist *sg_kmalloc(unsigned nents, gfp_t gfp_mask)
{
	if (nents == SG_MAX_SINGLE_ALLOC)
		return reinterpret_cast<scatterlist *>(__get_free_page(gfp_mask));
	return static_cast<scatterlist *>(kmalloc_array(nents, sizeof(scatterlist), gfp_mask));
}

void sg_kfree(scatterlist *sg, unsigned nents)
{
	if (nents == SG_MAX_SINGLE_ALLOC)
		free_page(reinterpret_cast<unsigned long>(sg));
	else
		kfree(sg);
}
} // namespace

void __sg_free_table(sg_table *table, unsigned max_ents, bool skip_first_chunk, sg_free_fn *free_fn)
{
	if (unlikely(!table->sgl))
		return;
	scatterlist *sgl = table->sgl, *next;
	while (table->orig_nents) {
		unsigned alloc_size = table->orig_nents, sg_size;
		// Every array but the last is full and ends in a chain slot.
		if (alloc_size > max_ents) {
			next = sg_chain_ptr(&sgl[max_ents - 1]);
			alloc_size = max_ents;
			sg_size = alloc_size - 1;
		} else {
			sg_size = alloc_size;
			next = nullptr;
		}
		table->orig_nents -= sg_size;
		if (skip_first_chunk)
			skip_first_chunk = false;
		else
			free_fn(sgl, alloc_size);
		sgl = next;
	}
	table->sgl = nullptr;
}

void sg_free_table(sg_table *table) { __sg_free_table(table, SG_MAX_SINGLE_ALLOC, false, sg_kfree); }

int __sg_alloc_table(sg_table *table, unsigned nents, unsigned max_ents, scatterlist *first_chunk,
		     gfp_t gfp_mask, sg_alloc_fn *alloc_fn)
{
	memset(table, 0, sizeof(*table));
	if (nents == 0)
		return -EINVAL;

	scatterlist *prv = nullptr;
	unsigned left = nents;
	do {
		unsigned alloc_size = left, sg_size;
		if (alloc_size > max_ents) {
			alloc_size = max_ents;
			sg_size = alloc_size - 1; // the last slot chains on
		} else {
			sg_size = alloc_size;
		}
		left -= sg_size;

		scatterlist *sg;
		if (first_chunk) {
			sg = first_chunk;
			first_chunk = nullptr;
		} else {
			sg = alloc_fn(alloc_size, gfp_mask);
		}
		if (unlikely(!sg)) {
			// The previous array's chain slot was never linked: count it
			// as an entry so that freeing sees that array's full size.
			if (prv)
				table->nents = ++table->orig_nents;
			return -ENOMEM;
		}
		sg_init_table(sg, alloc_size);
		table->nents = table->orig_nents += sg_size;
		if (prv)
			sg_chain(prv, max_ents, sg);
		else
			table->sgl = sg;
		if (!left)
			sg_mark_end(&sg[sg_size - 1]);
		prv = sg;
	} while (left);
	return 0;
}

int sg_alloc_table(sg_table *table, unsigned nents, gfp_t gfp_mask)
{
	int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, nullptr, gfp_mask, sg_kmalloc);
	if (unlikely(ret))
		__sg_free_table(table, SG_MAX_SINGLE_ALLOC, false, sg_kfree);
	return ret;
}

namespace {
// Index of the page after the chunk that starts at first.
unsigned chunk_end(page **pages, unsigned first, unsigned n_pages, unsigned max_segment)
{
	unsigned long seg_len = 0;
	unsigned j;
	for (j = first + 1; j < n_pages; j++) {
		seg_len += PAGE_SIZE;
		if (seg_len >= max_segment || page_to_pfn(pages[j]) != page_to_pfn(pages[j - 1]) + 1)
			break;
	}
	return j;
}
} // namespace

int __sg_alloc_table_from_pages(sg_table *sgt, page **pages, unsigned n_pages, unsigned offset,
				unsigned long size, unsigned max_segment, gfp_t gfp_mask)
{
	if (WARN_ON(!max_segment || (max_segment & (PAGE_SIZE - 1))))
		return -EINVAL;

	// No pages: one empty entry, and no read of a page that is not there.
	if (!n_pages)
		return sg_alloc_table(sgt, 1, gfp_mask);
	unsigned chunks = 0;
	for (unsigned p = 0; p < n_pages; p = chunk_end(pages, p, n_pages, max_segment))
		chunks++;
	int ret = sg_alloc_table(sgt, chunks, gfp_mask);
	if (unlikely(ret))
		return ret;

	unsigned cur_page = 0, i;
	scatterlist *s;
	for_each_sg(sgt->sgl, s, sgt->orig_nents, i) {
		unsigned j = chunk_end(pages, cur_page, n_pages, max_segment);
		unsigned long chunk_size = (static_cast<unsigned long>(j - cur_page) << PAGE_SHIFT) - offset;
		unsigned long len = kstd::min(size, chunk_size);
		sg_set_page(s, pages[cur_page], static_cast<unsigned>(len), offset);
		// Pages beyond size give empty entries rather than a wrapped size.
		size -= len;
		offset = 0;
		cur_page = j;
	}
	return 0;
}

int sg_alloc_table_from_pages(sg_table *sgt, page **pages, unsigned n_pages, unsigned offset,
			      unsigned long size, gfp_t gfp_mask)
{
	return __sg_alloc_table_from_pages(sgt, pages, n_pages, offset, size, 0xfffff000u, gfp_mask);
}

#define SP(x) {x, "sgpool-" #x, nullptr, nullptr}
sg_pool sg_pools[SG_MEMPOOL_NR] = {SP(8), SP(16), SP(32), SP(64), SP(128)};
#undef SP
static_assert(SG_CHUNK_SIZE == 128, "the largest pool holds one chunk");

namespace {
// Up to 8 entries take the smallest pool, then one pool per power of two.
unsigned sg_pool_index(unsigned nents)
{
	BUG_ON(nents > SG_CHUNK_SIZE);
	if (nents <= 8)
		return 0;
	return static_cast<unsigned>(64 - __builtin_clzl(nents - 1ul)) - 3;
}

scatterlist *sg_pool_alloc(unsigned nents, gfp_t gfp_mask)
{
	return static_cast<scatterlist *>(mempool_alloc(sg_pools[sg_pool_index(nents)].pool, gfp_mask));
}

void sg_pool_free(scatterlist *sgl, unsigned nents)
{
	mempool_free(sgl, sg_pools[sg_pool_index(nents)].pool);
}
} // namespace

int sg_alloc_table_chained(sg_table *table, int nents, scatterlist *first_chunk)
{
	BUG_ON(nents <= 0);
	if (first_chunk && nents <= static_cast<int>(SG_CHUNK_SIZE)) {
		table->nents = table->orig_nents = static_cast<unsigned>(nents);
		sg_init_table(table->sgl, static_cast<unsigned>(nents));
		return 0;
	}
	int ret = __sg_alloc_table(table, static_cast<unsigned>(nents), SG_CHUNK_SIZE, first_chunk,
				   GFP_ATOMIC, sg_pool_alloc);
	if (unlikely(ret))
		sg_free_table_chained(table, first_chunk != nullptr);
	return ret;
}

void sg_free_table_chained(sg_table *table, bool first_chunk)
{
	if (first_chunk && table->orig_nents <= SG_CHUNK_SIZE)
		return;
	__sg_free_table(table, SG_CHUNK_SIZE, first_chunk, sg_pool_free);
}

scatterlist *sgl_alloc_order(unsigned long long length, unsigned order, bool chainable, gfp_t gfp,
			     unsigned *nent_p)
{
	unsigned long long block = PAGE_SIZE << order;
	// Kept in 32 bits: a list of 4 GiB or more is refused.
	unsigned nent = static_cast<unsigned>((length + block - 1) >> (PAGE_SHIFT + order));
	if (length > static_cast<u32>(nent << (PAGE_SHIFT + order)))
		return nullptr;
	unsigned nalloc = nent;
	if (chainable) {
		if (nalloc + 1 < nalloc)
			return nullptr;
		nalloc++;
	}
	// An empty array has no last entry to mark.
	if (!nalloc)
		return nullptr;
	auto *sgl = static_cast<scatterlist *>(
		kmalloc_array(nalloc, sizeof(scatterlist), (gfp & ~__GFP_DMA) | __GFP_ZERO));
	if (!sgl)
		return nullptr;
	sg_init_table(sgl, nalloc);

	scatterlist *sg = sgl;
	while (length) {
		unsigned elem_len = static_cast<unsigned>(kstd::min(length, block));
		page *p = alloc_pages(gfp, order);
		if (!p) {
			sgl_free_order(sgl, static_cast<int>(order));
			return nullptr;
		}
		sg_set_page(sg, p, elem_len, 0);
		length -= elem_len;
		sg = sg_next(sg);
	}
	if (nent_p)
		*nent_p = nent;
	return sgl;
}

scatterlist *sgl_alloc(unsigned long long length, gfp_t gfp, unsigned *nent_p)
{
	return sgl_alloc_order(length, 0, false, gfp, nent_p);
}

void sgl_free_n_order(scatterlist *sgl, int nents, int order)
{
	scatterlist *sg;
	int i;
	for_each_sg(sgl, sg, nents, i) {
		if (!sg)
			break;
		if (page *p = sg_page(sg))
			__free_pages(p, static_cast<unsigned>(order));
	}
	kfree(sgl);
}

void sgl_free_order(scatterlist *sgl, int order) { sgl_free_n_order(sgl, INT_MAX, order); }
void sgl_free(scatterlist *sgl) { sgl_free_order(sgl, 0); }

void __sg_page_iter_start(sg_page_iter *piter, scatterlist *sglist, unsigned nents,
			  unsigned long pgoffset)
{
	piter->__pg_advance = 0;
	piter->__nents = nents;
	piter->sg = sglist;
	piter->sg_pgoffset = static_cast<unsigned>(pgoffset);
}

static unsigned sg_page_count(const scatterlist *sg)
{
	return static_cast<unsigned>(
		(static_cast<unsigned long>(sg->offset) + sg->length + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

bool __sg_page_iter_next(sg_page_iter *piter)
{
	if (!piter->__nents || !piter->sg)
		return false;
	piter->sg_pgoffset += piter->__pg_advance;
	piter->__pg_advance = 1;
	while (piter->sg_pgoffset >= sg_page_count(piter->sg)) {
		piter->sg_pgoffset -= sg_page_count(piter->sg);
		piter->sg = sg_next(piter->sg);
		if (!--piter->__nents || !piter->sg)
			return false;
	}
	return true;
}

void sg_miter_start(sg_mapping_iter *miter, scatterlist *sgl, unsigned nents, unsigned flags)
{
	memset(miter, 0, sizeof(*miter));
	__sg_page_iter_start(&miter->piter, sgl, nents, 0);
	WARN_ON(!(flags & (SG_ITER_TO_LIST | SG_ITER_FROM_LIST)));
	miter->__flags = flags;
}

// Steps to the next page with data unless the current one has some left.
static bool sg_miter_get_next_page(sg_mapping_iter *miter)
{
	if (miter->__remaining)
		return true;
	if (!__sg_page_iter_next(&miter->piter))
		return false;
	scatterlist *sg = miter->piter.sg;
	miter->__offset = miter->piter.sg_pgoffset ? 0 : sg->offset;
	// An offset beyond one page skips whole pages.
	miter->piter.sg_pgoffset += miter->__offset >> PAGE_SHIFT;
	miter->__offset &= PAGE_SIZE - 1;
	unsigned long left = static_cast<unsigned long>(sg->offset) + sg->length -
			     (static_cast<unsigned long>(miter->piter.sg_pgoffset) << PAGE_SHIFT) -
			     miter->__offset;
	miter->__remaining =
		static_cast<unsigned>(kstd::min(left, PAGE_SIZE - miter->__offset));
	return true;
}

bool sg_miter_skip(sg_mapping_iter *miter, loff_t offset)
{
	sg_miter_stop(miter);
	while (offset) {
		if (!sg_miter_get_next_page(miter))
			return false;
		loff_t consumed = kstd::min(offset, static_cast<loff_t>(miter->__remaining));
		miter->__offset += static_cast<unsigned>(consumed);
		miter->__remaining -= static_cast<unsigned>(consumed);
		offset -= consumed;
	}
	return true;
}

bool sg_miter_next(sg_mapping_iter *miter)
{
	sg_miter_stop(miter);
	if (!sg_miter_get_next_page(miter))
		return false;
	miter->page = sg_page_iter_page(&miter->piter);
	miter->consumed = miter->length = miter->__remaining;
	// Every page is addressable; an atomic mapping still keeps the task on
	// this processor with page faults off until the next step or stop.
	if (miter->__flags & SG_ITER_ATOMIC) {
		migrate_disable();
		pagefault_disable();
	}
	miter->addr = static_cast<char *>(page_address(miter->page)) + miter->__offset;
	return true;
}

void sg_miter_stop(sg_mapping_iter *miter)
{
	WARN_ON(miter->consumed > miter->length);
	if (!miter->addr)
		return;
	miter->__offset += static_cast<unsigned>(miter->consumed);
	miter->__remaining -= static_cast<unsigned>(miter->consumed);
	if (miter->__flags & SG_ITER_ATOMIC) {
		WARN_ON_ONCE(!pagefault_disabled());
		pagefault_enable();
		migrate_enable();
	}
	miter->page = nullptr;
	miter->addr = nullptr;
	miter->length = 0;
	miter->consumed = 0;
}

size_t sg_copy_buffer(scatterlist *sgl, unsigned nents, void *buf, size_t buflen, loff_t skip,
		      bool to_buffer)
{
	sg_mapping_iter miter;
	unsigned flags = SG_ITER_ATOMIC | (to_buffer ? SG_ITER_FROM_LIST : SG_ITER_TO_LIST);
	sg_miter_start(&miter, sgl, nents, flags);
	if (!sg_miter_skip(&miter, skip))
		return 0;
	size_t offset = 0;
	char *b = static_cast<char *>(buf);
	while (offset < buflen && sg_miter_next(&miter)) {
		size_t len = kstd::min(miter.length, buflen - offset);
		if (to_buffer)
			memcpy(b + offset, miter.addr, len);
		else
			memcpy(miter.addr, b + offset, len);
		offset += len;
	}
	sg_miter_stop(&miter);
	return offset;
}

size_t sg_copy_from_buffer(scatterlist *sgl, unsigned nents, const void *buf, size_t buflen)
{
	return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, 0, false);
}
size_t sg_copy_to_buffer(scatterlist *sgl, unsigned nents, void *buf, size_t buflen)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}
size_t sg_pcopy_from_buffer(scatterlist *sgl, unsigned nents, const void *buf, size_t buflen,
			    loff_t skip)
{
	return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, skip, false);
}
size_t sg_pcopy_to_buffer(scatterlist *sgl, unsigned nents, void *buf, size_t buflen, loff_t skip)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}

size_t sg_zero_buffer(scatterlist *sgl, unsigned nents, size_t buflen, loff_t skip)
{
	sg_mapping_iter miter;
	sg_miter_start(&miter, sgl, nents, SG_ITER_ATOMIC | SG_ITER_TO_LIST);
	if (!sg_miter_skip(&miter, skip))
		return 0;
	size_t offset = 0;
	while (offset < buflen && sg_miter_next(&miter)) {
		size_t len = kstd::min(miter.length, buflen - offset);
		memset(miter.addr, 0, len);
		offset += len;
	}
	sg_miter_stop(&miter);
	return offset;
}

void sg_pool_exit()
{
	for (sg_pool &sgp : sg_pools) {
		mempool_destroy(sgp.pool);
		kmem_cache_destroy(sgp.slab);
		sgp.pool = nullptr;
		sgp.slab = nullptr;
	}
}

int sg_pool_init()
{
	for (sg_pool &sgp : sg_pools) {
		sgp.slab = kmem_cache_create(sgp.name, sgp.size * sizeof(scatterlist), 0,
					     SLAB_HWCACHE_ALIGN, nullptr);
		if (!sgp.slab) {
			pr_err("SG_POOL: can't init sg slab %s\n", sgp.name);
			sg_pool_exit();
			return -ENOMEM;
		}
		// Two reserved arrays per pool let GFP_ATOMIC tables make progress
		// under memory pressure.
		sgp.pool = mempool_create(SG_MEMPOOL_SIZE, mempool_alloc_slab, mempool_free_slab,
					  sgp.slab);
		if (!sgp.pool) {
			pr_err("SG_POOL: can't init sg mempool %s\n", sgp.name);
			sg_pool_exit();
			return -ENOMEM;
		}
	}
	return 0;
}
device_initcall(sg_pool_init);
