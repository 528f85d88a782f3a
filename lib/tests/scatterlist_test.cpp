// Scatter-gather lists: chunked tables, merging of pages, iterators, copies.
#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/mempool.h>
#include <korva/scatterlist.h>
#include <korva/slab.h>
#include <korva/string.h>

namespace {
// Arrays of a table in order, with their data entries.
struct layout {
	unsigned arrays;
	unsigned data[4];
};

layout table_layout(scatterlist *sgl, unsigned max_ents)
{
	layout l = {};
	scatterlist *arr = sgl;
	for (;;) {
		unsigned i = 0;
		while (i < max_ents && !sg_is_chain(&arr[i]) && !sg_is_last(&arr[i]))
			i++;
		if (l.arrays < 4)
			l.data[l.arrays] = sg_is_last(&arr[i]) ? i + 1 : i;
		l.arrays++;
		if (sg_is_last(&arr[i]))
			return l;
		arr = sg_chain_ptr(&arr[i]);
	}
}

// An allocator that fails after a number of arrays and records the frees.
unsigned allocs_left, freed_sizes[4], nfreed;
scatterlist *failing_alloc(unsigned nents, gfp_t)
{
	if (!allocs_left)
		return nullptr;
	allocs_left--;
	return static_cast<scatterlist *>(kmalloc_array(nents, sizeof(scatterlist), GFP_KERNEL));
}
void recording_free(scatterlist *sgl, unsigned nents)
{
	if (nfreed < 4)
		freed_sizes[nfreed] = nents;
	nfreed++;
	kfree(sgl);
}
// The image makes the pools at start-up; a host program has no start-up.
void sg_pools_ready()
{
#ifdef KORVA_HOST
	static bool made = sg_pool_init() == 0;
	(void)made;
#endif
}

// Counts, per pool, the arrays its memory pool takes from and gives back to
// the object cache; with fail_cache set the cache has nothing to give, so
// only the reserves serve.
unsigned cache_allocs[SG_MEMPOOL_NR], cache_frees[SG_MEMPOOL_NR];
bool fail_cache;
unsigned pool_of(void *pool_data)
{
	unsigned k = 0;
	while (sg_pools[k].slab != pool_data)
		k++;
	return k;
}
void *counting_alloc(gfp_t gfp, void *pool_data)
{
	if (fail_cache)
		return nullptr;
	cache_allocs[pool_of(pool_data)]++;
	return mempool_alloc_slab(gfp, pool_data);
}
void counting_free(void *element, void *pool_data)
{
	cache_frees[pool_of(pool_data)]++;
	mempool_free_slab(element, pool_data);
}
struct counted_pools {
	counted_pools()
	{
		sg_pools_ready();
		for (sg_pool &p : sg_pools) {
			p.pool->alloc = counting_alloc;
			p.pool->free = counting_free;
		}
		memset(cache_allocs, 0, sizeof(cache_allocs));
		memset(cache_frees, 0, sizeof(cache_frees));
		fail_cache = false;
	}
	~counted_pools()
	{
		for (sg_pool &p : sg_pools) {
			p.pool->alloc = mempool_alloc_slab;
			p.pool->free = mempool_free_slab;
		}
	}
};
} // namespace

KTEST(scatterlist, chunked_tables)
{
	const struct {
		unsigned nents;
		layout expect;
	} cases[] = {
		{1, {1, {1}}},
		{128, {1, {128}}},
		{129, {2, {127, 2}}},
		{255, {2, {127, 128}}},
		{256, {3, {127, 127, 2}}},
	};
	for (auto &c : cases) {
		KTEST_INFO("nents %u\n", c.nents);
		sg_table t;
		KASSERT_EQ(sg_alloc_table(&t, c.nents, GFP_KERNEL), 0);
		KEXPECT_EQ(t.nents, c.nents);
		KEXPECT_EQ(t.orig_nents, c.nents);
		layout l = table_layout(t.sgl, SG_MAX_SINGLE_ALLOC);
		KEXPECT_EQ(l.arrays, c.expect.arrays);
		for (unsigned a = 0; a < l.arrays && a < 4; a++)
			KEXPECT_EQ(l.data[a], c.expect.data[a]);
		KEXPECT_EQ(sg_nents(t.sgl), static_cast<int>(c.nents));
		scatterlist *last = sg_last(t.sgl, c.nents);
		KEXPECT_TRUE(sg_is_last(last));
		KEXPECT_TRUE(sg_next(last) == nullptr);
		sg_free_table(&t);
		KEXPECT_TRUE(t.sgl == nullptr);
	}
	sg_table t;
	KEXPECT_EQ(sg_alloc_table(&t, 0, GFP_KERNEL), -EINVAL);
	sg_free_table(&t); // empty: left alone
}

