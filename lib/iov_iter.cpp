// I/O vector iterators over user ranges, kernel ranges and page fragments.
//
// Every operation is one walk over the next n bytes with a step per piece;
// only the step differs. Pipe iterators are not built yet: no constructor
// makes one, so the operations have no pipe branch.
#include <korva/bitops.h>
#include <korva/bug.h>
#include <korva/checksum.h>
#include <korva/kernel.h>
#include <korva/mm_types.h>
#include <korva/slab.h>
#include <korva/string.h>
#include <korva/task_interim.h>
#include <korva/uio.h>

namespace {
// Where a walk stopped: segments passed and bytes consumed of the one there.
struct position {
	unsigned long seg;
	size_t skip;
};

size_t seg_len(const iov_iter *i, unsigned long seg)
{
	if (iov_iter_is_bvec(i))
		return i->bvec[seg].bv_len;
	return i->kvec[seg].iov_len; // same layout for iovec
}

// Walks up to n bytes from the current position without moving it. The user
// step gets (user address, length, bytes before the piece) and returns the
// bytes it failed to transfer, which ends the walk; the kernel-range step
// gets a pointer; the fragment step gets a one-piece bio_vec whose offset
// includes what was consumed. Returns the bytes transferred.
template <typename UserStep, typename KvecStep, typename BvecStep>
size_t walk(const iov_iter *i, size_t n, position *pos, UserStep user_step, KvecStep kvec_step,
	    BvecStep bvec_step)
{
	unsigned long seg = 0;
	size_t skip = i->iov_offset, done = 0;
	// The segment bound guards against a count larger than the segments.
	while (n && seg < i->nr_segs) {
		size_t seglen = seg_len(i, seg);
		size_t len = kstd::min(n, seglen - skip);
		if (len) {
			size_t rem;
			if (iov_iter_is_bvec(i)) {
				const bio_vec &b = i->bvec[seg];
				bio_vec piece = {b.bv_page, static_cast<unsigned>(len),
						 static_cast<unsigned>(b.bv_offset + skip)};
				rem = bvec_step(piece, done);
			} else if (iov_iter_is_kvec(i)) {
				rem = kvec_step(static_cast<char *>(i->kvec[seg].iov_base) + skip, len,
						done);
			} else {
				rem = user_step(i->iov[seg].iov_base.addr() + skip, len, done);
			}
			size_t did = len - rem;
			done += did;
			skip += did;
			n -= did;
			if (rem)
				break;
		}
		if (skip == seglen) {
			seg++;
			skip = 0;
		}
	}
	if (pos)
		*pos = {seg, skip};
	return done;
}

void move_to(iov_iter *i, position pos, size_t done)
{
	if (iov_iter_is_bvec(i))
		i->bvec += pos.seg;
	else if (iov_iter_is_kvec(i))
		i->kvec += pos.seg;
	else
		i->iov += pos.seg;
	i->nr_segs -= pos.seg;
	i->iov_offset = pos.skip;
	i->count -= done;
}

// The advancing form: clamp to count, walk, move the position.
template <typename UserStep, typename KvecStep, typename BvecStep>
size_t walk_and_advance(iov_iter *i, size_t n, UserStep user_step, KvecStep kvec_step,
			BvecStep bvec_step)
{
	n = kstd::min(n, i->count);
	if (!n)
		return 0;
	position pos;
	size_t done = walk(i, n, &pos, user_step, kvec_step, bvec_step);
	move_to(i, pos, done);
	return done;
}

// A page fragment is mapped for the length of one step. Every page is
// addressable here, so mapping is arithmetic, but the bracket still keeps
// the task on this processor and page faults off.
template <typename F> size_t with_mapped(const bio_vec &v, F f)
{
	migrate_disable();
	pagefault_disable();
	size_t r = f(static_cast<char *>(page_address(v.bv_page)) + v.bv_offset);
	pagefault_enable();
	migrate_enable();
	return r;
}

size_t copyout(unsigned long to, const void *from, size_t n)
{
	if (access_ok_addr(to, n))
		n = raw_copy_to_user(to, from, n);
	return n;
}

// A source with uncorrectable memory errors ends the copy instead of the
// kernel; the destination is user memory reached with user access enabled.
static size_t copyout_mcsafe(unsigned long to, const void *from, size_t n)
{
	if (access_ok_addr(to, n))
		n = __memcpy_mcsafe(reinterpret_cast<void *>(to), from, n);
	return n;
}

size_t copyin(void *to, unsigned long from, size_t n)
{
	if (access_ok_addr(from, n))
		n = raw_copy_from_user(to, from, n);
	return n;
}

// A copy out of the iterator with the given user copy.
template <typename UserCopy>
size_t copy_from_iter_with(void *addr, size_t bytes, iov_iter *i, UserCopy user_copy, bool advance)
{
	char *to = static_cast<char *>(addr);
	auto us = [&](unsigned long base, size_t len, size_t off) {
		return user_copy(to + off, base, len);
	};
	auto ks = [&](char *p, size_t len, size_t off) {
		memcpy(to + off, p, len);
		return size_t{0};
	};
	auto bs = [&](const bio_vec &v, size_t off) {
		return with_mapped(v, [&](char *p) {
			memcpy(to + off, p, v.bv_len);
			return size_t{0};
		});
	};
	if (advance)
		return walk_and_advance(i, bytes, us, ks, bs);
	return walk(i, bytes, nullptr, us, ks, bs);
}

template <typename UserCopy>
bool copy_from_iter_full_with(void *addr, size_t bytes, iov_iter *i, UserCopy user_copy)
{
	if (i->count < bytes)
		return false;
	if (!bytes)
		return true;
	// All or nothing: the position moves only when every byte came.
	if (copy_from_iter_with(addr, bytes, i, user_copy, false) != bytes)
		return false;
	iov_iter_advance(i, bytes);
	return true;
}

// Measured from the page's start; no compound pages exist here.
bool page_copy_sane(size_t offset, size_t n)
{
	size_t v = n + offset;
	if (likely(v >= n && v <= PAGE_SIZE))
		return true;
	WARN_ON(1);
	return false;
}
} // namespace

