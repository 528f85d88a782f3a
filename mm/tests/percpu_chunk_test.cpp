// The per-CPU allocator's chunk maps as pure code: aligned fits, bound
// marks that keep neighbours apart, hints after allocation and free, fits
// across page boundaries that an atomic request may only take where pages
// are populated, and the slot of a chunk by its free space. Host only: the
// cases build chunks of their own beside the allocator's state.
#include <korva/ktest.h>

#ifdef KORVA_HOST
// Spelled apart so that the image has no empty suite of these names.
#define HOST_KTEST(suite, name) KTEST(suite, name)
#include <korva/bitmap.h>
#include <korva/list.h>
#include <korva/percpu_alloc.h>
#include <korva/slab.h>

namespace {
struct test_chunk {
	pcpu_chunk *c;
	explicit test_chunk(int pages, unsigned long populated)
	{
		pcpu_reset_for_test();
		c = static_cast<pcpu_chunk *>(kzalloc(sizeof(pcpu_chunk) + sizeof(unsigned long), GFP_KERNEL));
		int bits = pages * PCPU_BITMAP_BLOCK_BITS;
		c->alloc_map = static_cast<unsigned long *>(kzalloc(bits / 8, GFP_KERNEL));
		c->bound_map = static_cast<unsigned long *>(kzalloc(bits / 8 + 8, GFP_KERNEL));
		c->md_blocks = static_cast<pcpu_block_md *>(kzalloc(pages * sizeof(pcpu_block_md), GFP_KERNEL));
		INIT_LIST_HEAD(&c->list);
		c->nr_pages = pages;
		for (int i = 0; i < pages; i++)
			c->md_blocks[i] = {PCPU_BITMAP_BLOCK_BITS, 0, PCPU_BITMAP_BLOCK_BITS, PCPU_BITMAP_BLOCK_BITS, 0};
		c->contig_bits = bits;
		c->free_bytes = pages * 4096;
		c->populated[0] = populated;
		c->nr_populated = __builtin_popcountl(populated);
	}
	~test_chunk()
	{
		list_del(&c->list);
		kfree(c->md_blocks);
		kfree(c->bound_map);
		kfree(c->alloc_map);
		kfree(c);
	}
	// Bytes in granules; the byte offset or -1.
	int alloc(int bytes, int align, bool pop_only = false)
	{
		int start = pcpu_find_block_fit(c, bytes / 4, static_cast<size_t>(align / 4), pop_only);
		return start < 0 ? -1 : pcpu_alloc_area(c, bytes / 4, static_cast<size_t>(align / 4), start);
	}
};
} // namespace

HOST_KTEST(pcpu_chunk, aligned_fits_and_bounds)
{
	test_chunk t(4, 0xf);
	KEXPECT_EQ(t.alloc(12, 4), 0);
	KEXPECT_EQ(t.alloc(64, 64), 64); // the 52-byte hole below stays
	KEXPECT_EQ(t.alloc(8, 4), 12);	 // first fit fills it
	KEXPECT_EQ(t.c->first_bit, 5);
	KEXPECT_EQ(t.c->free_bytes, 4 * 4096 - 84);
	// Bound marks: each area ends where the next begins.
	KEXPECT_TRUE(test_bit(0, t.c->bound_map));
	KEXPECT_TRUE(test_bit(3, t.c->bound_map));
	KEXPECT_TRUE(test_bit(5, t.c->bound_map));
	KEXPECT_TRUE(test_bit(16, t.c->bound_map));
	KEXPECT_TRUE(test_bit(32, t.c->bound_map));
	// Freeing the middle area frees exactly its granules.
	pcpu_free_area(t.c, 12);
	KEXPECT_EQ(t.c->first_bit, 3);
	KEXPECT_TRUE(test_bit(2, t.c->alloc_map));
	KEXPECT_FALSE(test_bit(3, t.c->alloc_map));
	KEXPECT_TRUE(test_bit(16, t.c->alloc_map));
	// 52 bytes fit the hole again; 56 do not, and go after the 64.
	KEXPECT_EQ(t.alloc(56, 4), 128);
	KEXPECT_EQ(t.alloc(52, 4), 12);
}

