// Scatter-gather lists: chunked tables, merging of pages, iterators, copies.
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/ktest.h>
#include <korva/mempool.h>
#include <korva/scatterlist.h>
#include <korva/slab.h>
#include <korva/string.h>

#include "test_prng.h"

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
		KEXPECT_EQ(sg_next(last), nullptr);
		sg_free_table(&t);
		KEXPECT_EQ(t.sgl, nullptr);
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
	KEXPECT_EQ(t.sgl, chunk);
	KEXPECT_TRUE(sg_is_last(&chunk[99]));
	sg_free_table_chained(&t, true);

	t.sgl = chunk;
	KEXPECT_EQ(sg_alloc_table_chained(&t, 200, chunk), 0);
	KEXPECT_EQ(t.sgl, chunk);
	KEXPECT_TRUE(sg_is_chain(&chunk[127]));
	KEXPECT_EQ(sg_nents(t.sgl), 200);
	sg_free_table_chained(&t, true);
	KEXPECT_EQ(t.sgl, nullptr);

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
	KEXPECT_EQ(t.sgl, nullptr);
	for (unsigned k = 0; k < SG_MEMPOOL_NR; k++)
		KEXPECT_EQ(cache_frees[k], 0u);
}

KTEST(scatterlist, table_from_pages_merges_contiguous_frames)
{
	page *pages[4] = {pfn_to_page(10), pfn_to_page(11), pfn_to_page(12), pfn_to_page(20)};
	sg_table t;
	KASSERT_EQ(sg_alloc_table_from_pages(&t, pages, 4, 100, 16000, GFP_KERNEL), 0);
	KEXPECT_EQ(t.nents, 2u);
	KEXPECT_EQ(sg_page(&t.sgl[0]), pages[0]);
	KEXPECT_EQ(t.sgl[0].offset, 100u);
	KEXPECT_EQ(t.sgl[0].length, 12188u);
	KEXPECT_EQ(sg_page(&t.sgl[1]), pages[3]);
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
	KEXPECT_EQ(m.page, nth_page(p, 1));
	KEXPECT_EQ(m.length, 100ul);
	KEXPECT_EQ(m.addr, static_cast<char *>(page_address(p)) + 4096 + 904);
	// Consuming part of a step: the next one continues in the same page.
	m.consumed = 30;
	KASSERT_TRUE(sg_miter_next(&m));
	KEXPECT_EQ(m.length, 70ul);
	KEXPECT_EQ(m.addr, static_cast<char *>(page_address(p)) + 4096 + 934);
	KEXPECT_FALSE(sg_miter_next(&m));
	sg_miter_stop(&m);

	// The page iterator visits both pages of the entry.
	sg_set_page(&sg, p, 5000, 100);
	sg_page_iter it;
	__sg_page_iter_start(&it, &sg, 1, 0);
	int pages = 0;
	while (__sg_page_iter_next(&it))
		KEXPECT_EQ(sg_page_iter_page(&it), nth_page(p, pages++));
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
	KEXPECT_EQ(sgl_alloc(1ull << 32, GFP_KERNEL, &nent), nullptr);
	// Nothing to cover: no list, and no end mark written before the array.
	KEXPECT_EQ(sgl_alloc(0, GFP_KERNEL, &nent), nullptr);

	static char buf[64];
	scatterlist one;
	sg_init_one(&one, buf + 3, 20);
	KEXPECT_EQ(one.length, 20u);
	KEXPECT_EQ(sg_copy_from_buffer(&one, 1, "scatter", 7), 7ul);
	KEXPECT_MEMEQ(static_cast<char *>(sg_virt(&one)), "scatter", 7);
}