// A new iterator stands at the start of its first segment.
static void iov_iter_start(iov_iter *i, unsigned long nr_segs, size_t count)
{
	i->nr_segs = nr_segs;
	i->iov_offset = 0;
	i->count = count;
}

void iov_iter_init(iov_iter *i, unsigned direction, const iovec *iov, unsigned long nr_segs,
		   size_t count)
{
	// With the kernel's address limit "user" addresses are kernel ones.
	if (get_fs().seg == KERNEL_DS.seg) {
		i->type = static_cast<int>(direction) | ITER_KVEC;
		i->kvec = reinterpret_cast<const kvec *>(iov);
	} else {
		i->type = static_cast<int>(direction) | ITER_IOVEC;
		i->iov = iov;
	}
	iov_iter_start(i, nr_segs, count);
}

void iov_iter_kvec(iov_iter *i, unsigned direction, const kvec *kvec, unsigned long nr_segs,
		   size_t count)
{
	BUG_ON(!(direction & ITER_KVEC));
	i->type = static_cast<int>(direction);
	i->kvec = kvec;
	iov_iter_start(i, nr_segs, count);
}

void iov_iter_bvec(iov_iter *i, unsigned direction, const bio_vec *bvec, unsigned long nr_segs,
		   size_t count)
{
	BUG_ON(!(direction & ITER_BVEC));
	i->type = static_cast<int>(direction);
	i->bvec = bvec;
	iov_iter_start(i, nr_segs, count);
}

int import_single_range(int rw, user_ptr<void> buf, size_t len, iovec *iov, iov_iter *i)
{
	if (len > MAX_RW_COUNT)
		len = MAX_RW_COUNT;
	if (unlikely(!access_ok(buf, len)))
		return -EFAULT;
	iov->iov_base = buf;
	iov->iov_len = len;
	iov_iter_init(i, static_cast<unsigned>(rw), iov, 1, len);
	return 0;
}