HOST_KTEST(pcpu_chunk, hints_follow_allocation_and_free)
{
	test_chunk t(2, 0x3);
	KEXPECT_EQ(t.alloc(4096, 4096), 0);
	KEXPECT_EQ(t.c->md_blocks[0].contig_hint, 0);
	KEXPECT_EQ(t.c->md_blocks[1].contig_hint, 1024);
	KEXPECT_EQ(t.c->contig_bits, 1024);
	KEXPECT_EQ(t.c->contig_bits_start, 1024);
	KEXPECT_EQ(t.c->nr_empty_pop_pages, 1);
	KEXPECT_EQ(t.alloc(100, 4), 4096);
	KEXPECT_EQ(t.c->md_blocks[1].left_free, 0);
	KEXPECT_EQ(t.c->md_blocks[1].right_free, 1024 - 25);
	KEXPECT_EQ(t.c->nr_empty_pop_pages, 0);
	// A full chunk is rejected by its hint before any scan.
	KEXPECT_EQ(pcpu_find_block_fit(t.c, 1000, 1, false), -1);
	pcpu_free_area(t.c, 0);
	KEXPECT_EQ(t.c->contig_bits, 1024);
	KEXPECT_EQ(t.c->contig_bits_start, 0); // the better aligned of two equal runs
	KEXPECT_EQ(t.c->nr_empty_pop_pages, 1);
	pcpu_free_area(t.c, 4096);
	KEXPECT_EQ(t.c->contig_bits, 2048);
	KEXPECT_EQ(t.c->free_bytes, 8192);
	KEXPECT_EQ(t.c->nr_empty_pop_pages, 2);
}

HOST_KTEST(pcpu_chunk, straddling_fit_needs_both_pages_populated)
{
	// Page 0 populated, page 1 not; only a straddling run is free.
	test_chunk t(2, 0x1);
	KEXPECT_EQ(t.alloc(4000, 4), 0);
	int off_atomic = t.alloc(200, 4, true);
	KEXPECT_EQ(off_atomic, -1);
	int off = t.alloc(200, 4, false);
	KEXPECT_EQ(off, 4000);
	// Above the straddle, a run wholly inside the unpopulated page is
	// refused too, but one in a populated page is found.
	t.c->populated[0] = 0x3;
	KEXPECT_EQ(t.alloc(64, 4, true), 4200);
}

HOST_KTEST(pcpu_chunk, slots_by_free_space)
{
	test_chunk t(1, 0x1);
	struct {
		int free_bytes, slot;
	} cases[] = {{0, 0}, {3, 0}, {4, 1}, {15, 1}, {16, 2}, {31, 2}, {4096, 10}, {8191, 10}};
	for (auto &k : cases) {
		t.c->free_bytes = k.free_bytes;
		KEXPECT_EQ(pcpu_chunk_slot(t.c), k.slot);
	}
	t.c->free_bytes = 100;
	t.c->contig_bits = 0;
	KEXPECT_EQ(pcpu_chunk_slot(t.c), 0);
	t.c->free_bytes = 4096;
	t.c->contig_bits = 1024;
}

HOST_KTEST(pcpu_chunk, illegal_requests_are_refused)
{
	pcpu_reset_for_test();
	struct {
		size_t size, align;
	} bad[] = {{0, 4}, {32769, 4}, {8, 8192}, {8, 12}};
	for (auto &b : bad)
		KEXPECT_EQ(__alloc_percpu_gfp(b.size, b.align, GFP_KERNEL | __GFP_NOWARN), nullptr);
	void *p = __alloc_percpu(5, 1); // 8 bytes, aligned to 4
	KASSERT_NE(p, nullptr);
	void *q = __alloc_percpu(4, 2);
	KEXPECT_EQ(static_cast<char *>(q) - static_cast<char *>(p), 8);
	free_percpu(q);
	free_percpu(p);
}
#endif
