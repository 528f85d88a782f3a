// General-purpose memory pools: the search functions, exhaustion, freeing
// and reuse, chunk boundaries and the queries. Pools hand out addresses only
// and never touch the memory, so the tests use made-up address ranges.
#include <korva/genalloc.h>
#include <korva/ktest.h>
#include <korva/string.h>
#include "test_prng.h"

#include "log_capture.h"

namespace {

constexpr phys_addr_t NO_PHYS = ~static_cast<phys_addr_t>(0);

gen_pool *pool_with(int order, unsigned long addr, size_t size)
{
	gen_pool *pool = gen_pool_create(order, -1);
	if (pool && gen_pool_add(pool, addr, size, -1)) {
		gen_pool_destroy(pool);
		return nullptr;
	}
	return pool;
}

// Lowest start of a run of n free units in the model, or -1.
int model_first_fit(const bool *used, int units, int n)
{
	for (int s = 0; s + n <= units; s++) {
		int k = 0;
		while (k < n && !used[s + k])
			k++;
		if (k == n)
			return s;
	}
	return -1;
}

void count_chunk(gen_pool *, gen_pool_chunk *chunk, void *data)
{
	++*static_cast<int *>(data);
}

} // namespace

KTEST(genalloc, unit_rounding_and_zero_size)
{
	gen_pool *pool = pool_with(5, 0x100000, 1024);
	KASSERT_NE(pool, nullptr);
	KEXPECT_EQ(gen_pool_size(pool), 1024ul);
	KEXPECT_EQ(gen_pool_alloc(pool, 0), 0ul);
	KEXPECT_EQ(gen_pool_avail(pool), 1024ul);
	unsigned long a = gen_pool_alloc(pool, 1);
	KEXPECT_EQ(a, 0x100000ul);
	KEXPECT_EQ(gen_pool_avail(pool), 1024ul - 32);
	KEXPECT_EQ(gen_pool_alloc(pool, 33), 0x100020ul); // two units
	KEXPECT_EQ(gen_pool_avail(pool), 1024ul - 96);
	gen_pool_free(pool, a, 1);
	gen_pool_free(pool, 0x100020, 33);
	KEXPECT_EQ(gen_pool_avail(pool), 1024ul);
	gen_pool_destroy(pool);

	// A trailing partial unit is never handed out.
	pool = pool_with(5, 0x200000, 100);
	KASSERT_NE(pool, nullptr);
	KEXPECT_EQ(gen_pool_alloc(pool, 96), 0x200000ul);
	KEXPECT_EQ(gen_pool_avail(pool), 4ul);
	KEXPECT_EQ(gen_pool_alloc(pool, 1), 0ul);
	gen_pool_free(pool, 0x200000, 96);
	gen_pool_destroy(pool);
}

KTEST(genalloc, first_fit_against_model)
{
	// Byte units, so runs cross bitmap words at every offset.
	constexpr int UNITS = 1000;
	constexpr unsigned long BASE = 0x40000000;
	static bool used[UNITS];
	static int live_len[UNITS]; // block length at its start unit, 0 if none
	memset(used, 0, sizeof(used));
	memset(live_len, 0, sizeof(live_len));
	gen_pool *pool = pool_with(0, BASE, UNITS);
	KASSERT_NE(pool, nullptr);
	test_prng rng(42);
	size_t avail = UNITS;
	for (int step = 0; step < 1500 * TEST_SCALE; step++) {
		if (rng.below(5) < 3) {
			int n = 1 + rng.below(150);
			int want = model_first_fit(used, UNITS, n);
			unsigned long got = gen_pool_alloc(pool, n);
			KASSERT_EQ(got, want < 0 ? 0ul : BASE + want);
			if (want >= 0) {
				for (int k = 0; k < n; k++)
					used[want + k] = true;
				live_len[want] = n;
				avail -= n;
			}
		} else {
			int s = rng.below(UNITS);
			while (s < UNITS && !live_len[s])
				s++;
			if (s == UNITS)
				continue;
			gen_pool_free(pool, BASE + s, live_len[s]);
			for (int k = 0; k < live_len[s]; k++)
				used[s + k] = false;
			avail += live_len[s];
			live_len[s] = 0;
		}
		KASSERT_EQ(gen_pool_avail(pool), avail);
	}
	for (int s = 0; s < UNITS; s++)
		if (live_len[s])
			gen_pool_free(pool, BASE + s, live_len[s]);
	KEXPECT_EQ(gen_pool_avail(pool), static_cast<size_t>(UNITS));
	gen_pool_destroy(pool);
}

