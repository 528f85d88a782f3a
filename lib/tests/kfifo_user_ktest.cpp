// FIFO user copies that fault part-way: only whole elements count.
#include <korva/errno.h>
#include <korva/kfifo.h>
#include <korva/ktest.h>
#include <korva/string.h>

#include "test_user_page.h"

namespace {
u8 buf[64], dst[64];

void fill(char *p, unsigned n)
{
	for (unsigned i = 0; i < n; i++)
		p[i] = static_cast<char>('a' + i);
}
} // namespace

KTEST(kfifo_user, partial_faults)
{
	test_mapping m;
	fill(tail_backing(10), 10);
	__kfifo f;
	unsigned int copied = 0;

	// 4-byte elements, no wrap: 10 readable bytes of 16 give 2 elements.
	__kfifo_init(&f, buf, sizeof(buf), 4);
	KEXPECT_EQ(__kfifo_from_user(&f, tail<const void>(10), 16, &copied), -EFAULT);
	KEXPECT_EQ(copied, 8u);
	KEXPECT_EQ(kfifo_len(&f), 2u);
	KEXPECT_MEMEQ(buf, tail_backing(10), 8);

	// Bytes, wrapping: the first piece (4 bytes) lands, the second faults
	// after 6 of its 8 bytes.
	__kfifo_init(&f, buf, 16, 1);
	f.in = f.out = 12;
	KEXPECT_EQ(__kfifo_from_user(&f, tail<const void>(10), 12, &copied), -EFAULT);
	KEXPECT_EQ(copied, 10u);
	KEXPECT_EQ(kfifo_len(&f), 10u);

	// Out to a range of which 5 bytes are writable.
	KEXPECT_EQ(__kfifo_to_user(&f, tail(5), 10, &copied), -EFAULT);
	KEXPECT_EQ(copied, 5u);
	KEXPECT_EQ(kfifo_len(&f), 5u);
	KEXPECT_MEMEQ(tail_backing(5), tail_backing(10), 4); // the first piece held "abcd"

	// A record whose copy faults is not added; one whose read faults stays.
	__kfifo_init(&f, buf, sizeof(buf), 1);
	KEXPECT_EQ(__kfifo_from_user_r(&f, tail<const void>(10), 12, &copied, 1), -EFAULT);
	KEXPECT_EQ(copied, 0u);
	KEXPECT_TRUE(kfifo_is_empty(&f));
	KEXPECT_EQ(__kfifo_in_r(&f, "0123456789", 10, 1), 10u);
	KEXPECT_EQ(__kfifo_to_user_r(&f, tail(4), 10, &copied, 1), -EFAULT);
	KEXPECT_EQ(copied, 0u);
	KEXPECT_EQ(__kfifo_out_r(&f, dst, sizeof(dst), 1), 10u);
}