// A random differential run: tables of every kind over a block of pages,
// then copies and mapping walks with random skips and lengths, compared with
// a flat model (the bytes of the block and the expected entries).
namespace {
constexpr unsigned RND_ORDER = 4;
constexpr size_t RND_ARENA = PAGE_SIZE << RND_ORDER;
constexpr unsigned RND_PAGES = 1u << RND_ORDER;
constexpr unsigned RND_MAX_ENTS = 320;
constexpr size_t RND_BUF = 24 * 1024;
constexpr u8 SENTINEL = 0xa5;

// The expected entries: page index in the block, offset and length. Entries
// of a table from pages may share pages; every copy goes in list order, and
// so does the model.
struct sg_model {
	unsigned n;
	unsigned pg[RND_MAX_ENTS], off[RND_MAX_ENTS], len[RND_MAX_ENTS];
	size_t at(unsigned e) const { return pg[e] * PAGE_SIZE + off[e]; }
};

sg_model rnd_m;
u8 rnd_model[RND_ARENA];
u8 rnd_src[RND_BUF + 256], rnd_dst[RND_BUF + 64], rnd_want[RND_BUF];
page *rnd_pages[200];
scatterlist rnd_chunk[SG_CHUNK_SIZE];

// Calls f(entry, bytes skipped in it, bytes taken) for the stream range
// [from, from + n) of the first nents entries.
template <typename F> void for_each_piece(unsigned nents, size_t from, size_t n, F f)
{
	size_t p = 0;
	for (unsigned e = 0; e < nents && n; e++) {
		if (from < p + rnd_m.len[e]) {
			size_t skip = from - p, take = kstd::min(n, rnd_m.len[e] - skip);
			f(e, skip, take);
			from += take;
			n -= take;
		}
		p += rnd_m.len[e];
	}
}

void model_write(unsigned nents, size_t from, size_t n, const u8 *data)
{
	size_t done = 0;
	for_each_piece(nents, from, n, [&](unsigned e, size_t skip, size_t take) {
		if (data)
			memcpy(rnd_model + rnd_m.at(e) + skip, data + done, take);
		else
			memset(rnd_model + rnd_m.at(e) + skip, 0, take);
		done += take;
	});
}

void model_read(unsigned nents, size_t from, size_t n, u8 *out)
{
	size_t done = 0;
	for_each_piece(nents, from, n, [&](unsigned e, size_t skip, size_t take) {
		memcpy(out + done, rnd_model + rnd_m.at(e) + skip, take);
		done += take;
	});
}

size_t model_total(unsigned nents)
{
	size_t t = 0;
	for (unsigned e = 0; e < nents; e++)
		t += rnd_m.len[e];
	return t;
}

// Disjoint entries in a shuffled order over the block; some are described
// from an earlier page with an offset beyond it.
void make_entries(test_prng &rng, unsigned n)
{
	rnd_m.n = n;
	constexpr size_t gap = 8;
	size_t room = RND_ARENA - gap * n, used = 0;
	for (unsigned e = 0; e < n; e++) {
		size_t len;
		if (n > 16)
			len = rng.below(2 * room / n);
		else if (rng.below(6) == 0)
			len = 0;
		else
			len = 1 + rng.below(rng.below(2) ? 300 : 9000);
		len = kstd::min(len, room - used);
		rnd_m.len[e] = static_cast<unsigned>(len);
		used += len;
	}
	static unsigned order[RND_MAX_ENTS];
	for (unsigned e = 0; e < n; e++)
		order[e] = e;
	for (unsigned e = n; e > 1; e--) {
		unsigned j = static_cast<unsigned>(rng.below(e)), t = order[e - 1];
		order[e - 1] = order[j];
		order[j] = t;
	}
	size_t at = 0;
	for (unsigned k = 0; k < n; k++) {
		unsigned e = order[k];
		at += rng.below(gap);
		unsigned pg = static_cast<unsigned>(at >> PAGE_SHIFT);
		unsigned back = rng.below(4) ? 0 : static_cast<unsigned>(rng.below(pg + 1));
		rnd_m.pg[e] = pg - back;
		rnd_m.off[e] = static_cast<unsigned>(at & (PAGE_SIZE - 1)) + back * static_cast<unsigned>(PAGE_SIZE);
		at += rnd_m.len[e];
	}
}

// The entries a table from pages must get: runs of consecutive frames of at
// most max_pages pages, the offset on the first, the size cut over them.
void expect_from_pages(page *blk, unsigned n_pages, unsigned offset, size_t size,
		       unsigned max_pages)
{
	rnd_m.n = 0;
	for (unsigned j = 0; j < n_pages;) {
		unsigned first = j++;
		while (j < n_pages && j - first < max_pages && rnd_pages[j] == rnd_pages[j - 1] + 1)
			j++;
		size_t bytes = (j - first) * PAGE_SIZE - offset, len = kstd::min(size, bytes);
		unsigned e = rnd_m.n++;
		rnd_m.pg[e] = static_cast<unsigned>(rnd_pages[first] - blk);
		rnd_m.off[e] = offset;
		rnd_m.len[e] = static_cast<unsigned>(len);
		size -= len;
		offset = 0;
	}
}

size_t pick_len(test_prng &rng, size_t total)
{
	size_t n;
	switch (rng.below(6)) {
	case 0: n = rng.below(16); break;
	case 1: n = total + rng.below(64); break;
	default: n = rng.below(total + 1); break;
	}
	return kstd::min(n, RND_BUF);
}

size_t pick_skip(test_prng &rng, size_t total)
{
	switch (rng.below(6)) {
	case 0: return 0;
	case 1: return total;
	case 2: return total + 1 + rng.below(100);
	default: return rng.below(total + 1);
	}
}

// The list's entries, their count, the last one and the page walk.
void check_structure(test_prng &rng, sg_table *t, page *blk)
{
	unsigned e = 0;
	scatterlist *sg = t->sgl, *last = nullptr;
	for (; sg && e < rnd_m.n; sg = sg_next(sg), e++) {
		KEXPECT_FALSE(sg_is_chain(sg));
		KEXPECT_EQ(sg_page(sg), nth_page(blk, rnd_m.pg[e]));
		KEXPECT_EQ(sg->offset, rnd_m.off[e]);
		KEXPECT_EQ(sg->length, rnd_m.len[e]);
		last = sg;
	}
	KEXPECT_EQ(sg, nullptr);
	KEXPECT_EQ(e, rnd_m.n);
	KEXPECT_EQ(sg_nents(t->sgl), static_cast<int>(rnd_m.n));
	KEXPECT_EQ(sg_last(t->sgl, rnd_m.n), last);

	u64 want_len = rng.below(model_total(rnd_m.n) + 2);
	int want = want_len ? -EINVAL : 0;
	u64 sum = 0;
	for (unsigned k = 0; k < rnd_m.n && want_len && want < 0; k++) {
		sum += rnd_m.len[k];
		if (sum >= want_len)
			want = static_cast<int>(k + 1);
	}
	KEXPECT_EQ(sg_nents_for_len(t->sgl, want_len), want);

	unsigned nents = 1 + static_cast<unsigned>(rng.below(rnd_m.n));
	sg_page_iter it;
	__sg_page_iter_start(&it, t->sgl, nents, 0);
	for (unsigned k = 0; k < nents; k++) {
		unsigned pages = static_cast<unsigned>(DIV_ROUND_UP(static_cast<unsigned long>(rnd_m.off[k]) + rnd_m.len[k], PAGE_SIZE));
		for (unsigned p = 0; p < pages; p++) {
			KASSERT_TRUE(__sg_page_iter_next(&it));
			KEXPECT_EQ(sg_page_iter_page(&it), nth_page(blk, rnd_m.pg[k] + p));
		}
	}
	KEXPECT_FALSE(__sg_page_iter_next(&it));
}

// A mapping walk over the first nents entries after a skip: every step is
// the rest of one page of one entry at the right address; some steps are
// only partly consumed, and walks into the list write what they consume.
void check_walk(test_prng &rng, sg_table *t, unsigned nents, page *blk)
{
	size_t total = model_total(nents), skip = pick_skip(rng, total);
	bool to_list = rng.below(2);
	unsigned flags = (to_list ? SG_ITER_TO_LIST : SG_ITER_FROM_LIST) |
			 (rng.below(2) ? SG_ITER_ATOMIC : 0);
	sg_mapping_iter m;
	sg_miter_start(&m, t->sgl, nents, flags);
	if (skip && !sg_miter_skip(&m, static_cast<loff_t>(skip))) {
		KEXPECT_GT(skip, total);
		sg_miter_stop(&m);
		return;
	}
	KEXPECT_LE(skip, total);
	size_t pos = skip;
	for (int guard = 0; guard < 100000 && sg_miter_next(&m); guard++) {
		if (!m.length)
			continue;
		KASSERT_LT(pos, total);
		size_t entry_left = 0, at = 0;
		for_each_piece(nents, pos, 1, [&](unsigned e, size_t s, size_t) {
			entry_left = rnd_m.len[e] - s;
			at = rnd_m.at(e) + s;
		});
		KEXPECT_EQ(m.page, nth_page(blk, at >> PAGE_SHIFT));
		KEXPECT_EQ(m.addr, static_cast<char *>(page_address(blk)) + at);
		size_t step = kstd::min(entry_left, PAGE_SIZE - (at & (PAGE_SIZE - 1)));
		KEXPECT_EQ(m.length, step);
		KASSERT_EQ(m.length, m.consumed);
		model_read(nents, pos, m.length, rnd_want);
		KEXPECT_MEMEQ(m.addr, rnd_want, m.length);
		if (rng.below(4) == 0)
			m.consumed = rng.below(m.length + 1);
		if (to_list) {
			const u8 *src = rnd_src + rng.below(256);
			memcpy(m.addr, src, m.consumed);
			model_write(nents, pos, m.consumed, src);
		}
		pos += m.consumed;
		if (ktest_current.failed)
			break;
	}
	sg_miter_stop(&m);
	KEXPECT_EQ(pos, total);
}

// One copy between the list and a buffer, with its result and the bytes on
// both sides.
void copy_step(test_prng &rng, sg_table *t, unsigned nents, page *blk)
{
	size_t total = model_total(nents), len = pick_len(rng, total);
	size_t skip = rng.below(3) ? pick_skip(rng, total) : 0;
	size_t want = skip >= total ? 0 : kstd::min(len, total - skip);
	const u8 *src = rnd_src + rng.below(256);
	memset(rnd_dst, SENTINEL, sizeof(rnd_dst));
	loff_t s = static_cast<loff_t>(skip);
	switch (rng.below(5)) {
	case 0:
		KEXPECT_EQ(skip ? sg_pcopy_from_buffer(t->sgl, nents, src, len, s)
				: sg_copy_from_buffer(t->sgl, nents, src, len),
			   want);
		model_write(nents, skip, want, src);
		return;
	case 1:
	case 2:
		KEXPECT_EQ(skip ? sg_pcopy_to_buffer(t->sgl, nents, rnd_dst, len, s)
				: sg_copy_to_buffer(t->sgl, nents, rnd_dst, len),
			   want);
		model_read(nents, skip, want, rnd_want);
		KEXPECT_MEMEQ(rnd_dst, rnd_want, want);
		for (size_t k = want; k < want + 16; k++)
			KEXPECT_EQ(rnd_dst[k], SENTINEL);
		return;
	case 3:
		KEXPECT_EQ(sg_zero_buffer(t->sgl, nents, len, s), want);
		model_write(nents, skip, want, nullptr);
		return;
	default:
		check_walk(rng, t, nents, blk);
		return;
	}
}

// Builds a random table over the block and fills rnd_m with what it must
// hold; *kind says how to free it.
enum table_kind { PLAIN, CHAINED, CHAINED_FIRST, FROM_PAGES };
int make_table(test_prng &rng, sg_table *t, page *blk, table_kind *kind_out)
{
	unsigned kind = static_cast<unsigned>(rng.below(4));
	if (kind < 2) {
		unsigned n = rng.below(3) ? 1 + static_cast<unsigned>(rng.below(12))
					  : 100 + static_cast<unsigned>(rng.below(RND_MAX_ENTS - 100));
		make_entries(rng, n);
		int err;
		if (kind == 0) {
			*kind_out = PLAIN;
			err = sg_alloc_table(t, n, GFP_KERNEL);
		} else {
			bool first = rng.below(2);
			t->sgl = first ? rnd_chunk : nullptr;
			*kind_out = first ? CHAINED_FIRST : CHAINED;
			err = sg_alloc_table_chained(t, static_cast<int>(n), first ? rnd_chunk : nullptr);
		}
		if (err || t->nents != n || t->orig_nents != n)
			return err ? err : -1;
		scatterlist *sg;
		unsigned e;
		for_each_sg(t->sgl, sg, n, e)
			sg_set_page(sg, nth_page(blk, rnd_m.pg[e]), rnd_m.len[e], rnd_m.off[e]);
		return 0;
	}
	// Runs of consecutive pages merge; a long array of short runs makes
	// more entries than one array holds.
	bool many = rng.below(3) == 0;
	unsigned n_pages = many ? 150 + static_cast<unsigned>(rng.below(50))
				: 1 + static_cast<unsigned>(rng.below(RND_PAGES));
	unsigned idx = static_cast<unsigned>(rng.below(RND_PAGES));
	for (unsigned j = 0; j < n_pages; j++) {
		if (j && (rng.below(many ? 10 : 2) || idx + 1 == RND_PAGES))
			idx = static_cast<unsigned>(rng.below(RND_PAGES));
		else if (j)
			idx++;
		rnd_pages[j] = nth_page(blk, idx);
	}
	unsigned offset = static_cast<unsigned>(rng.below(PAGE_SIZE));
	size_t most = n_pages * PAGE_SIZE - offset;
	size_t size = rng.below(3) ? most : rng.below(most + 1);
	unsigned max_pages = rng.below(2) ? 0xfffff : 1 + static_cast<unsigned>(rng.below(3));
	*kind_out = FROM_PAGES;
	int err;
	if (max_pages == 0xfffff)
		err = sg_alloc_table_from_pages(t, rnd_pages, n_pages, offset, size, GFP_KERNEL);
	else
		err = __sg_alloc_table_from_pages(t, rnd_pages, n_pages, offset, size,
						  max_pages * static_cast<unsigned>(PAGE_SIZE), GFP_KERNEL);
	expect_from_pages(blk, n_pages, offset, size, max_pages);
	if (err || t->nents != rnd_m.n || t->orig_nents != rnd_m.n)
		return err ? err : -1;
	return 0;
}
} // namespace

