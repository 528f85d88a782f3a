// User-range iterators against real faults: a copy stops at the faulting
// byte and the position lands inside the segment where it stopped.
#include <korva/checksum.h>
#include <korva/ktest.h>
#include <korva/slab.h>
#include <korva/string.h>
#include <korva/uio.h>

#include "test_user_page.h"

namespace {
// Any limit but the kernel's keeps the iterator a user-range one.
struct user_limit {
	mm_segment_t old = get_fs();
	user_limit() { set_fs({~0ul - PAGE + 1}); }
	~user_limit() { set_fs(old); }
};

const char pattern[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!?";

// 10 readable bytes, then 50 of which the first 20 are readable.
constinit iovec vec[2] = {};
void setup(iov_iter *i, int dir)
{
	vec[0] = {tail(100), 10};
	vec[1] = {tail(20), 50};
	iov_iter_init(i, static_cast<unsigned>(dir), vec, 2, 60);
}
} // namespace

KTEST(iov_iter_user, fault_in_second_segment)
{
	test_mapping m;
	user_limit u;
	iov_iter i;
	setup(&i, READ);
	KASSERT_EQ(i.type, static_cast<int>(ITER_IOVEC));

	KEXPECT_EQ(copy_to_iter(pattern, 60, &i), 30ul);
	KEXPECT_MEMEQ(tail_backing(100), pattern, 10);
	KEXPECT_MEMEQ(tail_backing(20), pattern + 10, 20);
	KEXPECT_EQ(i.iov, &vec[1]);
	KEXPECT_EQ(i.iov_offset, 20ul);
	KEXPECT_EQ(i.count, 30ul);
	KEXPECT_EQ(i.nr_segs, 1ul);

	char out[64];
	memcpy(tail_backing(100), "ABCDEFGHIJ", 10);
	setup(&i, WRITE);
	KEXPECT_FALSE(copy_from_iter_full(out, 60, &i));
	KEXPECT_EQ(i.count, 60ul);
	KEXPECT_EQ(i.iov, &vec[0]);
	KEXPECT_EQ(i.iov_offset, 0ul);
	KEXPECT_EQ(copy_from_iter(out, 60, &i), 30ul);
	KEXPECT_MEMEQ(out, "ABCDEFGHIJ", 10);
	KEXPECT_EQ(i.iov_offset, 20ul);

	setup(&i, WRITE);
	KEXPECT_EQ(iov_iter_fault_in_readable(&i, 30), 0);
	KEXPECT_EQ(iov_iter_fault_in_readable(&i, 31), -EFAULT);
	KEXPECT_EQ(iov_iter_zero(60, &i), 30ul);
}

KTEST(iov_iter_user, import_and_queries)
{
	user_limit u;
	iovec iov;
	iov_iter i;
	KEXPECT_EQ(import_single_range(READ, tail(5), 10, &iov, &i), 0);
	KEXPECT_EQ(i.count, 10ul);
	KEXPECT_EQ(i.type, static_cast<int>(ITER_IOVEC | READ));
	// 10 bytes across a page boundary touch two pages.
	KEXPECT_EQ(iov_iter_npages(&i, 8), 2);
	KEXPECT_EQ(import_single_range(WRITE, tail(5), MAX_RW_COUNT + 100, &iov, &i), 0);
	KEXPECT_EQ(iov.iov_len, MAX_RW_COUNT);
	KEXPECT_EQ(import_single_range(READ, user_ptr<void>::from_addr(~0ul - 10), 100, &iov, &i),
		   -EFAULT);

	// With the kernel's limit the same vector becomes a kernel-range one.
	set_fs(KERNEL_DS);
	static char buf[8];
	iovec k = {user_ptr<void>::from_addr(reinterpret_cast<unsigned long>(buf)), 8};
	iov_iter_init(&i, READ, &k, 1, 8);
	KEXPECT_TRUE(iov_iter_is_kvec(&i));
	KEXPECT_EQ(copy_to_iter("kern", 4, &i), 4ul);
	KEXPECT_MEMEQ(buf, "kern", 4);
}

KTEST(iov_iter_user, import_iovec)
{
	user_limit u;
	static char bufs[9][4];
	iovec user[9];
	for (unsigned k = 0; k < 9; k++)
		user[k] = {user_ptr<void>::from_addr(reinterpret_cast<unsigned long>(bufs[k])), 4};
	auto uvec = user_ptr<const iovec>::from_addr(reinterpret_cast<unsigned long>(user));
	iovec fast[8], *iov = fast;
	iov_iter i;

	// Within the caller's array: nothing for the caller to free.
	KEXPECT_EQ(import_iovec(READ, uvec, 2, 8, &iov, &i), 0);
	KEXPECT_EQ(iov, nullptr);
	KEXPECT_EQ(i.iov, fast);
	KEXPECT_EQ(i.nr_segs, 2ul);
	KEXPECT_EQ(i.count, 8ul);
	KEXPECT_EQ(copy_to_iter("abcdefgh", 8, &i), 8ul);
	KEXPECT_MEMEQ(bufs[1], "efgh", 4);

	// One more than it holds: the iterator runs over a new array, which the
	// caller gets to free.
	iov = fast;
	KEXPECT_EQ(import_iovec(WRITE, uvec, 9, 8, &iov, &i), 0);
	KASSERT_TRUE(iov != nullptr && iov != fast);
	KEXPECT_EQ(i.iov, iov);
	KEXPECT_EQ(i.nr_segs, 9ul);
	KEXPECT_EQ(i.count, 36ul);
	KEXPECT_EQ(i.type, static_cast<int>(ITER_IOVEC | WRITE));
	kfree(iov);

	// Errors free the import's array and leave the caller nothing.
	user[8].iov_len = ~0ul;
	iov = fast;
	KEXPECT_EQ(import_iovec(READ, uvec, 9, 8, &iov, &i), -EINVAL);
	KEXPECT_EQ(iov, nullptr);
	iov = fast;
	KEXPECT_EQ(import_iovec(READ, uvec, UIO_MAXIOV + 1, 8, &iov, &i), -EINVAL);
	KEXPECT_EQ(iov, nullptr);

	compat_iovec cuser[2] = {{0x1000, 10}, {0x2000, 20}};
	auto cvec = user_ptr<const compat_iovec>::from_addr(reinterpret_cast<unsigned long>(cuser));
	iov = fast;
	KEXPECT_EQ(compat_import_iovec(READ, cvec, 2, 8, &iov, &i), 0);
	KEXPECT_EQ(iov, nullptr);
	KEXPECT_EQ(i.count, 30ul);
	KEXPECT_EQ(fast[1].iov_base.addr(), 0x2000ul);
	cuser[1].iov_len = -5;
	iov = fast;
	KEXPECT_EQ(compat_import_iovec(READ, cvec, 2, 8, &iov, &i), -EINVAL);
	KEXPECT_EQ(iov, nullptr);
}

// A user piece that faults part-way counts as not copied at all: the sum and
// the position cover the first segment only.
KTEST(iov_iter_user, checksumming_copy_stops_before_a_faulting_piece)
{
	test_mapping m;
	user_limit u;
	iov_iter i;
	setup(&i, READ);
	__wsum sum = 0;
	KEXPECT_EQ(csum_and_copy_to_iter(pattern, 60, &sum, &i), 10ul);
	KEXPECT_EQ(csum_fold(sum), csum_fold(csum_partial(pattern, 10, 0)));
	KEXPECT_EQ(i.iov, &vec[1]);
	KEXPECT_EQ(i.iov_offset, 0ul);

	char out[64];
	memcpy(tail_backing(100), pattern, 10);
	setup(&i, WRITE);
	sum = 0;
	KEXPECT_FALSE(csum_and_copy_from_iter_full(out, 60, &sum, &i));
	KEXPECT_EQ(sum, 0u);
	KEXPECT_EQ(i.count, 60ul);
	KEXPECT_EQ(csum_and_copy_from_iter(out, 60, &sum, &i), 10ul);
	KEXPECT_EQ(csum_fold(sum), csum_fold(csum_partial(pattern, 10, 0)));
	KEXPECT_EQ(i.count, 50ul);
}
