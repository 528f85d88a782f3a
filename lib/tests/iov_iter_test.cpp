// Iterator arithmetic over kernel ranges and page fragments.
#include <korva/bug.h>
#include <korva/checksum.h>
#include <korva/kernel.h>
#include <korva/ktest.h>
#include <korva/mm_types.h>
#include <korva/slab.h>
#include <korva/string.h>
#include <korva/uio.h>

#include "test_prng.h"

#include "log_capture.h"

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
	KEXPECT_EQ(i.kvec, &segs[3]);
	KEXPECT_EQ(i.iov_offset, 3ul);
	KEXPECT_EQ(i.nr_segs, 3ul);
	KEXPECT_EQ(i.count, 7ul);
	// Ends exactly at the end of segment 3: next segment, offset 0.
	KEXPECT_EQ(copy_to_iter(pattern + 8, 4, &i), 4ul);
	KEXPECT_EQ(i.kvec, &segs[4]);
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
	KEXPECT_EQ(snapshot(i), before);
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
	static log_capture cap;
	cap.start();
	iov_iter_revert(&i, MAX_RW_COUNT + 1); // warns, changes nothing
	cap.stop();
	KEXPECT_TRUE(cap.warned_in("iov_iter.cpp"));
	KEXPECT_EQ(snapshot(i), mid);
	iov_iter_revert(&i, 0);
	KEXPECT_EQ(snapshot(i), mid);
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
	KEXPECT_EQ(got[0], p2);
	KEXPECT_EQ(page_count(p2), before + 1);
	put_page(p2);
	page **arr = nullptr;
	KEXPECT_EQ(iov_iter_get_pages_alloc(&i, &arr, 1000, &start), 40);
	KASSERT_TRUE(arr != nullptr);
	KEXPECT_EQ(arr[0], p2);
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
	static log_capture cap;
	cap.start();
	KEXPECT_EQ(copy_page_to_iter(p1, 4090, 8, &i), 0ul); // past the page: warns
	cap.stop();
	KEXPECT_TRUE(cap.warned_in("iov_iter.cpp"));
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