KTEST(scatterlist, failed_allocation_frees_every_array)
{
	sg_table t;
	allocs_left = 2;
	nfreed = 0;
	KEXPECT_EQ(__sg_alloc_table(&t, 20, 8, nullptr, GFP_KERNEL, failing_alloc), -ENOMEM);
	// Two arrays of 7 data entries were made; the second's chain slot was
	// never linked but is counted so that it is freed with its full size.
	KEXPECT_EQ(t.orig_nents, 15u);
	__sg_free_table(&t, 8, false, recording_free);
	KEXPECT_EQ(nfreed, 2u);
	KEXPECT_EQ(freed_sizes[0], 8u);
	KEXPECT_EQ(freed_sizes[1], 8u);
}

KTEST(scatterlist, chained_tables_use_the_first_chunk)
{
	sg_pools_ready();
	static scatterlist chunk[SG_CHUNK_SIZE];
	sg_table t = {chunk, 0, 0};
	KEXPECT_EQ(sg_alloc_table_chained(&t, 100, chunk), 0);
	KEXPECT_TRUE(t.sgl == chunk);
	KEXPECT_TRUE(sg_is_last(&chunk[99]));
	sg_free_table_chained(&t, true);

	t.sgl = chunk;
	KEXPECT_EQ(sg_alloc_table_chained(&t, 200, chunk), 0);
	KEXPECT_TRUE(t.sgl == chunk);
	KEXPECT_TRUE(sg_is_chain(&chunk[127]));
	KEXPECT_EQ(sg_nents(t.sgl), 200);
	sg_free_table_chained(&t, true);
	KEXPECT_TRUE(t.sgl == nullptr);

	KEXPECT_EQ(sg_alloc_table_chained(&t, 300, nullptr), 0);
	KEXPECT_EQ(sg_nents(t.sgl), 300);
	sg_free_table_chained(&t, false);
}

KTEST(scatterlist, pools)
{
	sg_pools_ready();
	const char *names[] = {"sgpool-8", "sgpool-16", "sgpool-32", "sgpool-64", "sgpool-128"};
	for (unsigned k = 0; k < SG_MEMPOOL_NR; k++) {
		KEXPECT_STREQ(sg_pools[k].name, names[k]);
		KEXPECT_EQ(sg_pools[k].size, 8ul << k);
		KASSERT_TRUE(sg_pools[k].pool != nullptr);
		KEXPECT_EQ(sg_pools[k].pool->min_nr, 2);
		KEXPECT_EQ(sg_pools[k].pool->curr_nr, 2);
	}

	// A table of up to one chunk is one array from the pool its size
	// rounds up to.
	counted_pools c;
	const struct {
		int nents;
		unsigned pool;
	} picks[] = {{1, 0}, {8, 0}, {9, 1}, {16, 1}, {17, 2}, {33, 3}, {64, 3}, {65, 4}, {128, 4}};
	for (auto &p : picks) {
		KTEST_INFO("nents %d\n", p.nents);
		memset(cache_allocs, 0, sizeof(cache_allocs));
		sg_table t;
		KASSERT_EQ(sg_alloc_table_chained(&t, p.nents, nullptr), 0);
		KEXPECT_EQ(cache_allocs[p.pool], 1u);
		KEXPECT_EQ(sg_nents(t.sgl), p.nents);
		sg_free_table_chained(&t, false);
		KEXPECT_EQ(cache_frees[p.pool], 1u);
		cache_frees[p.pool] = 0;
	}

	// 300 entries: two full chunks and 46 entries from "sgpool-64".
	memset(cache_allocs, 0, sizeof(cache_allocs));
	sg_table t;
	KASSERT_EQ(sg_alloc_table_chained(&t, 300, nullptr), 0);
	KEXPECT_EQ(cache_allocs[4], 2u);
	KEXPECT_EQ(cache_allocs[3], 1u);
	sg_free_table_chained(&t, false);
	KEXPECT_EQ(cache_frees[4], 2u);
	KEXPECT_EQ(cache_frees[3], 1u);
}