namespace {
// Builds the iterator over what the import produced (total bytes or an
// error) and tells the caller which array to free.
int finish_import(int type, ssize_t n, unsigned nr_segs, iovec *fast, iovec *used, iovec **iov,
		  iov_iter *i)
{
	if (n < 0) {
		if (used != fast)
			kfree(used);
		*iov = nullptr;
		return static_cast<int>(n);
	}
	iov_iter_init(i, static_cast<unsigned>(type), used, nr_segs, static_cast<size_t>(n));
	*iov = used == fast ? nullptr : used;
	return 0;
}
} // namespace

int import_iovec(int type, user_ptr<const iovec> uvector, unsigned nr_segs, unsigned fast_segs,
		 iovec **iov, iov_iter *i)
{
	iovec *fast = *iov, *used;
	ssize_t n = rw_copy_check_uvector(type, uvector, nr_segs, fast_segs, fast, &used);
	return finish_import(type, n, nr_segs, fast, used, iov, i);
}

int compat_import_iovec(int type, user_ptr<const compat_iovec> uvector, unsigned nr_segs,
			unsigned fast_segs, iovec **iov, iov_iter *i)
{
	iovec *fast = *iov, *used;
	ssize_t n = compat_rw_copy_check_uvector(type, uvector, nr_segs, fast_segs, fast, &used);
	return finish_import(type, n, nr_segs, fast, used, iov, i);
}

const void *dup_iter(iov_iter *new_iter, iov_iter *old, gfp_t gfp)
{
	*new_iter = *old;
	if (WARN_ON(iov_iter_is_pipe(new_iter)))
		return nullptr;
	// All three segment kinds are two words long.
	const void *p = kmemdup(new_iter->kvec, new_iter->nr_segs * sizeof(kvec), gfp);
	new_iter->kvec = static_cast<const kvec *>(p);
	return p;
}

// Copies into the iterator; user pieces go through out(to, from, n), which
// returns the bytes it could not copy.
template <typename UserCopy>
static size_t copy_to_iter_with(const void *addr, size_t bytes, iov_iter *i, UserCopy out)
{
	const char *from = static_cast<const char *>(addr);
	return walk_and_advance(
		i, bytes,
		[&](unsigned long base, size_t len, size_t off) { return out(base, from + off, len); },
		[&](char *p, size_t len, size_t off) {
			memcpy(p, from + off, len);
			return size_t{0};
		},
		[&](const bio_vec &v, size_t off) {
			return with_mapped(v, [&](char *p) {
				memcpy(p, from + off, v.bv_len);
				return size_t{0};
			});
		});
}

// The checksum of a piece that starts at an odd offset of the whole has its
// bytes in the other halves of the 16-bit words.
static __wsum csum_block_add(__wsum sum, __wsum next, size_t offset)
{
	if (offset & 1)
		next = ror32(next, 8);
	return add32_with_carry(sum, next);
}

// A copy out of the iterator that also sums what it copies. A faulting user
// piece counts as not copied at all and ends the walk.
template <typename Walk>
static size_t csum_copy_from_iter_walk(void *addr, size_t bytes, __wsum *sum, iov_iter *i,
				       Walk walk_fn)
{
	char *to = static_cast<char *>(addr);
	return walk_fn(
		i, bytes,
		[&](unsigned long base, size_t len, size_t off) {
			int err = 0;
			__wsum next = csum_partial_copy_from_user(user_ptr<const void>::from_addr(base),
								  to + off, static_cast<int>(len), 0,
								  &err);
			if (err)
				return len;
			*sum = csum_block_add(*sum, next, off);
			return size_t{0};
		},
		[&](char *p, size_t len, size_t off) {
			__wsum next = csum_partial_copy_nocheck(p, to + off, static_cast<int>(len), 0);
			*sum = csum_block_add(*sum, next, off);
			return size_t{0};
		},
		[&](const bio_vec &v, size_t off) {
			return with_mapped(v, [&](char *p) {
				__wsum next = csum_partial_copy_nocheck(p, to + off,
									static_cast<int>(v.bv_len), 0);
				*sum = csum_block_add(*sum, next, off);
				return size_t{0};
			});
		});
}