// A random differential run: kernel-range and page-fragment iterators over
// random layouts, driven by random operations and compared after every step
// with a flat model (the bytes of the arena and a position in the stream).
namespace {
constexpr unsigned RND_MAX_SEGS = 12;
constexpr unsigned RND_ARENA_ORDER = 2;
constexpr size_t RND_ARENA = PAGE_SIZE << RND_ARENA_ORDER;
constexpr size_t RND_GAP = 24;

// Disjoint segments in the arena; their order in the arena is shuffled so
// that the stream jumps back and forth.
struct rnd_layout {
	unsigned nsegs;
	size_t at[RND_MAX_SEGS];
	size_t len[RND_MAX_SEGS];
	size_t total;
};

// The segment arrays end where their storage ends: a read past the last
// segment is a read past the object.
kvec rnd_kv[RND_MAX_SEGS];
bio_vec rnd_bv[RND_MAX_SEGS];
u8 rnd_model[RND_ARENA];
u8 rnd_src[RND_ARENA + 256], rnd_dst[RND_ARENA + 64], rnd_want[RND_ARENA + 64];
constexpr u8 SENTINEL = 0x5a;

void make_layout(test_prng &rng, rnd_layout *l)
{
	l->nsegs = 1 + static_cast<unsigned>(rng.below(RND_MAX_SEGS));
	size_t room = RND_ARENA - RND_GAP * RND_MAX_SEGS;
	l->total = 0;
	for (unsigned s = 0; s < l->nsegs; s++) {
		size_t n;
		switch (rng.below(8)) {
		case 0: n = 0; break;
		case 1: case 2: case 3: n = 1 + rng.below(64); break;
		case 4: case 5: n = 1 + rng.below(700); break;
		default: n = 1 + rng.below(5000); break;
		}
		n = kstd::min(n, room - l->total);
		l->len[s] = n;
		l->total += n;
	}
	unsigned order[RND_MAX_SEGS];
	for (unsigned s = 0; s < l->nsegs; s++)
		order[s] = s;
	for (unsigned s = l->nsegs; s > 1; s--) {
		unsigned j = static_cast<unsigned>(rng.below(s));
		unsigned t = order[s - 1];
		order[s - 1] = order[j];
		order[j] = t;
	}
	size_t at = 0;
	for (unsigned k = 0; k < l->nsegs; k++) {
		at += rng.below(RND_GAP);
		l->at[order[k]] = at;
		at += l->len[order[k]];
	}
}

// Calls f(segment, bytes skipped in it, bytes taken) for the pieces of the
// stream range [from, from + n).
template <typename F> void for_each_piece(const rnd_layout &l, size_t from, size_t n, F f)
{
	size_t p = 0;
	for (unsigned s = 0; s < l.nsegs && n; s++) {
		if (from < p + l.len[s]) {
			size_t skip = from - p, take = kstd::min(n, l.len[s] - skip);
			f(s, skip, take);
			from += take;
			n -= take;
		}
		p += l.len[s];
	}
}

void model_write(const rnd_layout &l, size_t from, size_t n, const u8 *data)
{
	size_t done = 0;
	for_each_piece(l, from, n, [&](unsigned s, size_t skip, size_t take) {
		if (data)
			memcpy(rnd_model + l.at[s] + skip, data + done, take);
		else
			memset(rnd_model + l.at[s] + skip, 0, take);
		done += take;
	});
}

void model_read(const rnd_layout &l, size_t from, size_t n, u8 *out)
{
	size_t done = 0;
	for_each_piece(l, from, n, [&](unsigned s, size_t skip, size_t take) {
		memcpy(out + done, rnd_model + l.at[s] + skip, take);
		done += take;
	});
}

// 0 and 0xffff are the same ones'-complement sum.
u16 folded(__wsum sum)
{
	u16 v = csum_fold(sum);
	return v == 0xffff ? 0 : v;
}

size_t pick_len(test_prng &rng, size_t cnt)
{
	size_t n;
	switch (rng.below(10)) {
	case 0: n = 0; break;
	case 1: n = cnt; break;
	case 2: n = cnt + 1 + rng.below(64); break;
	case 3: case 4: case 5: n = 1 + rng.below(16); break;
	default: n = rng.below(cnt + 1); break;
	}
	return kstd::min(n, RND_ARENA);
}

struct rnd_run {
	const rnd_layout &l;
	bool bvec;
	char *arena;
	iov_iter i;
	size_t pos, cnt, limit; // consumed, remaining, and what reexpanding may give back
	bool strict;

	unsigned seg() const
	{
		return static_cast<unsigned>(bvec ? i.bvec - (rnd_bv + RND_MAX_SEGS - l.nsegs)
						  : i.kvec - (rnd_kv + RND_MAX_SEGS - l.nsegs));
	}
	unsigned long piece_start(unsigned s, size_t skip) const
	{
		if (bvec)
			return (l.at[s] & (PAGE_SIZE - 1)) + skip;
		return reinterpret_cast<unsigned long>(arena + l.at[s] + skip);
	}

	// The position, data and queries against the model; strict also
	// requires that a finished segment has been left.
	void check(bool strict)
	{
		KEXPECT_EQ(i.count, cnt);
		unsigned s = seg();
		KASSERT_LE(s, l.nsegs);
		KEXPECT_EQ(i.nr_segs, static_cast<unsigned long>(l.nsegs - s));
		size_t before = 0;
		for (unsigned k = 0; k < s; k++)
			before += l.len[k];
		if (s < l.nsegs) {
			KEXPECT_LE(i.iov_offset, l.len[s]);
			if (strict)
				KEXPECT_TRUE(!l.len[s] || i.iov_offset < l.len[s]);
		} else {
			KEXPECT_EQ(i.iov_offset, 0ul);
		}
		KEXPECT_EQ(before + i.iov_offset, pos);
		KEXPECT_MEMEQ(arena, rnd_model, RND_ARENA);

		size_t single = cnt;
		if (i.nr_segs != 1 && s < l.nsegs)
			single = kstd::min(cnt, l.len[s] - i.iov_offset);
		KEXPECT_EQ(iov_iter_single_seg_count(&i), single);

		unsigned long align = 0, gap = 0;
		int npages = 0;
		size_t left = cnt;
		for_each_piece(l, pos, cnt, [&](unsigned k, size_t skip, size_t take) {
			unsigned long start = piece_start(k, skip);
			align |= start | take;
			if (bvec) {
				gap |= (gap ? start : 0) | (cnt != take ? cnt : 0);
				npages++;
			} else {
				gap |= (gap ? start : 0) | (left != take ? left : 0);
				npages += static_cast<int>(DIV_ROUND_UP(start + take, PAGE_SIZE) -
							   start / PAGE_SIZE);
			}
			left -= take;
		});
		KEXPECT_EQ(iov_iter_alignment(&i), align);
		KEXPECT_EQ(iov_iter_gap_alignment(&i), gap);
		KEXPECT_EQ(iov_iter_npages(&i, 1000), npages);
		int capped = npages < 2 ? npages : 2;
		KEXPECT_EQ(iov_iter_npages(&i, 2), capped);
	}

