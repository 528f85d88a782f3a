// Flexible arrays: element placement across parts (the reciprocal division
// at part boundaries), arrays that fit in the header page, the range and
// missing-part errors, preallocation and shrinking.
#include <korva/errno.h>
#include <korva/flex_array.h>
#include <korva/ktest.h>
#include <korva/string.h>

namespace {

bool all_bytes(const void *p, u8 v, size_t n)
{
	const u8 *b = static_cast<const u8 *>(p);
	for (size_t i = 0; i < n; i++)
		if (b[i] != v)
			return false;
	return true;
}

} // namespace

KTEST(flex_array, small_array_lives_in_header)
{
	flex_array *fa = flex_array_alloc(40, 100, GFP_KERNEL);
	KASSERT_NE(fa, nullptr);
	for (unsigned int i = 0; i < 100; i++) {
		void *e = flex_array_get(fa, i);
		KASSERT_NE(e, nullptr);
		KASSERT_TRUE(all_bytes(e, FLEX_ARRAY_FREE, 40));
		KEXPECT_EQ(static_cast<char *>(e), reinterpret_cast<char *>(fa->parts) + i * 40);
	}
	char buf[40];
	memset(buf, 0xa5, sizeof(buf));
	KEXPECT_EQ(flex_array_put(fa, 99, buf, GFP_KERNEL), 0);
	KEXPECT_MEMEQ(flex_array_get(fa, 99), buf, 40);
	KEXPECT_EQ(flex_array_put(fa, 100, buf, GFP_KERNEL), -ENOSPC);
	KEXPECT_EQ(flex_array_get(fa, 100), nullptr);
	KEXPECT_EQ(flex_array_clear(fa, 99), 0);
	KEXPECT_TRUE(all_bytes(flex_array_get(fa, 99), FLEX_ARRAY_FREE, 40));
	KEXPECT_EQ(flex_array_prealloc(fa, 0, 100, GFP_KERNEL), 0);
	KEXPECT_EQ(flex_array_shrink(fa), 0);
	flex_array_free(fa);

	// Asked zeroed, the header area reads as zeroes instead.
	fa = flex_array_alloc(8, 509, GFP_KERNEL | __GFP_ZERO);
	KASSERT_NE(fa, nullptr);
	KEXPECT_TRUE(all_bytes(flex_array_get(fa, 508), 0, 8));
	flex_array_free(fa);
}

KTEST(flex_array, parts_allocated_on_demand)
{
	flex_array *fa = flex_array_alloc(8, 1000, GFP_KERNEL);
	KASSERT_NE(fa, nullptr);
	KEXPECT_EQ(fa->elems_per_part, 512);
	KEXPECT_EQ(flex_array_get(fa, 600), nullptr);
	KEXPECT_EQ(flex_array_clear(fa, 600), -EINVAL);
	u64 v = 0x1122334455667788ull;
	KASSERT_EQ(flex_array_put(fa, 600, &v, GFP_KERNEL), 0);
	KASSERT_NE(fa->parts[1], nullptr);
	KEXPECT_EQ(fa->parts[0], nullptr);
	KEXPECT_EQ(*static_cast<u64 *>(flex_array_get(fa, 600)), v);
	KEXPECT_TRUE(all_bytes(flex_array_get(fa, 512), FLEX_ARRAY_FREE, 8));
	KEXPECT_EQ(flex_array_get(fa, 511), nullptr);

	// Clearing the only used element leaves a free part for shrink.
	KEXPECT_EQ(flex_array_clear(fa, 600), 0);
	KEXPECT_EQ(flex_array_shrink(fa), 1);
	KEXPECT_EQ(flex_array_get(fa, 600), nullptr);
	KEXPECT_EQ(flex_array_shrink(fa), 0);

	// A part that came zeroed holds data as far as shrink can tell.
	KASSERT_EQ(flex_array_put(fa, 0, &v, GFP_KERNEL | __GFP_ZERO), 0);
	KEXPECT_TRUE(all_bytes(flex_array_get(fa, 1), 0, 8));
	KEXPECT_EQ(flex_array_clear(fa, 0), 0);
	KEXPECT_EQ(flex_array_shrink(fa), 0);
	flex_array_free(fa);
}