size_t csum_and_copy_from_iter(void *addr, size_t bytes, __wsum *csum, iov_iter *i)
{
	__wsum sum = *csum;
	size_t done = csum_copy_from_iter_walk(addr, bytes, &sum, i,
					       [](iov_iter *it, size_t n, auto us, auto ks, auto bs) {
						       return walk_and_advance(it, n, us, ks, bs);
					       });
	*csum = sum;
	return done;
}

// All or nothing: neither the sum nor the position changes unless every
// byte came.
bool csum_and_copy_from_iter_full(void *addr, size_t bytes, __wsum *csum, iov_iter *i)
{
	if (i->count < bytes)
		return false;
	__wsum sum = *csum;
	size_t done = csum_copy_from_iter_walk(addr, bytes, &sum, i,
					       [](iov_iter *it, size_t n, auto us, auto ks, auto bs) {
						       return walk(it, n, nullptr, us, ks, bs);
					       });
	if (done != bytes)
		return false;
	*csum = sum;
	iov_iter_advance(i, bytes);
	return true;
}

size_t csum_and_copy_to_iter(const void *addr, size_t bytes, __wsum *csum, iov_iter *i)
{
	const char *from = static_cast<const char *>(addr);
	__wsum sum = *csum;
	size_t done = walk_and_advance(
		i, bytes,
		[&](unsigned long base, size_t len, size_t off) {
			int err = 0;
			__wsum next = csum_partial_copy_to_user(from + off,
								user_ptr<void>::from_addr(base),
								static_cast<int>(len), 0, &err);
			if (err)
				return len;
			sum = csum_block_add(sum, next, off);
			return size_t{0};
		},
		[&](char *p, size_t len, size_t off) {
			__wsum next = csum_partial_copy_nocheck(from + off, p, static_cast<int>(len), 0);
			sum = csum_block_add(sum, next, off);
			return size_t{0};
		},
		[&](const bio_vec &v, size_t off) {
			return with_mapped(v, [&](char *p) {
				__wsum next = csum_partial_copy_nocheck(from + off, p,
									static_cast<int>(v.bv_len), 0);
				sum = csum_block_add(sum, next, off);
				return size_t{0};
			});
		});
	*csum = sum;
	return done;
}

size_t _copy_to_iter(const void *addr, size_t bytes, iov_iter *i)
{
	return copy_to_iter_with(addr, bytes, i, copyout);
}

// Machine-check recovery is never switched on yet, so kernel pieces use
// plain copies; user pieces always take the machine-check-safe copy.
size_t _copy_to_iter_mcsafe(const void *addr, size_t bytes, iov_iter *i)
{
	return copy_to_iter_with(addr, bytes, i, copyout_mcsafe);
}

size_t _copy_from_iter(void *addr, size_t bytes, iov_iter *i)
{
	return copy_from_iter_with(addr, bytes, i, copyin, true);
}

bool _copy_from_iter_full(void *addr, size_t bytes, iov_iter *i)
{
	return copy_from_iter_full_with(addr, bytes, i, copyin);
}

// The builder of the iterator has checked every user range already.
static size_t copyin_nocache(void *to, unsigned long from, size_t n)
{
	return __copy_user_nocache(to, reinterpret_cast<const void *>(from),
				   static_cast<unsigned>(n));
}

size_t _copy_from_iter_nocache(void *addr, size_t bytes, iov_iter *i)
{
	return copy_from_iter_with(addr, bytes, i, copyin_nocache, true);
}

