// Bitmaps, their text forms, processor and node masks, population counts.
#include <korva/bitmap.h>
#include <korva/cpumask.h>
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/ktest.h>
#include <korva/nodemask.h>
#include <korva/prandom.h>
#include <korva/sprintf.h>
#include <korva/string.h>

#include "test_user.h"

namespace {
rnd_state rng = {2024, 4048, 8096, 16192};

void random_map(unsigned long *map, unsigned nbits)
{
	for (unsigned i = 0; i < BITS_TO_LONGS(nbits); i++)
		map[i] = (static_cast<u64>(prandom_u32_state(&rng)) << 32) | prandom_u32_state(&rng);
}

unsigned long naive_popcount(u64 v)
{
	unsigned long n = 0;
	for (; v; v >>= 1)
		n += v & 1;
	return n;
}

int naive_weight(const unsigned long *map, unsigned nbits)
{
	int w = 0;
	for (unsigned i = 0; i < nbits; i++)
		w += test_bit(i, map);
	return w;
}
} // namespace

KTEST(bitmap, and_ignores_tail_bits)
{
	unsigned long a[2] = {0, ~0UL << 6}, b[2] = {0, ~0UL << 6}, dst[2] = {~0UL, ~0UL};
	// Only bits 70..127 are set: all beyond nbits = 70.
	KEXPECT_EQ(__bitmap_and(dst, a, b, 70), 0);
	KEXPECT_EQ(dst[0], 0ul);
	KEXPECT_EQ(dst[1], 0ul);
	KEXPECT_EQ(__bitmap_andnot(dst, a, dst, 70), 0);
	KEXPECT_TRUE(__bitmap_equal(a, dst, 70));
	KEXPECT_FALSE(__bitmap_equal(a, dst, 71));
	KEXPECT_FALSE(__bitmap_intersects(a, b, 70));
	KEXPECT_EQ(__bitmap_weight(a, 70), 0);
	KEXPECT_TRUE(__bitmap_subset(a, dst, 70));
}

KTEST(bitmap, set_clear_weight_match_bitwise)
{
	unsigned long map[4], ref[4];
	for (int iter = 0; iter < 200; iter++) {
		unsigned nbits = 1 + prandom_u32_state(&rng) % 256;
		unsigned start = prandom_u32_state(&rng) % nbits;
		unsigned len = prandom_u32_state(&rng) % (nbits - start + 1);
		random_map(map, 256);
		bitmap_copy(ref, map, 256);
		bool set = iter & 1;
		if (set)
			bitmap_set(map, start, len);
		else
			bitmap_clear(map, start, len);
		for (unsigned i = start; i < start + len; i++)
			set ? __set_bit(i, ref) : __clear_bit(i, ref);
		KEXPECT_TRUE(bitmap_equal(map, ref, 256));
		KEXPECT_EQ(bitmap_weight(map, nbits), naive_weight(map, nbits));
	}
}

KTEST(bitmap, shifts_match_bitwise)
{
	unsigned long src[4], dst[4];
	for (int iter = 0; iter < 200; iter++) {
		unsigned nbits = 1 + prandom_u32_state(&rng) % 256;
		unsigned shift = prandom_u32_state(&rng) % (nbits + 70);
		random_map(src, 256);
		bitmap_shift_right(dst, src, shift, nbits);
		for (unsigned i = 0; i < nbits; i++) {
			bool want = i + shift < nbits && test_bit(i + shift, src);
			if (test_bit(i, dst) != want) {
				KEXPECT_EQ(i, ~0u);
				break;
			}
		}
		bitmap_shift_left(dst, src, shift, nbits);
		for (unsigned i = 0; i < nbits; i++) {
			bool want = i >= shift && test_bit(i - shift, src);
			if (test_bit(i, dst) != want) {
				KEXPECT_EQ(i, ~0u);
				break;
			}
		}
	}
}

KTEST(bitmap, arr32_round_trip)
{
	const u32 in[3] = {0x89abcdef, 0x01234567, 0xffffffff};
	unsigned long map[2] = {~0UL, ~0UL};
	bitmap_from_arr32(map, in, 70);
	KEXPECT_EQ(map[0], 0x0123456789abcdefUL);
	KEXPECT_EQ(map[1], 0x3fUL);
	u32 out[3] = {};
	map[1] = ~0UL;
	bitmap_to_arr32(out, map, 70);
	KEXPECT_EQ(out[0], 0x89abcdefu);
	KEXPECT_EQ(out[1], 0x01234567u);
	KEXPECT_EQ(out[2], 0x3fu);
}