KTEST(scatterlist, pools_fall_back_on_their_reserves)
{
	counted_pools c;
	fail_cache = true;
	// Two full chunks and the rest: the two reserves of each pool suffice.
	sg_table t;
	KASSERT_EQ(sg_alloc_table_chained(&t, 300, nullptr), 0);
	KEXPECT_EQ(sg_pools[4].pool->curr_nr, 0);
	KEXPECT_EQ(sg_pools[3].pool->curr_nr, 1);
	sg_free_table_chained(&t, false);
	KEXPECT_EQ(sg_pools[4].pool->curr_nr, 2);
	KEXPECT_EQ(sg_pools[3].pool->curr_nr, 2);

	// A third full chunk finds the reserve empty; what was taken goes back.
	KEXPECT_EQ(sg_alloc_table_chained(&t, 400, nullptr), -ENOMEM);
	KEXPECT_EQ(sg_pools[4].pool->curr_nr, 2);
	KEXPECT_TRUE(t.sgl == nullptr);
	for (unsigned k = 0; k < SG_MEMPOOL_NR; k++)
		KEXPECT_EQ(cache_frees[k], 0u);
}

KTEST(scatterlist, table_from_pages_merges_contiguous_frames)
{
	page *pages[4] = {pfn_to_page(10), pfn_to_page(11), pfn_to_page(12), pfn_to_page(20)};
	sg_table t;
	KASSERT_EQ(sg_alloc_table_from_pages(&t, pages, 4, 100, 16000, GFP_KERNEL), 0);
	KEXPECT_EQ(t.nents, 2u);
	KEXPECT_TRUE(sg_page(&t.sgl[0]) == pages[0]);
	KEXPECT_EQ(t.sgl[0].offset, 100u);
	KEXPECT_EQ(t.sgl[0].length, 12188u);
	KEXPECT_TRUE(sg_page(&t.sgl[1]) == pages[3]);
	KEXPECT_EQ(t.sgl[1].offset, 0u);
	KEXPECT_EQ(t.sgl[1].length, 3812u);
	sg_free_table(&t);

	// A segment limit of two pages splits the run of three.
	KASSERT_EQ(__sg_alloc_table_from_pages(&t, pages, 4, 0, 4 * 4096, 8192, GFP_KERNEL), 0);
	KEXPECT_EQ(t.nents, 3u);
	KEXPECT_EQ(t.sgl[0].length, 8192u);
	sg_free_table(&t);

	KEXPECT_EQ(__sg_alloc_table_from_pages(&t, pages, 4, 0, 100, 0, GFP_KERNEL), -EINVAL);
	KEXPECT_EQ(__sg_alloc_table_from_pages(&t, pages, 4, 0, 100, 5000, GFP_KERNEL), -EINVAL);
}

KTEST(scatterlist, nents_for_len)
{
	scatterlist sg[3];
	sg_init_table(sg, 3);
	sg[0].length = 100;
	sg[1].length = 200;
	sg[2].length = 300;
	KEXPECT_EQ(sg_nents_for_len(sg, 250), 2);
	KEXPECT_EQ(sg_nents_for_len(sg, 600), 3);
	KEXPECT_EQ(sg_nents_for_len(sg, 601), -EINVAL);
	KEXPECT_EQ(sg_nents_for_len(sg, 0), 0);
	KEXPECT_EQ(sg_nents_for_len(nullptr, 1), -EINVAL);
	KEXPECT_EQ(sg_nents(nullptr), 0);
}