bool _copy_from_iter_full_nocache(void *addr, size_t bytes, iov_iter *i)
{
	return copy_from_iter_full_with(addr, bytes, i, copyin_nocache);
}

size_t _copy_from_iter_flushcache(void *addr, size_t bytes, iov_iter *i)
{
	char *to = static_cast<char *>(addr);
	return walk_and_advance(
		i, bytes,
		[&](unsigned long base, size_t len, size_t off) {
			return __copy_user_flushcache(to + off, reinterpret_cast<const void *>(base),
						      static_cast<unsigned>(len));
		},
		[&](char *p, size_t len, size_t off) {
			memcpy_flushcache(to + off, p, len);
			return size_t{0};
		},
		[&](const bio_vec &v, size_t off) {
			memcpy_page_flushcache(to + off, v.bv_page, v.bv_offset, v.bv_len);
			return size_t{0};
		});
}

size_t copy_page_to_iter(page *page, size_t offset, size_t bytes, iov_iter *i)
{
	if (unlikely(!page_copy_sane(offset, bytes)))
		return 0;
	bio_vec v = {page, static_cast<unsigned>(bytes), static_cast<unsigned>(offset)};
	return with_mapped(v, [&](char *p) { return _copy_to_iter(p, bytes, i); });
}

size_t copy_page_from_iter(page *page, size_t offset, size_t bytes, iov_iter *i)
{
	if (unlikely(!page_copy_sane(offset, bytes)))
		return 0;
	bio_vec v = {page, static_cast<unsigned>(bytes), static_cast<unsigned>(offset)};
	return with_mapped(v, [&](char *p) { return _copy_from_iter(p, bytes, i); });
}

// Page faults stay disabled: a user page that is not present makes the copy
// short instead of sleeping. The caller advances by the result.
size_t iov_iter_copy_from_user_atomic(page *page, iov_iter *i, unsigned long offset, size_t bytes)
{
	pagefault_disable();
	char *kaddr = static_cast<char *>(page_address(page));
	size_t done = 0;
	if (page_copy_sane(offset, bytes))
		done = copy_from_iter_with(kaddr + offset, bytes, i, copyin, false);
	pagefault_enable();
	return done;
}

size_t iov_iter_zero(size_t bytes, iov_iter *i)
{
	return walk_and_advance(
		i, bytes,
		[](unsigned long base, size_t len, size_t) {
			return clear_user(user_ptr<void>::from_addr(base), len);
		},
		[](char *p, size_t len, size_t) {
			memset(p, 0, len);
			return size_t{0};
		},
		[](const bio_vec &v, size_t) {
			return with_mapped(v, [&](char *p) {
				memset(p, 0, v.bv_len);
				return size_t{0};
			});
		});
}

void iov_iter_advance(iov_iter *i, size_t size)
{
	auto none = [](auto &&...) { return size_t{0}; };
	walk_and_advance(i, size, none, none, none);
}

void iov_iter_revert(iov_iter *i, size_t unroll)
{
	if (!unroll)
		return;
	if (WARN_ON(unroll > MAX_RW_COUNT))
		return;
	i->count += unroll;
	if (unroll <= i->iov_offset) {
		i->iov_offset -= unroll;
		return;
	}
	unroll -= i->iov_offset;
	// Callers revert at most what they advanced, so the array start is
	// never passed.
	for (;;) {
		size_t n;
		if (iov_iter_is_bvec(i)) {
			i->bvec--;
			n = i->bvec->bv_len;
		} else {
			i->kvec--; // same layout for iovec
			n = i->kvec->iov_len;
		}
		i->nr_segs++;
		if (unroll <= n) {
			i->iov_offset = n - unroll;
			return;
		}
		unroll -= n;
	}
}

size_t iov_iter_single_seg_count(const iov_iter *i)
{
	// A used-up iterator points past its array: there is no segment to read.
	if (i->nr_segs <= 1)
		return i->count;
	return kstd::min(i->count, seg_len(i, 0) - i->iov_offset);
}