KTEST(bitmap, searches)
{
	unsigned long map[2] = {0, 0};
	KEXPECT_EQ(find_first_bit(map, 100), 100ul);
	KEXPECT_EQ(find_last_bit(map, 100), 100ul);
	// Only a tail bit set: not found.
	__set_bit(110, map);
	KEXPECT_EQ(find_next_bit(map, 100, 0), 100ul);
	KEXPECT_EQ(find_last_bit(map, 100), 100ul);
	__set_bit(64, map);
	__set_bit(3, map);
	KEXPECT_EQ(find_first_bit(map, 100), 3ul);
	KEXPECT_EQ(find_next_bit(map, 100, 4), 64ul);
	KEXPECT_EQ(find_next_bit(map, 100, 100), 100ul);
	KEXPECT_EQ(find_next_bit(map, 100, 1000), 100ul);
	KEXPECT_EQ(find_last_bit(map, 100), 64ul);
	KEXPECT_EQ(find_first_zero_bit(map, 100), 0ul);
	KEXPECT_EQ(find_next_zero_bit(map, 100, 3), 4ul);
	unsigned long other[2] = {0, 1UL << 0};
	KEXPECT_EQ(find_next_and_bit(map, other, 100, 0), 64ul);
	KEXPECT_EQ(find_next_and_bit(map, nullptr, 100, 0), 3ul);
	unsigned long full[2] = {~0UL, ~0UL};
	KEXPECT_EQ(find_first_zero_bit(full, 100), 100ul);
}

KTEST(bitmap, regions)
{
	unsigned long map[4] = {};
	KEXPECT_EQ(bitmap_find_free_region(map, 256, 2), 0);
	KEXPECT_EQ(bitmap_find_free_region(map, 256, 2), 4);
	KEXPECT_EQ(bitmap_allocate_region(map, 4, 2), -EBUSY);
	KEXPECT_EQ(bitmap_allocate_region(map, 128, 7), 0);
	KEXPECT_EQ(map[2], ~0UL);
	KEXPECT_EQ(map[3], ~0UL);
	KEXPECT_EQ(bitmap_find_free_region(map, 256, 7), -ENOMEM);
	KEXPECT_EQ(bitmap_find_free_region(map, 128, 6), 64);
	bitmap_release_region(map, 0, 2);
	KEXPECT_EQ(map[0], 0xf0UL);
	// A region must end within bits.
	unsigned long small[1] = {};
	KEXPECT_EQ(bitmap_find_free_region(small, 6, 2), 0);
	KEXPECT_EQ(bitmap_find_free_region(small, 6, 2), -ENOMEM);
}

KTEST(bitmap, next_zero_area)
{
	unsigned long map[1] = {0x3};
	KEXPECT_EQ(bitmap_find_next_zero_area_off(map, 16, 0, 4, 3, 0), 4ul);
	map[0] = 0x3 | (1UL << 6);
	KEXPECT_EQ(bitmap_find_next_zero_area_off(map, 16, 0, 4, 3, 0), 8ul);
	KEXPECT_EQ(bitmap_find_next_zero_area_off(map, 16, 0, 4, 0, 0), 2ul);
	// Index + offset aligned: 3 + 1 is a multiple of 4.
	KEXPECT_EQ(bitmap_find_next_zero_area_off(map, 16, 0, 3, 3, 1), 3ul);
	KEXPECT_EQ(bitmap_find_next_zero_area_off(map, 16, 0, 9, 0, 0), 7ul);
	KEXPECT_GT(bitmap_find_next_zero_area_off(map, 16, 0, 10, 0, 0), 16ul);
}