KTEST(scatterlist, mapping_iterator_steps)
{
	page *p = alloc_pages(GFP_KERNEL | __GFP_ZERO, 1);
	KASSERT_TRUE(p != nullptr);
	scatterlist sg;
	sg_init_table(&sg, 1);
	sg_set_page(&sg, p, 100, 5000);

	sg_mapping_iter m;
	sg_miter_start(&m, &sg, 1, SG_ITER_FROM_LIST);
	KASSERT_TRUE(sg_miter_next(&m));
	KEXPECT_TRUE(m.page == nth_page(p, 1));
	KEXPECT_EQ(m.length, 100ul);
	KEXPECT_TRUE(m.addr == static_cast<char *>(page_address(p)) + 4096 + 904);
	// Consuming part of a step: the next one continues in the same page.
	m.consumed = 30;
	KASSERT_TRUE(sg_miter_next(&m));
	KEXPECT_EQ(m.length, 70ul);
	KEXPECT_TRUE(m.addr == static_cast<char *>(page_address(p)) + 4096 + 934);
	KEXPECT_FALSE(sg_miter_next(&m));
	sg_miter_stop(&m);

	// The page iterator visits both pages of the entry.
	sg_set_page(&sg, p, 5000, 100);
	sg_page_iter it;
	__sg_page_iter_start(&it, &sg, 1, 0);
	int pages = 0;
	while (__sg_page_iter_next(&it))
		KEXPECT_TRUE(sg_page_iter_page(&it) == nth_page(p, pages++));
	KEXPECT_EQ(pages, 2);
	__free_pages(p, 1);
}

KTEST(scatterlist, copies_between_list_and_buffer)
{
	unsigned nent = 0;
	scatterlist *sgl = sgl_alloc(10000, GFP_KERNEL, &nent);
	KASSERT_TRUE(sgl != nullptr);
	KEXPECT_EQ(nent, 3u);
	KEXPECT_EQ(sgl[0].length, 4096u);
	KEXPECT_EQ(sgl[1].length, 4096u);
	KEXPECT_EQ(sgl[2].length, 1808u);
	KEXPECT_TRUE(sg_is_last(&sgl[2]));

	static char in[10000], out[10000];
	for (unsigned i = 0; i < sizeof(in); i++)
		in[i] = static_cast<char>(i * 7 + 3);
	KEXPECT_EQ(sg_copy_from_buffer(sgl, 3, in, sizeof(in)), 10000ul);
	memset(out, 0, sizeof(out));
	KEXPECT_EQ(sg_pcopy_to_buffer(sgl, 3, out, 200, 4000), 200ul); // across entries
	KEXPECT_MEMEQ(out, in + 4000, 200);
	KEXPECT_EQ(sg_pcopy_to_buffer(sgl, 3, out, 10, 10000), 0ul);
	KEXPECT_EQ(sg_pcopy_to_buffer(sgl, 3, out, 100, 9950), 50ul);
	KEXPECT_EQ(sg_zero_buffer(sgl, 3, 5000, 100), 5000ul);
	KEXPECT_EQ(sg_copy_to_buffer(sgl, 3, out, sizeof(out)), 10000ul);
	KEXPECT_MEMEQ(out, in, 100);
	static const char zero[5000] = {};
	KEXPECT_MEMEQ(out + 100, zero, 5000);
	KEXPECT_MEMEQ(out + 5100, in + 5100, 4900);
	sgl_free(sgl);

	// A chainable list has one more, empty entry; sizes of 4 GiB are refused.
	sgl = sgl_alloc_order(8192, 1, true, GFP_KERNEL, &nent);
	KASSERT_TRUE(sgl != nullptr);
	KEXPECT_EQ(nent, 1u);
	KEXPECT_EQ(sgl[0].length, 8192u);
	KEXPECT_TRUE(sg_is_last(&sgl[1]));
	sgl_free_order(sgl, 1);
	KEXPECT_TRUE(sgl_alloc(1ull << 32, GFP_KERNEL, &nent) == nullptr);
	// Nothing to cover: no list, and no end mark written before the array.
	KEXPECT_TRUE(sgl_alloc(0, GFP_KERNEL, &nent) == nullptr);

	static char buf[64];
	scatterlist one;
	sg_init_one(&one, buf + 3, 20);
	KEXPECT_EQ(one.length, 20u);
	KEXPECT_EQ(sg_copy_from_buffer(&one, 1, "scatter", 7), 7ul);
	KEXPECT_MEMEQ(static_cast<char *>(sg_virt(&one)), "scatter", 7);
}