unsigned long iov_iter_alignment(const iov_iter *i)
{
	unsigned long res = 0;
	auto addr = [&](unsigned long base, size_t len, size_t) {
		res |= base | len;
		return size_t{0};
	};
	walk(
		i, i->count, nullptr, addr,
		[&](char *p, size_t len, size_t off) {
			return addr(reinterpret_cast<unsigned long>(p), len, off);
		},
		[&](const bio_vec &v, size_t) {
			res |= v.bv_offset | v.bv_len;
			return size_t{0};
		});
	return res;
}

unsigned long iov_iter_gap_alignment(const iov_iter *i)
{
	unsigned long res = 0;
	size_t size = i->count;
	// Ranges compare each piece with the bytes not yet walked; fragments
	// with the whole count.
	auto range = [&](unsigned long base, size_t len, size_t) {
		res |= (res ? base : 0) | (size != len ? size : 0);
		size -= len;
		return size_t{0};
	};
	walk(
		i, i->count, nullptr, range,
		[&](char *p, size_t len, size_t off) {
			return range(reinterpret_cast<unsigned long>(p), len, off);
		},
		[&](const bio_vec &v, size_t) {
			res |= (res ? v.bv_offset : 0) | (i->count != v.bv_len ? i->count : 0);
			return size_t{0};
		});
	return res;
}

int iov_iter_npages(const iov_iter *i, int maxpages)
{
	int npages = 0;
	bool full = false;
	// Stops the walk (a nonzero "not done") once the limit is reached.
	auto range = [&](unsigned long p, size_t len, size_t) {
		npages += static_cast<int>(DIV_ROUND_UP(p + len, PAGE_SIZE) - p / PAGE_SIZE);
		full = npages >= maxpages;
		return full ? len : size_t{0};
	};
	walk(
		i, i->count, nullptr, range,
		[&](char *p, size_t len, size_t off) {
			return range(reinterpret_cast<unsigned long>(p), len, off);
		},
		[&](const bio_vec &v, size_t) {
			npages++;
			full = npages >= maxpages;
			return full ? size_t{v.bv_len} : size_t{0};
		});
	return full ? maxpages : npages;
}

// Touches every page of a user range so that a later copy with page faults
// disabled finds them present.
static int fault_in_pages_readable(unsigned long uaddr, size_t size)
{
	if (!size)
		return 0;
	unsigned long end = uaddr + size - 1;
	if (end < uaddr)
		return -EFAULT;
	u8 c;
	unsigned long p = uaddr;
	do {
		if (__get_user_raw<u8>(c, p))
			return -EFAULT;
		p += PAGE_SIZE;
	} while (p <= end && p > uaddr);
	if ((p & PAGE_MASK) == (end & PAGE_MASK) && __get_user_raw<u8>(c, end))
		return -EFAULT;
	return 0;
}

int iov_iter_fault_in_readable(iov_iter *i, size_t bytes)
{
	if (iov_iter_is_kvec(i) || iov_iter_is_bvec(i))
		return 0;
	int err = 0;
	auto none = [](auto &&...) { return size_t{0}; };
	walk(
		i, bytes, nullptr,
		[&](unsigned long base, size_t len, size_t) {
			err = fault_in_pages_readable(base, len);
			return err ? len : size_t{0};
		},
		none, none);
	return err;
}

int iov_iter_for_each_range(iov_iter *i, size_t bytes, int (*f)(kvec *range, void *context),
			    void *context)
{
	if (!bytes)
		return 0;
	if (!iov_iter_is_kvec(i) && !iov_iter_is_bvec(i))
		return -EINVAL;
	int err = 0;
	walk(
		i, bytes, nullptr, [](unsigned long, size_t, size_t) { return size_t{0}; },
		[&](char *p, size_t len, size_t) {
			kvec k = {p, len};
			err = f(&k, context);
			return size_t{0};
		},
		[&](const bio_vec &v, size_t) {
			kvec k = {static_cast<char *>(page_address(v.bv_page)) + v.bv_offset,
				  v.bv_len};
			err = f(&k, context);
			return size_t{0};
		});
	return err;
}