KTEST(bitmap, ordinals_and_remapping)
{
	unsigned long src[1] = {(1UL << 1) | (1UL << 5)};
	unsigned long old[1] = {(1UL << 4) | (1UL << 5) | (1UL << 6)};
	unsigned long new_map[1] = {0x3};
	unsigned long dst[1] = {~0UL};
	bitmap_remap(dst, src, old, new_map, 64);
	KEXPECT_EQ(dst[0], 1UL << 1);
	KEXPECT_EQ(bitmap_bitremap(6, old, new_map, 64), 0);
	KEXPECT_EQ(bitmap_bitremap(9, old, new_map, 64), 9);
	unsigned long empty[1] = {0};
	bitmap_remap(dst, src, old, empty, 64);
	KEXPECT_EQ(dst[0], src[0]);

	KEXPECT_EQ(bitmap_pos_to_ord(old, 5, 64), 1);
	KEXPECT_EQ(bitmap_pos_to_ord(old, 7, 64), -1);
	KEXPECT_EQ(bitmap_pos_to_ord(old, 64, 64), -1);
	KEXPECT_EQ(bitmap_ord_to_pos(old, 2, 64), 6u);
	KEXPECT_EQ(bitmap_ord_to_pos(old, 3, 64), 64u);

	// onto: bit n of orig picks the n-th set bit of relmap.
	unsigned long orig[1] = {0x5 | (1UL << 3)}, relmap[1] = {(1UL << 10) | (1UL << 20) | (1UL << 30)};
	bitmap_onto(dst, orig, relmap, 64);
	KEXPECT_EQ(dst[0], (1UL << 10) | (1UL << 30));
	bitmap_fold(dst, relmap, 8, 64);
	KEXPECT_EQ(dst[0], (1UL << 2) | (1UL << 4) | (1UL << 6));
}

namespace {
struct parse_case {
	const char *text;
	int nbits;
	int ret;
	unsigned long w0, w1;
};
} // namespace

KTEST(bitmap, parse_hex)
{
	static const parse_case cases[] = {
		{"1,00000003", 64, 0, 0x100000003UL, 0},
		{"ffffffff,ffffffff", 40, -EOVERFLOW, 0, 0},
		{"ffffffff,ffffffff", 64, 0, ~0UL, 0},
		{" ff ", 64, 0, 0xff, 0},
		{"f f", 64, -EINVAL, 0, 0},
		{"", 64, -EINVAL, 0, 0},
		{"1,,2", 64, -EINVAL, 0, 0},
		// A comma promises another chunk, also at the end of the buffer.
		{"1,", 64, -EINVAL, 0, 0},
		{",1", 64, -EINVAL, 0, 0},
		{"xyz", 64, -EINVAL, 0, 0},
		{"100000000", 64, -EOVERFLOW, 0, 0},
		{"000000001", 64, 0, 1, 0},
		{"0,0,1,0", 64, 0, 0x100000000UL, 0},
		{"1,0,0", 65, 0, 0, 1},
		{"3,0,0", 65, -EOVERFLOW, 0, 0},
		{"ff\n", 8, 0, 0xff, 0},
	};
	for (const parse_case &c : cases) {
		unsigned long map[2] = {~0UL, ~0UL};
		KTEST_INFO("\"%s\" into %d bits\n", c.text, c.nbits);
		KEXPECT_EQ(bitmap_parse(c.text, strlen(c.text), map, c.nbits), c.ret);
		if (c.ret == 0) {
			KEXPECT_EQ(map[0], c.w0);
			if (c.nbits > 64)
				KEXPECT_EQ(map[1] & 1, c.w1);
		}
		// The same text from user memory.
		kernel_as_user ku;
		unsigned long umap[2] = {~0UL, ~0UL};
		KEXPECT_EQ(bitmap_parse_user(as_user(c.text), strlen(c.text), umap, c.nbits), c.ret);
		if (c.ret == 0)
			KEXPECT_MEMEQ(umap, map, sizeof(map));
	}
	// The text may end at a NUL inside the buffer.
	unsigned long map[1];
	KEXPECT_EQ(bitmap_parse("ab\0cd", 5, map, 64), 0);
	KEXPECT_EQ(map[0], 0xabUL);
}