KTEST(flex_array, placement_at_part_boundaries)
{
	// Sizes that leave a tail in every part and sizes that divide 4096.
	static const int sizes[] = {1, 3, 7, 24, 40, 100, 1000, 2048, 2049, 4095, 4096};
	for (int size : sizes) {
		KTEST_INFO("element size %d\n", size);
		unsigned int per_part = 4096 / size;
		unsigned int total = per_part * FLEX_ARRAY_NR_BASE_PTRS;
		flex_array *fa = flex_array_alloc(size, total, GFP_KERNEL);
		KASSERT_NE(fa, nullptr);
		KEXPECT_EQ(flex_array_alloc(size, total + 1, GFP_KERNEL), nullptr);
		const unsigned int probes[] = {0,	     per_part - 1, per_part, 2 * per_part - 1,
					       2 * per_part, total / 2,	  total - per_part, total - 1};
		char src[4096];
		for (unsigned int n : probes) {
			memset(src, static_cast<int>(n % 251), size);
			KASSERT_EQ(flex_array_put(fa, n, src, GFP_KERNEL), 0);
			unsigned int part = n / per_part;
			char *want = fa->parts[part]->elements + (n % per_part) * size;
			KEXPECT_EQ(static_cast<char *>(flex_array_get(fa, n)), want);
		}
		for (unsigned int n : probes) {
			memset(src, static_cast<int>(n % 251), size);
			KEXPECT_MEMEQ(flex_array_get(fa, n), src, size);
		}
		flex_array_free(fa);
	}
}

KTEST(flex_array, limits_and_degenerate_sizes)
{
	KEXPECT_EQ(flex_array_alloc(8, 509 * 512 + 1, GFP_KERNEL), nullptr);
	KEXPECT_EQ(flex_array_alloc(4097, 1, GFP_KERNEL), nullptr);
	KEXPECT_EQ(flex_array_alloc(-1, 0, GFP_KERNEL), nullptr);

	flex_array *big = flex_array_alloc(4097, 0, GFP_KERNEL);
	KASSERT_NE(big, nullptr);
	KEXPECT_EQ(big->elems_per_part, 0);
	KEXPECT_EQ(flex_array_get(big, 0), nullptr);
	flex_array_free(big);

	flex_array *empty = flex_array_alloc(0, 0, GFP_KERNEL);
	KASSERT_NE(empty, nullptr);
	// Zero-sized elements allow no elements: every index is out of range.
	int x = 1;
	KEXPECT_EQ(flex_array_put(empty, 5, &x, GFP_KERNEL), -ENOSPC);
	KEXPECT_EQ(flex_array_get(empty, 0), nullptr);
	KEXPECT_EQ(flex_array_clear(empty, 5), -ENOSPC);
	KEXPECT_EQ(flex_array_shrink(empty), 0);
	flex_array_free(empty);
}

KTEST(flex_array, prealloc_ranges)
{
	flex_array *fa = flex_array_alloc(8, 2000, GFP_KERNEL);
	KASSERT_NE(fa, nullptr);
	struct {
		unsigned int start, nr;
		int ret;
	} cases[] = {
		{0, 0, 0},		{2000, 0, -ENOSPC}, {5, 0, 0},
		{1990, 11, -ENOSPC},	{1, 0xffffffffu, -ENOSPC}, // must not wrap into range
		{1024, 1, 0},
	};
	for (auto &c : cases) {
		KTEST_INFO("start %u nr %u\n", c.start, c.nr);
		KEXPECT_EQ(flex_array_prealloc(fa, c.start, c.nr, GFP_KERNEL), c.ret);
	}
	// Only part 2 so far; then everything, and the reader finds poison.
	KEXPECT_EQ(fa->parts[0], nullptr);
	KEXPECT_EQ(fa->parts[1], nullptr);
	KEXPECT_NE(fa->parts[2], nullptr);
	KEXPECT_EQ(flex_array_prealloc(fa, 0, 2000, GFP_KERNEL), 0);
	for (int p = 0; p < 4; p++)
		KEXPECT_NE(fa->parts[p], nullptr);
	KEXPECT_EQ(fa->parts[4], nullptr);
	KEXPECT_TRUE(all_bytes(flex_array_get(fa, 1999), FLEX_ARRAY_FREE, 8));
	KEXPECT_EQ(flex_array_shrink(fa), 4);

	// An array of pointers.
	void *ptr = fa;
	KASSERT_EQ(flex_array_put(fa, 7, &ptr, GFP_KERNEL), 0);
	KEXPECT_EQ(flex_array_get_ptr(fa, 7), static_cast<void *>(fa));
	KEXPECT_EQ(flex_array_get_ptr(fa, 1500), nullptr);
	flex_array_free(fa);
}