	// What a copy out of the iterator left in rnd_dst: the model's bytes,
	// then untouched sentinel bytes.
	void check_out(size_t moved, size_t n)
	{
		model_read(l, pos, moved, rnd_want);
		KEXPECT_MEMEQ(rnd_dst, rnd_want, moved);
		for (size_t k = moved; k < n && k < moved + 16; k++)
			KEXPECT_EQ(rnd_dst[k], SENTINEL);
	}

	void moved_by(size_t n)
	{
		pos += n;
		cnt -= n;
		strict = n != 0;
	}

	// One random operation; an advancing one that moved sets strict.
	void step(test_prng &rng, page *pg)
	{
		strict = false;
		size_t n = pick_len(rng, cnt), want = kstd::min(n, cnt);
		const u8 *src = rnd_src + rng.below(256);
		memset(rnd_dst, SENTINEL, sizeof(rnd_dst));
		__wsum init = static_cast<__wsum>(rng.next()), sum = init;
		u8 *pdata = static_cast<u8 *>(page_address(pg));
		switch (rng.below(13)) {
		case 0: {
			bool mcsafe = rng.below(2);
			KEXPECT_EQ(mcsafe ? _copy_to_iter_mcsafe(src, n, &i) : copy_to_iter(src, n, &i), want);
			model_write(l, pos, want, src);
			moved_by(want);
			return;
		}
		case 1: {
			unsigned v = static_cast<unsigned>(rng.below(3));
			size_t got = v == 0   ? copy_from_iter(rnd_dst, n, &i)
				     : v == 1 ? _copy_from_iter_nocache(rnd_dst, n, &i)
					      : _copy_from_iter_flushcache(rnd_dst, n, &i);
			KEXPECT_EQ(got, want);
			check_out(want, n);
			moved_by(want);
			return;
		}
		case 2: {
			bool nocache = rng.below(2);
			bool ok = nocache ? _copy_from_iter_full_nocache(rnd_dst, n, &i)
					  : copy_from_iter_full(rnd_dst, n, &i);
			KEXPECT_EQ(ok, n <= cnt);
			if (!ok) {
				check_out(0, n);
				return;
			}
			check_out(n, n);
			moved_by(n);
			return;
		}
		case 3:
			iov_iter_advance(&i, n);
			moved_by(want);
			return;
		case 4: {
			size_t back = rng.below(4) ? rng.below(pos + 1) : pos;
			iov_iter_revert(&i, back);
			pos -= back;
			cnt += back;
			return;
		}
		case 5:
			KEXPECT_EQ(iov_iter_zero(n, &i), want);
			model_write(l, pos, want, nullptr);
			moved_by(want);
			return;
		case 6:
			KEXPECT_EQ(csum_and_copy_to_iter(src, n, &sum, &i), want);
			KEXPECT_EQ(folded(sum), folded(csum_partial(src, static_cast<int>(want), init)));
			model_write(l, pos, want, src);
			moved_by(want);
			return;
		case 7:
			KEXPECT_EQ(csum_and_copy_from_iter(rnd_dst, n, &sum, &i), want);
			check_out(want, n);
			KEXPECT_EQ(folded(sum), folded(csum_partial(rnd_dst, static_cast<int>(want), init)));
			moved_by(want);
			return;
		case 8: {
			bool ok = csum_and_copy_from_iter_full(rnd_dst, n, &sum, &i);
			KEXPECT_EQ(ok, n <= cnt);
			if (!ok) {
				KEXPECT_EQ(sum, init);
				return;
			}
			check_out(n, n);
			KEXPECT_EQ(folded(sum), folded(csum_partial(rnd_dst, static_cast<int>(n), init)));
			moved_by(n);
			return;
		}
		case 9:
			// Shorten the count, or give back some of what was cut off.
			if (rng.below(2))
				cnt = rng.below(cnt + 1);
			else
				cnt += rng.below(limit - pos - cnt + 1);
			i.count = cnt;
			return;
		case 10: {
			size_t off = rng.below(PAGE_SIZE), len = kstd::min(n, PAGE_SIZE - off);
			want = kstd::min(len, cnt);
			KEXPECT_EQ(copy_page_to_iter(pg, off, len, &i), want);
			model_write(l, pos, want, pdata + off);
			moved_by(want);
			return;
		}
		case 11: {
			size_t off = rng.below(PAGE_SIZE), len = kstd::min(n, PAGE_SIZE - off);
			want = kstd::min(len, cnt);
			KEXPECT_EQ(copy_page_from_iter(pg, off, len, &i), want);
			model_read(l, pos, want, rnd_want);
			KEXPECT_MEMEQ(pdata + off, rnd_want, want);
			moved_by(want);
			return;
		}
		default: {
			// Neither clamps to the count nor advances: the caller passes at
			// most the count.
			size_t off = rng.below(PAGE_SIZE), len = kstd::min(want, PAGE_SIZE - off);
			KEXPECT_EQ(iov_iter_copy_from_user_atomic(pg, &i, off, len), len);
			model_read(l, pos, len, rnd_want);
			KEXPECT_MEMEQ(pdata + off, rnd_want, len);
			return;
		}
		}
	}
};

void random_run(bool bvec, u64 seed)
{
	page *blk = alloc_pages(GFP_KERNEL, RND_ARENA_ORDER);
	page *pg = alloc_page(GFP_KERNEL);
	KASSERT_TRUE(blk && pg);
	char *arena = static_cast<char *>(page_address(blk));
	test_prng rng(seed);
	for (size_t k = 0; k < sizeof(rnd_src); k++)
		rnd_src[k] = static_cast<u8>(rng.next());
	for (int round = 0; round < 30 * TEST_SCALE && !ktest_current.failed; round++) {
		rnd_layout l;
		make_layout(rng, &l);
		for (size_t k = 0; k < RND_ARENA; k++)
			rnd_model[k] = static_cast<u8>(rng.next());
		memcpy(arena, rnd_model, RND_ARENA);
		u8 *pdata = static_cast<u8 *>(page_address(pg));
		for (size_t k = 0; k < PAGE_SIZE; k++)
			pdata[k] = static_cast<u8>(rng.next());

		kvec *kv = rnd_kv + RND_MAX_SEGS - l.nsegs;
		bio_vec *bv = rnd_bv + RND_MAX_SEGS - l.nsegs;
		for (unsigned s = 0; s < l.nsegs; s++) {
			kv[s] = {arena + l.at[s], l.len[s]};
			// Fragments longer than the rest of their page run on into the
			// next pages of the block.
			bv[s] = {nth_page(blk, l.at[s] >> PAGE_SHIFT), static_cast<unsigned>(l.len[s]),
				 static_cast<unsigned>(l.at[s] & (PAGE_SIZE - 1))};
		}
		size_t count = rng.below(4) ? l.total : rng.below(l.total + 1);
		unsigned dir = rng.below(2) ? READ : WRITE;
		rnd_run r{l, bvec, arena, {}, 0, count, count, false};
		if (bvec)
			iov_iter_bvec(&r.i, dir | ITER_BVEC, bv, l.nsegs, count);
		else
			iov_iter_kvec(&r.i, dir | ITER_KVEC, kv, l.nsegs, count);
		r.check(false);
		for (int st = 0; st < 40 && !ktest_current.failed; st++) {
			r.step(rng, pg);
			if (!ktest_current.failed)
				r.check(r.strict);
			if (ktest_current.failed)
				KTEST_INFO("%s round %d step %d: %u segments, total %zu, pos %zu, count %zu\n",
					   bvec ? "bvec" : "kvec", round, st, l.nsegs, l.total, r.pos, r.cnt);
		}
	}
	__free_pages(blk, RND_ARENA_ORDER);
	__free_page(pg);
}
} // namespace

KTEST(iov_iter, random_kvec_against_flat_model)
{
	random_run(false, 0x10ec);
}

KTEST(iov_iter, random_bvec_against_flat_model)
{
	random_run(true, 0xb10c);
}