KTEST(bitmap, parse_list)
{
	static const parse_case cases[] = {
		{"0-1023:2/256", 1024, 0, 0, 0},
		{"0,3-5, 8", 64, 0, 0x139, 0},
		{"2-1", 64, -EINVAL, 0, 0},
		{"", 64, 0, 0, 0},
		{",", 64, 0, 0, 0},
		{"3-", 64, -EINVAL, 0, 0},
		{"-3", 64, -EINVAL, 0, 0},
		{"1-2-3", 64, -EINVAL, 0, 0},
		{"0-9:3/2", 64, -EINVAL, 0, 0},
		{"0-9:1/0", 64, -EINVAL, 0, 0},
		{"10", 10, -ERANGE, 0, 0},
		{"9", 10, 0, 0x200, 0},
		{"1 2", 64, -EINVAL, 0, 0},
		{"1;2", 64, -EINVAL, 0, 0},
		{"0-15:2/4", 64, 0, 0x3333, 0},
		{"4:1/2", 64, 0, 0x10, 0},
		{"1-4\n5", 64, 0, 0x1e, 0},
		// Numbers too large for 32 bits must not wrap to small ones.
		{"4294967296", 64, -ERANGE, 0, 0},
		{"0-4294967297", 64, -ERANGE, 0, 0},
		{"0-4294967295", 64, -ERANGE, 0, 0},
	};
	for (const parse_case &c : cases) {
		static unsigned long map[BITS_TO_LONGS(1024)];
		KTEST_INFO("\"%s\" into %d bits\n", c.text, c.nbits);
		KEXPECT_EQ(bitmap_parselist(c.text, map, c.nbits), c.ret);
		if (c.ret == 0 && c.nbits <= 64)
			KEXPECT_EQ(map[0], c.w0);
		// From user memory the whole length counts; a newline is a space.
		if (!strchr(c.text, '\n')) {
			kernel_as_user ku;
			static unsigned long umap[BITS_TO_LONGS(1024)];
			KEXPECT_EQ(bitmap_parselist_user(as_user(c.text), strlen(c.text), umap, c.nbits),
				   c.ret);
			if (c.ret == 0)
				KEXPECT_MEMEQ(umap, map, sizeof(map));
		}
		if (c.nbits == 1024) {
			KEXPECT_EQ(bitmap_weight(map, 1024), 8);
			static const unsigned want[] = {0, 1, 256, 257, 512, 513, 768, 769};
			for (unsigned b : want)
				KEXPECT_TRUE(test_bit(b, map));
		}
	}
}

KTEST(bitmap, parse_user_range)
{
	kernel_as_user ku;
	unsigned long map[1];
	const auto wraps = user_ptr<const char>::from_addr(~0UL - 2);
	KEXPECT_EQ(bitmap_parse_user(wraps, 8, map, 64), -EFAULT);
	KEXPECT_EQ(bitmap_parselist_user(wraps, 8, map, 64), -EFAULT);
}

KTEST(bitmap, text_producers)
{
	unsigned long map[2] = {0x100000003UL | (1UL << 10) | (1UL << 11) | (1UL << 12), 0x1};
	char buf[64];
	char *end = bitmap_string(buf, buf + sizeof(buf), map, 65);
	*end = '\0';
	KEXPECT_STREQ(buf, "1,00000001,00001c03");
	end = bitmap_string(buf, buf + sizeof(buf), map, 40);
	*end = '\0';
	KEXPECT_STREQ(buf, "01,00001c03");
	end = bitmap_list_string(buf, buf + sizeof(buf), map, 65);
	*end = '\0';
	KEXPECT_STREQ(buf, "0-1,10-12,32,64");
	end = bitmap_list_string(buf, buf + sizeof(buf), map, 0);
	KEXPECT_EQ(end, buf);
	// Truncation stores nothing past end but reports the full length.
	buf[3] = 'X';
	end = bitmap_list_string(buf, buf + 3, map, 65);
	KEXPECT_EQ(end - buf, 15);
	KEXPECT_EQ(buf[3], 'X');
}

KTEST(bitmap, print_to_pagebuf)
{
	static char page[8192] __aligned(4096);
	unsigned long map[1] = {0x1c03};
	char probe[16];
	scnprintf(probe, sizeof(probe), "%*pb", 8, map);
	KEXPECT_STREQ(probe, "03");
	KEXPECT_EQ(bitmap_print_to_pagebuf(true, page, map, 16), 10);
	KEXPECT_STREQ(page, "0-1,10-12\n");
	KEXPECT_EQ(bitmap_print_to_pagebuf(false, page, map, 16), 5);
	KEXPECT_STREQ(page, "1c03\n");
	KEXPECT_EQ(bitmap_print_to_pagebuf(true, page + 4095, map, 16), 0);
	KEXPECT_EQ(bitmap_print_to_pagebuf(true, page + 4090, map, 16), 5);
	KEXPECT_STREQ(page + 4090, "0-1,1");
}