KTEST(scatterlist, random_tables_against_flat_model)
{
	sg_pools_ready();
	page *blk = alloc_pages(GFP_KERNEL, RND_ORDER);
	KASSERT_TRUE(blk != nullptr);
	u8 *arena = static_cast<u8 *>(page_address(blk));
	test_prng rng(0x5c47);
	for (size_t k = 0; k < sizeof(rnd_src); k++)
		rnd_src[k] = static_cast<u8>(rng.next());
	for (int round = 0; round < 12 * TEST_SCALE && !ktest_current.failed; round++) {
		for (size_t k = 0; k < RND_ARENA; k++)
			rnd_model[k] = static_cast<u8>(rng.next());
		memcpy(arena, rnd_model, RND_ARENA);
		sg_table t;
		table_kind kind;
		KASSERT_EQ(make_table(rng, &t, blk, &kind), 0);
		if (!ktest_current.failed)
			check_structure(rng, &t, blk);
		for (int st = 0; st < 16 && !ktest_current.failed; st++) {
			unsigned nents = rng.below(4) ? rnd_m.n : 1 + static_cast<unsigned>(rng.below(rnd_m.n));
			copy_step(rng, &t, nents, blk);
			KEXPECT_MEMEQ(arena, rnd_model, RND_ARENA);
			if (ktest_current.failed)
				KTEST_INFO("round %d step %d: kind %d, %u entries, nents %u\n", round, st,
					   static_cast<int>(kind), rnd_m.n, nents);
		}
		if (kind == CHAINED || kind == CHAINED_FIRST)
			sg_free_table_chained(&t, kind == CHAINED_FIRST);
		else
			sg_free_table(&t);
	}
	__free_pages(blk, RND_ORDER);
}