KTEST(genalloc, exhaustion_and_reuse_across_chunks)
{
	// Chunks go to the front of the list: the one added last is tried first.
	gen_pool *pool = gen_pool_create(4, -1);
	KASSERT_NE(pool, nullptr);
	KASSERT_EQ(gen_pool_add(pool, 0x2000, 256, -1), 0);
	KASSERT_EQ(gen_pool_add(pool, 0x1000, 64, -1), 0);
	int chunks = 0;
	gen_pool_for_each_chunk(pool, count_chunk, &chunks);
	KEXPECT_EQ(chunks, 2);
	KEXPECT_EQ(gen_pool_size(pool), 320ul);

	// Units 1 and 3 of the small chunk in use: two free units, but no run of
	// two, so a two-unit request goes to the other chunk.
	genpool_data_fixed fixed = {16};
	KEXPECT_EQ(gen_pool_alloc_algo(pool, 16, gen_pool_fixed_alloc, &fixed), 0x1010ul);
	fixed.offset = 48;
	KEXPECT_EQ(gen_pool_alloc_algo(pool, 16, gen_pool_fixed_alloc, &fixed), 0x1030ul);
	KEXPECT_EQ(gen_pool_alloc_algo(pool, 16, gen_pool_fixed_alloc, &fixed), 0x2030ul);
	KEXPECT_EQ(gen_pool_alloc(pool, 32), 0x2000ul);
	KEXPECT_EQ(gen_pool_alloc(pool, 16), 0x1000ul);

	// Fill everything, then one more fails; a freed block comes back.
	unsigned long blocks[32];
	int n = 0;
	while (unsigned long a = gen_pool_alloc(pool, 16))
		blocks[n++] = a;
	KEXPECT_EQ(n, 320 / 16 - 6);
	KEXPECT_EQ(gen_pool_avail(pool), 0ul);
	KEXPECT_EQ(gen_pool_alloc(pool, 1), 0ul);
	gen_pool_free(pool, blocks[3], 16);
	KEXPECT_EQ(gen_pool_alloc(pool, 16), blocks[3]);
	KEXPECT_EQ(gen_pool_alloc(pool, 16), 0ul);

	for (int i = 0; i < n; i++)
		gen_pool_free(pool, blocks[i], 16);
	gen_pool_free(pool, 0x1010, 16);
	gen_pool_free(pool, 0x1030, 16);
	gen_pool_free(pool, 0x2030, 16);
	gen_pool_free(pool, 0x2000, 32);
	gen_pool_free(pool, 0x1000, 16);
	KEXPECT_EQ(gen_pool_avail(pool), 320ul);
	gen_pool_destroy(pool);
}

KTEST(genalloc, search_functions)
{
	// Ten 8-byte units; holes of 3 (units 1-3) and 2 (units 6-7).
	gen_pool *pool = pool_with(3, 0x8000, 80);
	KASSERT_NE(pool, nullptr);
	for (int i = 0; i < 10; i++)
		KASSERT_EQ(gen_pool_alloc(pool, 8), 0x8000ul + 8 * i);
	static const int holes[] = {1, 2, 3, 6, 7};
	for (int u : holes)
		gen_pool_free(pool, 0x8000 + 8 * u, 8);

	struct {
		const char *what;
		genpool_algo_t algo;
		size_t size;
		unsigned long want;
	} cases[] = {
		{"best fit picks the smaller hole", gen_pool_best_fit, 16, 0x8030},
		{"first fit picks the first hole", gen_pool_first_fit, 16, 0x8008},
		{"best fit with no hole large enough", gen_pool_best_fit, 32, 0},
		{"best fit takes the only fitting hole", gen_pool_best_fit, 24, 0x8008},
	};
	for (auto &c : cases) {
		KTEST_INFO("%s\n", c.what);
		unsigned long got = gen_pool_alloc_algo(pool, c.size, c.algo, nullptr);
		KEXPECT_EQ(got, c.want);
		if (got)
			gen_pool_free(pool, got, c.size);
	}
	// Set as the pool's own search; NULL restores first fit.
	gen_pool_set_algo(pool, gen_pool_best_fit, nullptr);
	KEXPECT_EQ(gen_pool_alloc(pool, 8), 0x8030ul);
	gen_pool_set_algo(pool, nullptr, nullptr);
	KEXPECT_EQ(gen_pool_alloc(pool, 8), 0x8008ul);
	gen_pool_free(pool, 0x8030, 8);
	gen_pool_free(pool, 0x8008, 8);

	static const int rest[] = {0, 4, 5, 8, 9};
	for (int u : rest)
		gen_pool_free(pool, 0x8000 + 8 * u, 8);
	gen_pool_destroy(pool);

	// Alignment is of the address, not of the unit index: this chunk
	// starts 8 bytes past a 64-byte boundary.
	pool = pool_with(3, 0x10008, 256);
	KASSERT_NE(pool, nullptr);
	genpool_data_align align = {64};
	KEXPECT_EQ(gen_pool_alloc_algo(pool, 8, gen_pool_first_fit_align, &align), 0x10040ul);
	KEXPECT_EQ(gen_pool_alloc_algo(pool, 8, gen_pool_first_fit_align, &align), 0x10080ul);
	KEXPECT_EQ(gen_pool_alloc(pool, 8), 0x10008ul);
	// Three units are aligned to four units from the chunk start.
	KEXPECT_EQ(gen_pool_alloc_algo(pool, 24, gen_pool_first_fit_order_align, nullptr),
		   0x10008ul + 4 * 8);
	gen_pool_free(pool, 0x10040, 8);
	gen_pool_free(pool, 0x10080, 8);
	gen_pool_free(pool, 0x10008, 8);
	gen_pool_free(pool, 0x10028, 24);

	// A fixed offset that is free, one that is taken, one past the end.
	genpool_data_fixed fixed = {0x20};
	KEXPECT_EQ(gen_pool_alloc_algo(pool, 16, gen_pool_fixed_alloc, &fixed), 0x10028ul);
	KEXPECT_EQ(gen_pool_alloc_algo(pool, 8, gen_pool_fixed_alloc, &fixed), 0ul);
	fixed.offset = 256;
	KEXPECT_EQ(gen_pool_alloc_algo(pool, 8, gen_pool_fixed_alloc, &fixed), 0ul);
	fixed.offset = 4; // not a whole unit: warns and fails
	static log_capture cap;
	cap.start();
	KEXPECT_EQ(gen_pool_alloc_algo(pool, 8, gen_pool_fixed_alloc, &fixed), 0ul);
	cap.stop();
	KEXPECT_TRUE(cap.warned_in("genalloc.cpp"));
	gen_pool_free(pool, 0x10028, 16);
	KEXPECT_EQ(gen_pool_avail(pool), 256ul);
	gen_pool_destroy(pool);
}

