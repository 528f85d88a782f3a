// Byte and record FIFOs: sizing, wrap-around of pieces and counters, records.
#include <korva/errno.h>
#include <korva/kfifo.h>
#include <korva/ktest.h>
#include <korva/string.h>

KTEST(kfifo, sizing)
{
	__kfifo f;
	KEXPECT_EQ(__kfifo_alloc(&f, 100, 1, GFP_KERNEL), 0);
	KEXPECT_EQ(kfifo_size(&f), 128u);
	__kfifo_free(&f);
	KEXPECT_EQ(__kfifo_alloc(&f, 1, 1, GFP_KERNEL), -EINVAL);
	KEXPECT_EQ(f.data, nullptr);
	static u8 buf[100];
	KEXPECT_EQ(__kfifo_init(&f, buf, sizeof(buf), 4), 0);
	KEXPECT_EQ(kfifo_size(&f), 16u);
	KEXPECT_EQ(__kfifo_init(&f, buf, 7, 4), -EINVAL);
}

KTEST(kfifo, wraparound)
{
	static u8 buf[16];
	__kfifo f;
	__kfifo_init(&f, buf, sizeof(buf), 1);
	// Counters near 2^32: used and free stay right across the wrap.
	f.in = f.out = 0xfffffffcu;
	u8 src[10], dst[10];
	for (int i = 0; i < 10; i++)
		src[i] = i + 1;
	KEXPECT_EQ(__kfifo_in(&f, src, 10), 10u); // 4 bytes at the end, 6 at the start
	KEXPECT_EQ(buf[15], 4);
	KEXPECT_EQ(buf[0], 5);
	KEXPECT_EQ(kfifo_len(&f), 10u);
	KEXPECT_EQ(kfifo_avail(&f), 6u);
	KEXPECT_EQ(__kfifo_in(&f, src, 10), 6u);
	KEXPECT_EQ(__kfifo_out(&f, dst, 10), 10u);
	KEXPECT_MEMEQ(dst, src, 10);
	KEXPECT_EQ(__kfifo_out_peek(&f, dst, 10), 6u);
	KEXPECT_EQ(__kfifo_out(&f, dst, 10), 6u);
	KEXPECT_TRUE(kfifo_is_empty(&f));
	KEXPECT_LT(f.in, 0x10u); // the counter wrapped
}

KTEST(kfifo, records)
{
	__kfifo f;
	KASSERT_EQ(__kfifo_alloc(&f, 512, 1, GFP_KERNEL), 0);
	static u8 big[300], out[300];
	for (int i = 0; i < 300; i++)
		big[i] = i;
	u8 small[10];
	KEXPECT_EQ(__kfifo_out_r(&f, small, 10, 1), 0u);
	KEXPECT_EQ(__kfifo_in_r(&f, big, 300, 1), 255u);
	KEXPECT_EQ(__kfifo_len_r(&f, 1), 255u);
	KEXPECT_EQ(__kfifo_in_r(&f, big, 3, 2), 3u);
	KEXPECT_EQ(__kfifo_out_r(&f, small, 10, 1), 10u); // the rest of the record is dropped
	KEXPECT_MEMEQ(small, big, 10);
	KEXPECT_EQ(__kfifo_out_peek_r(&f, out, 300, 2), 3u);
	KEXPECT_EQ(__kfifo_out_r(&f, out, 300, 2), 3u);
	KEXPECT_TRUE(kfifo_is_empty(&f));
	// A record that does not fit is not added at all.
	KEXPECT_EQ(__kfifo_in_r(&f, big, 255, 2), 255u);
	KEXPECT_EQ(__kfifo_in_r(&f, big, 255, 2), 0u);
	__kfifo_skip_r(&f, 2);
	KEXPECT_TRUE(kfifo_is_empty(&f));
	__kfifo_free(&f);
}
