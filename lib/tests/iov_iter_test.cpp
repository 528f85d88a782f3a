// Iterator arithmetic over kernel ranges and page fragments.
#include <korva/bug.h>
#include <korva/checksum.h>
#include <korva/kernel.h>
#include <korva/ktest.h>
#include <korva/mm_types.h>
#include <korva/slab.h>
#include <korva/string.h>
#include <korva/uio.h>

namespace {
char a[16], b[16], c[16], out[64];
const char pattern[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";

// Segments of 0, 5, 0, 7, 3, 0 bytes.
kvec segs[6];
void setup_kvec(iov_iter *i, int dir, size_t count = 15)
{
	memset(a, '.', sizeof(a));
	memset(b, '.', sizeof(b));
	memset(c, '.', sizeof(c));
	segs[0] = {a, 0};
	segs[1] = {a, 5};
	segs[2] = {b, 0};
	segs[3] = {b, 7};
	segs[4] = {c, 3};
	segs[5] = {c, 0};
	iov_iter_kvec(i, dir | ITER_KVEC, segs, 6, count);
}

struct snapshot {
	const void *seg;
	size_t off, count;
	unsigned long nr;
	explicit snapshot(const iov_iter &i) : seg(i.kvec), off(i.iov_offset), count(i.count), nr(i.nr_segs) {}
	bool operator==(const snapshot &o) const
	{
		return seg == o.seg && off == o.off && count == o.count && nr == o.nr;
	}
};
} // namespace

KTEST(iov_iter, copy_skips_empty_segments_and_tracks_position)
{
	iov_iter i;
	setup_kvec(&i, READ);
	// Ends inside segment 3: the pointer stays on it.
	KEXPECT_EQ(copy_to_iter(pattern, 8, &i), 8ul);
	KEXPECT_MEMEQ(a, "01234", 5);
	KEXPECT_MEMEQ(b, "567.", 4);
	KEXPECT_TRUE(i.kvec == &segs[3]);
	KEXPECT_EQ(i.iov_offset, 3ul);
	KEXPECT_EQ(i.nr_segs, 3ul);
	KEXPECT_EQ(i.count, 7ul);
	// Ends exactly at the end of segment 3: next segment, offset 0.
	KEXPECT_EQ(copy_to_iter(pattern + 8, 4, &i), 4ul);
	KEXPECT_TRUE(i.kvec == &segs[4]);
	KEXPECT_EQ(i.iov_offset, 0ul);
	KEXPECT_EQ(i.nr_segs, 2ul);
	// More than count copies count.
	KEXPECT_EQ(copy_to_iter(pattern + 12, 40, &i), 3ul);
	KEXPECT_MEMEQ(c, "cde.", 4);
	KEXPECT_EQ(i.count, 0ul);
	// count 0: nothing changes.
	snapshot before(i);
	KEXPECT_EQ(copy_to_iter(pattern, 4, &i), 0ul);
	KEXPECT_EQ(iov_iter_zero(4, &i), 0ul);
	KEXPECT_EQ(iov_iter_npages(&i, 16), 0);
	KEXPECT_EQ(iov_iter_alignment(&i), 0ul);
	KEXPECT_TRUE(snapshot(i) == before);
}

KTEST(iov_iter, copy_from_and_all_or_nothing)
{
	iov_iter i;
	setup_kvec(&i, WRITE);
	memcpy(a, "ABCDE", 5);
	memcpy(b, "FGHIJKL", 7);
	memcpy(c, "MNO", 3);
	memset(out, 0, sizeof(out));
	KEXPECT_FALSE(copy_from_iter_full(out, 16, &i));
	KEXPECT_EQ(out[0], 0);
	KEXPECT_EQ(i.count, 15ul);
	KEXPECT_TRUE(copy_from_iter_full(out, 6, &i));
	KEXPECT_MEMEQ(out, "ABCDEF", 6);
	KEXPECT_EQ(i.count, 9ul);
	KEXPECT_EQ(_copy_from_iter_nocache(out, 4, &i), 4ul);
	KEXPECT_MEMEQ(out, "GHIJ", 4);
	KEXPECT_EQ(_copy_from_iter_flushcache(out, 100, &i), 5ul);
	KEXPECT_MEMEQ(out, "KLMNO", 5);
}

KTEST(iov_iter, advance_revert_and_single_segment)
{
	iov_iter i;
	setup_kvec(&i, READ);
	static const size_t steps[] = {1, 5, 6, 12, 15};
	for (size_t n : steps) {
		KTEST_INFO("advance and revert %zu\n", n);
		iov_iter_advance(&i, n);
		KEXPECT_EQ(i.count, 15 - n);
		iov_iter_revert(&i, n);
		// Reverting lands at the end of the segment before, not at the
		// start of an empty one: compare the reachable bytes.
		KEXPECT_EQ(i.count, 15ul);
		KEXPECT_EQ(copy_to_iter(pattern, 15, &i), 15ul);
		KEXPECT_MEMEQ(a, "01234", 5);
		KEXPECT_MEMEQ(b, "56789ab", 7);
		KEXPECT_MEMEQ(c, "cde", 3);
		setup_kvec(&i, READ);
	}
	iov_iter_advance(&i, 7);
	snapshot mid(i);
	iov_iter_revert(&i, MAX_RW_COUNT + 1); // warns, changes nothing
	KEXPECT_TRUE(snapshot(i) == mid);
	iov_iter_revert(&i, 0);
	KEXPECT_TRUE(snapshot(i) == mid);
	KEXPECT_EQ(iov_iter_single_seg_count(&i), 5ul);
	iov_iter_advance(&i, 100);
	KEXPECT_EQ(i.count, 0ul);
}

KTEST(iov_iter, queries)
{
	iov_iter i;
	static char buf[3 * 4096] __attribute__((aligned(4096)));
	kvec k[3] = {{buf + 4090, 10}, {buf + 8192, 4096}, {buf + 64, 0}};
	iov_iter_kvec(&i, READ | ITER_KVEC, k, 3, 4106);
	// 10 bytes across a page boundary count 2 pages.
	KEXPECT_EQ(iov_iter_npages(&i, 16), 3);
	KEXPECT_EQ(iov_iter_npages(&i, 1), 1);
	KEXPECT_EQ(iov_iter_alignment(&i) & 0xfff, (4090ul | 10 | 4096) & 0xfff);
	// Only the first piece, which covers less than everything, contributes
	// its size; later starts are ORed in once the result is nonzero.
	unsigned long base2 = reinterpret_cast<unsigned long>(buf + 8192);
	KEXPECT_EQ(iov_iter_gap_alignment(&i), 4106ul | base2 | 0ul);

	size_t start;
	page *pages[2];
	KEXPECT_EQ(iov_iter_get_pages(&i, pages, 100, 2, &start), static_cast<ssize_t>(-EFAULT));

	kvec one = {buf, 100};
	iov_iter_kvec(&i, READ | ITER_KVEC, &one, 1, 100);
	KEXPECT_EQ(iov_iter_gap_alignment(&i), 0ul);
	KEXPECT_EQ(iov_iter_single_seg_count(&i), 100ul);
}

static int count_range(kvec *r, void *ctx)
{
	*static_cast<size_t *>(ctx) += r->iov_len;
	return static_cast<int>(r->iov_len);
}

KTEST(iov_iter, page_fragments)
{
	page *p1 = alloc_page(GFP_KERNEL | __GFP_ZERO);
	page *p2 = alloc_page(GFP_KERNEL | __GFP_ZERO);
	KASSERT_TRUE(p1 && p2);
	bio_vec bv[3] = {{p1, 100, 4000}, {p2, 0, 0}, {p2, 50, 10}};
	iov_iter i;
	iov_iter_bvec(&i, READ | ITER_BVEC, bv, 3, 150);

	KEXPECT_EQ(iov_iter_npages(&i, 16), 2);
	KEXPECT_EQ(iov_iter_alignment(&i), (4000ul | 100 | 10 | 50));
	// Fragments compare each piece with the whole count.
	KEXPECT_EQ(iov_iter_gap_alignment(&i), (150ul | 10));
	size_t seen = 0;
	KEXPECT_EQ(iov_iter_for_each_range(&i, 120, count_range, &seen), 20);
	KEXPECT_EQ(seen, 120ul);

	KEXPECT_EQ(copy_to_iter(pattern, 40, &i), 40ul);
	iov_iter_advance(&i, 60);
	KEXPECT_EQ(copy_to_iter(pattern + 40, 10, &i), 10ul);
	char *k1 = static_cast<char *>(page_address(p1)), *k2 = static_cast<char *>(page_address(p2));
	KEXPECT_MEMEQ(k1 + 4000, pattern, 40);
	KEXPECT_MEMEQ(k2 + 10, pattern + 40, 10);
	KEXPECT_EQ(i.count, 100ul - 40 - 60 + 50 - 10);

	size_t start = 0;
	page *got[1];
	int before = page_count(p2);
	KEXPECT_EQ(iov_iter_get_pages(&i, got, 1000, 1, &start), 40);
	KEXPECT_EQ(start, 20ul);
	KEXPECT_TRUE(got[0] == p2);
	KEXPECT_EQ(page_count(p2), before + 1);
	put_page(p2);
	page **arr = nullptr;
	KEXPECT_EQ(iov_iter_get_pages_alloc(&i, &arr, 1000, &start), 40);
	KASSERT_TRUE(arr != nullptr);
	KEXPECT_TRUE(arr[0] == p2);
	put_page(p2);
	kvfree(arr);

	KEXPECT_EQ(iov_iter_zero(100, &i), 40ul);
	char zero[40] = {};
	KEXPECT_MEMEQ(k2 + 20, zero, 40);

	// Whole-page copies into and out of a kernel range, with the range check.
	memcpy(k1 + 8, "pagedata", 8);
	kvec k = {out, sizeof(out)};
	iov_iter_kvec(&i, READ | ITER_KVEC, &k, 1, sizeof(out));
	KEXPECT_EQ(copy_page_to_iter(p1, 8, 8, &i), 8ul);
	KEXPECT_MEMEQ(out, "pagedata", 8);
	KEXPECT_EQ(copy_page_to_iter(p1, 4090, 8, &i), 0ul); // past the page: warns
	iov_iter_kvec(&i, WRITE | ITER_KVEC, &k, 1, sizeof(out));
	KEXPECT_EQ(copy_page_from_iter(p1, 100, 8, &i), 8ul);
	KEXPECT_MEMEQ(k1 + 100, "pagedata", 8);
	KEXPECT_EQ(iov_iter_copy_from_user_atomic(p1, &i, 200, 4), 4ul);
	KEXPECT_MEMEQ(k1 + 200, out + 8, 4);
	KEXPECT_EQ(i.count, sizeof(out) - 8); // not advanced

	__free_page(p1);
	__free_page(p2);
}

KTEST(iov_iter, dup_copies_the_remaining_segments)
{
	iov_iter i, d;
	setup_kvec(&i, READ);
	iov_iter_advance(&i, 6);
	const void *p = dup_iter(&d, &i, GFP_KERNEL);
	KASSERT_TRUE(p != nullptr);
	KEXPECT_TRUE(d.kvec != i.kvec);
	KEXPECT_EQ(d.nr_segs, i.nr_segs);
	KEXPECT_EQ(d.kvec[0].iov_len, 7ul);
	KEXPECT_EQ(copy_to_iter(pattern, 9, &d), 9ul);
	KEXPECT_MEMEQ(b, ".012345", 7);
	kfree(p);
}

// Pieces of 5, 7 and 3 bytes start at odd offsets of the whole, so the sum
// over the pieces must still equal the sum over the contiguous bytes.
KTEST(iov_iter, checksumming_copies)
{
	iov_iter i;
	setup_kvec(&i, READ);
	__wsum sum = 0x1234;
	KEXPECT_EQ(csum_and_copy_to_iter(pattern, 15, &sum, &i), 15ul);
	KEXPECT_EQ(csum_fold(sum), csum_fold(csum_partial(pattern, 15, 0x1234)));
	KEXPECT_MEMEQ(b, "56789ab", 7);
	KEXPECT_EQ(i.count, 0ul);

	setup_kvec(&i, WRITE);
	memcpy(a, "ABCDE", 5);
	memcpy(b, "FGHIJKL", 7);
	memcpy(c, "MNO", 3);
	sum = 0;
	KEXPECT_FALSE(csum_and_copy_from_iter_full(out, 16, &sum, &i));
	KEXPECT_EQ(sum, 0u);
	KEXPECT_EQ(i.count, 15ul);
	KEXPECT_TRUE(csum_and_copy_from_iter_full(out, 6, &sum, &i));
	KEXPECT_EQ(i.count, 9ul);
	KEXPECT_EQ(csum_and_copy_from_iter(out + 6, 100, &sum, &i), 9ul);
	KEXPECT_MEMEQ(out, "ABCDEFGHIJKLMNO", 15);
	KEXPECT_EQ(csum_fold(sum), csum_fold(csum_partial("ABCDEFGHIJKLMNO", 15, 0)));
}