KTEST(genalloc, addresses_and_queries)
{
	gen_pool *pool = gen_pool_create(4, -1);
	KASSERT_NE(pool, nullptr);
	KASSERT_EQ(gen_pool_add_virt(pool, 0x5000, 0x9000000, 0x100, -1), 0);
	KASSERT_EQ(gen_pool_add(pool, 0x5100, 0x100, -1), 0); // adjacent, no physical address

	KEXPECT_EQ(gen_pool_virt_to_phys(pool, 0x5000), static_cast<phys_addr_t>(0x9000000));
	KEXPECT_EQ(gen_pool_virt_to_phys(pool, 0x50ff), static_cast<phys_addr_t>(0x90000ff));
	KEXPECT_EQ(gen_pool_virt_to_phys(pool, 0x5100), NO_PHYS);
	KEXPECT_EQ(gen_pool_virt_to_phys(pool, 0x4fff), NO_PHYS);
	KEXPECT_EQ(gen_pool_virt_to_phys(pool, 0x5200), NO_PHYS);

	struct {
		unsigned long start;
		size_t size;
		bool in;
	} ranges[] = {
		{0x5000, 0x100, true},	   {0x50f0, 0x10, true},  {0x50f0, 0x20, false}, // spans two chunks
		{0x5100, 0x100, true},	   {0x5100, 0x101, false}, {0x4fff, 2, false},
		{0x5010, ~0ul - 0x10, false}, // wraps around
	};
	for (auto &r : ranges) {
		KTEST_INFO("range %lx+%zx\n", r.start, r.size);
		KEXPECT_EQ(addr_in_gen_pool(pool, r.start, r.size), r.in);
	}

	KEXPECT_EQ(gen_pool_dma_alloc(nullptr, 16, nullptr), nullptr);
	dma_addr_t dma = 0;
	void *v = gen_pool_dma_alloc(pool, 16, &dma);
	// The chunk added last is searched first: it has no physical address.
	KEXPECT_EQ(v, reinterpret_cast<void *>(0x5100ul));
	KEXPECT_EQ(dma, static_cast<dma_addr_t>(NO_PHYS));
	gen_pool_free(pool, 0x5100, 16);
	genpool_data_fixed fixed = {0x40};
	gen_pool_set_algo(pool, gen_pool_fixed_alloc, &fixed);
	KEXPECT_EQ(gen_pool_alloc(pool, 0x100), 0ul); // not in either chunk at that offset
	v = gen_pool_dma_alloc(pool, 16, &dma);
	KEXPECT_EQ(v, reinterpret_cast<void *>(0x5140ul));
	gen_pool_free(pool, 0x5140, 16);
	gen_pool_destroy(pool);
}