namespace {
// The first non-empty piece of the next maxsize bytes.
struct first_piece {
	bool found;
	unsigned long base; // user address, or offset within the page for fragments
	size_t len;
	page *pg;
};

first_piece find_first_piece(const iov_iter *i, size_t maxsize)
{
	first_piece fp = {};
	maxsize = kstd::min(maxsize, i->count);
	auto user = [&](unsigned long base, size_t len, size_t) {
		fp = {true, base, len, nullptr};
		return len; // stop after the first
	};
	walk(
		i, maxsize, nullptr, user,
		[&](char *p, size_t len, size_t) {
			fp = {true, reinterpret_cast<unsigned long>(p), len, nullptr};
			return len;
		},
		[&](const bio_vec &v, size_t) {
			fp = {true, v.bv_offset, v.bv_len, v.bv_page};
			return size_t{v.bv_len};
		});
	return fp;
}
} // namespace

ssize_t iov_iter_get_pages(iov_iter *i, page **pages, size_t maxsize, unsigned maxpages,
			   size_t *start)
{
	first_piece fp = find_first_piece(i, maxsize);
	if (!fp.found)
		return 0;
	if (iov_iter_is_kvec(i))
		return -EFAULT;
	if (iov_iter_is_bvec(i)) {
		*start = fp.base;
		get_page(fp.pg);
		pages[0] = fp.pg;
		return static_cast<ssize_t>(fp.len);
	}
	size_t off = fp.base & (PAGE_SIZE - 1);
	size_t span = kstd::min(fp.len + off, static_cast<size_t>(maxpages) * PAGE_SIZE);
	*start = off;
	int n = static_cast<int>(DIV_ROUND_UP(span, PAGE_SIZE));
	int res = get_user_pages_fast(fp.base & PAGE_MASK, n, iov_iter_rw(i) != WRITE, pages);
	if (unlikely(res < 0))
		return res;
	return res == n ? static_cast<ssize_t>(span - off)
			: static_cast<ssize_t>(res) * static_cast<ssize_t>(PAGE_SIZE) -
				  static_cast<ssize_t>(off);
}

ssize_t iov_iter_get_pages_alloc(iov_iter *i, page ***pages, size_t maxsize, size_t *start)
{
	first_piece fp = find_first_piece(i, maxsize);
	if (!fp.found)
		return 0;
	if (iov_iter_is_kvec(i))
		return -EFAULT;
	if (iov_iter_is_bvec(i)) {
		auto **p = static_cast<page **>(kvmalloc(sizeof(page *), GFP_KERNEL));
		if (!p)
			return -ENOMEM;
		*start = fp.base;
		get_page(fp.pg);
		p[0] = fp.pg;
		*pages = p;
		return static_cast<ssize_t>(fp.len);
	}
	size_t off = fp.base & (PAGE_SIZE - 1);
	size_t span = fp.len + off;
	*start = off;
	size_t n = DIV_ROUND_UP(span, PAGE_SIZE);
	size_t bytes;
	if (n > static_cast<size_t>(INT_MAX) || __builtin_mul_overflow(n, sizeof(page *), &bytes))
		return -ENOMEM;
	auto **p = static_cast<page **>(kvmalloc(bytes, GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	int res = get_user_pages_fast(fp.base & PAGE_MASK, static_cast<int>(n),
				      iov_iter_rw(i) != WRITE, p);
	if (unlikely(res < 0)) {
		kvfree(p);
		return res;
	}
	*pages = p;
	return static_cast<size_t>(res) == n ? static_cast<ssize_t>(span - off)
					     : static_cast<ssize_t>(res) * static_cast<ssize_t>(PAGE_SIZE) -
						       static_cast<ssize_t>(off);
}
