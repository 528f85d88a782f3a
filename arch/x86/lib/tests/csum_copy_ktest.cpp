// Copy-and-checksum against real faults: a page mapped next to one that
// faults, with the kernel's address limit standing in for a user's.
#include <korva/checksum.h>
#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/string.h>

#include "../../../../lib/tests/test_user_page.h"

namespace {
u8 src[256], dst[256];
const u8 zero[256] = {};

void fill(u8 *p, size_t n, u8 seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = static_cast<u8>(seed + 7 * i);
}
} // namespace

KTEST(csum_copy_fault, from_user)
{
	test_mapping m;
	fill(reinterpret_cast<u8 *>(tail_backing(100)), 100, 1);
	int err = 0;

	// Within the page: the sum of the bytes.
	__wsum s = csum_partial_copy_from_user(tail<const void>(100), dst, 100, 9, &err);
	KEXPECT_EQ(err, 0);
	KEXPECT_EQ(csum_fold(s), csum_fold(csum_partial(tail_backing(100), 100, 9)));

	// 100 readable bytes of 200: two words align the source, the bulk copy
	// faults, and everything it was to write is zeroed.
	memset(dst, 0xaa, sizeof(dst));
	csum_partial_copy_from_user(tail<const void>(100), dst, 200, 0, &err);
	KEXPECT_EQ(err, -EFAULT);
	KEXPECT_MEMEQ(dst, tail_backing(100), 4);
	KEXPECT_MEMEQ(dst + 4, zero, 196);
	KEXPECT_EQ(dst[200], 0xaau);

	// The fault in an aligning word: the word before it stays.
	memset(dst, 0xaa, sizeof(dst));
	err = 0;
	csum_partial_copy_from_user(tail<const void>(3), dst, 10, 0, &err);
	KEXPECT_EQ(err, -EFAULT);
	KEXPECT_MEMEQ(dst, tail_backing(3), 2);
	KEXPECT_MEMEQ(dst + 2, zero, 8);

	// Nothing readable at all, with a length past one 64-byte block.
	memset(dst, 0xaa, sizeof(dst));
	err = 0;
	csum_partial_copy_from_user(tail<const void>(0), dst, 150, 0, &err);
	KEXPECT_EQ(err, -EFAULT);
	KEXPECT_MEMEQ(dst, zero, 150);
}

KTEST(csum_copy_fault, to_user)
{
	test_mapping m;
	fill(src, sizeof(src), 3);
	int err = 0;

	// One word aligns the destination; the bulk copy then stores whole
	// 8-byte words up to the page's end before the fault.
	memset(tail_backing(50), 0, 50);
	csum_partial_copy_to_user(src, tail(50), 100, 0, &err);
	KEXPECT_EQ(err, -EFAULT);
	KEXPECT_MEMEQ(tail_backing(50), src, 50);

	// A faulting aligning word.
	err = 0;
	csum_partial_copy_to_user(src, tail(1), 10, 0, &err);
	KEXPECT_EQ(err, -EFAULT);

	err = 1;
	__wsum s = csum_partial_copy_to_user(src, tail(77), 77, 5, &err);
	KEXPECT_EQ(err, 0);
	KEXPECT_MEMEQ(tail_backing(77), src, 77);
	KEXPECT_EQ(csum_fold(s), csum_fold(csum_partial(src, 77, 5)));
}