KTEST(bitmap, cpumask_walks)
{
	static cpumask m;
	cpumask_clear(&m);
	cpumask_set_cpu(2, &m);
	cpumask_set_cpu(5, &m);
	KEXPECT_EQ(cpumask_next_wrap(4, &m, 5, false), 5u);
	KEXPECT_EQ(cpumask_next_wrap(5, &m, 5, true), 2u);
	KEXPECT_EQ(cpumask_next_wrap(2, &m, 5, true), NR_CPUS);
	KEXPECT_EQ(cpumask_next(-1, &m), 2u);
	KEXPECT_EQ(cpumask_next(5, &m), NR_CPUS);
	cpumask_clear(&m);
	KEXPECT_EQ(cpumask_next_wrap(-1, &m, 0, false), NR_CPUS);

	unsigned int saved_ids = nr_cpu_ids;
	nr_cpu_ids = 8;
	cpumask_set_cpu(3, &m);
	KEXPECT_GE(cpumask_any_but(&m, 3), nr_cpu_ids);
	cpumask_set_cpu(6, &m);
	KEXPECT_EQ(cpumask_any_but(&m, 3), 6u);
	// Bits beyond nr_cpu_ids are not processors.
	cpumask_clear_cpu(6, &m);
	cpumask_set_cpu(9, &m);
	KEXPECT_GE(cpumask_any_but(&m, 3), nr_cpu_ids);
	nr_cpu_ids = saved_ids;
}

KTEST(bitmap, cpumask_local_spread)
{
	static cpumask online, node1;
	cpumask saved_online;
	cpumask_copy(&saved_online, &__cpu_online_mask);
	unsigned int saved_ids = nr_cpu_ids;
	const cpumask *saved_node1 = node_to_cpumask_map[1];

	nr_cpu_ids = 4;
	cpumask_clear(&online);
	for (unsigned c = 0; c < 4; c++)
		cpumask_set_cpu(c, &online);
	cpumask_copy(&__cpu_online_mask, &online);
	cpumask_clear(&node1);
	cpumask_set_cpu(2, &node1);
	cpumask_set_cpu(3, &node1);
	node_to_cpumask_map[1] = &node1;

	// Node order is 2, 3, then 0, 1.
	static const unsigned want_node[] = {2, 3, 0, 1, 2, 3};
	for (unsigned i = 0; i < ARRAY_SIZE(want_node); i++)
		KEXPECT_EQ(cpumask_local_spread(i, 1), want_node[i]);
	KEXPECT_EQ(cpumask_local_spread(5, NUMA_NO_NODE), 1u);

	node_to_cpumask_map[1] = saved_node1;
	cpumask_copy(&__cpu_online_mask, &saved_online);
	nr_cpu_ids = saved_ids;
}

KTEST(bitmap, nodemasks)
{
	nodemask_t m;
	nodes_clear(m);
	KEXPECT_EQ(next_node_in(5, m), static_cast<int>(MAX_NUMNODES));
	KEXPECT_EQ(node_random(&m), NUMA_NO_NODE);
	node_set(3, m);
	node_set(1000, m);
	KEXPECT_EQ(next_node_in(3, m), 1000);
	KEXPECT_EQ(next_node_in(1000, m), 3);
	KEXPECT_EQ(next_node_in(-1, m), 3);
	bool seen3 = false, seen1000 = false;
	for (int i = 0; i < 200; i++) {
		int n = node_random(&m);
		KASSERT_TRUE(n == 3 || n == 1000);
		seen3 |= n == 3;
		seen1000 |= n == 1000;
	}
	KEXPECT_TRUE(seen3 && seen1000);
}

KTEST(bitmap, population_counts)
{
	for (int i = 0; i < 1000; i++) {
		u64 v = (static_cast<u64>(prandom_u32_state(&rng)) << 32) | prandom_u32_state(&rng);
		KEXPECT_EQ(__sw_hweight64(v), naive_popcount(v));
		KEXPECT_EQ(__sw_hweight32(static_cast<u32>(v)),
			   naive_popcount(static_cast<u32>(v)));
		KEXPECT_EQ(__sw_hweight16(v & 0xffff), naive_popcount(v & 0xffff));
		KEXPECT_EQ(__sw_hweight8(v & 0xff), naive_popcount(v & 0xff));
	}
	KEXPECT_EQ(__sw_hweight64(~0ULL), 64ul);

	static u8 bytes[300];
	for (u8 &b : bytes)
		b = static_cast<u8>(prandom_u32_state(&rng));
	for (size_t off = 0; off < 9; off++) {
		static const size_t lens[] = {0, 1, 7, 8, 9, 100, 290};
		for (size_t len : lens) {
			size_t want = 0;
			for (size_t i = 0; i < len; i++)
				want += naive_popcount(bytes[off + i]);
			KEXPECT_EQ(memweight(bytes + off, len), want);
		}
	}
}
