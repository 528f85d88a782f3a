// Byte and record FIFOs: sizing, wrap-around of pieces and counters, records,
// user copies and scatter-gather preparation.
#include <korva/errno.h>
#include <korva/kfifo.h>
#include <korva/ktest.h>
#include <korva/mm_types.h>
#include <korva/scatterlist.h>
#include <korva/string.h>

#include "test_user.h"

KTEST(kfifo, sizing)
{
	__kfifo f;
	KEXPECT_EQ(__kfifo_alloc(&f, 100, 1, GFP_KERNEL), 0);
	KEXPECT_EQ(kfifo_size(&f), 128u);
	__kfifo_free(&f);
	KEXPECT_EQ(__kfifo_alloc(&f, 1, 1, GFP_KERNEL), -EINVAL);
	KEXPECT_EQ(f.data, nullptr);
	// Above 2^31 the rounded size does not fit the counters' range.
	KEXPECT_EQ(__kfifo_alloc(&f, 0x80000001u, 1, GFP_KERNEL), -EINVAL);
	KEXPECT_EQ(f.data, nullptr);
	KEXPECT_EQ(f.mask, 0u);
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

namespace {
void fill(u8 *p, unsigned n, u8 seed)
{
	for (unsigned i = 0; i < n; i++)
		p[i] = static_cast<u8>(seed + 3 * i);
}
// Any copy of more than 3 bytes from here wraps the address space.
const auto not_user = user_ptr<u8>::from_addr(~0ul - 2);
} // namespace

KTEST(kfifo, user_copies)
{
	kernel_as_user ku;
	static u8 buf[64];
	u8 src[100], dst[100];
	fill(src, sizeof(src), 1);
	__kfifo f;
	unsigned int copied = 77;

	// Elements of 4 bytes: 16 fit, the copy wraps, a partial element is not
	// taken.
	__kfifo_init(&f, buf, sizeof(buf), 4);
	f.in = f.out = 13;
	KEXPECT_EQ(__kfifo_from_user(&f, as_user<const u8>(src), 22, &copied), 0);
	KEXPECT_EQ(copied, 20u);
	KEXPECT_EQ(kfifo_len(&f), 5u);
	KEXPECT_MEMEQ(buf + 13 * 4, src, 12);
	KEXPECT_MEMEQ(buf, src + 12, 8);
	KEXPECT_EQ(__kfifo_from_user(&f, as_user<const u8>(src), 100, &copied), 0);
	KEXPECT_EQ(copied, 44u); // the 11 free elements
	memset(dst, 0, sizeof(dst));
	KEXPECT_EQ(__kfifo_to_user(&f, as_user(dst), 30, &copied), 0);
	KEXPECT_EQ(copied, 28u);
	KEXPECT_MEMEQ(dst, src, 20);
	KEXPECT_MEMEQ(dst + 20, src, 8);
	KEXPECT_EQ(kfifo_len(&f), 9u);

	// Ranges that are not user memory: nothing moves.
	KEXPECT_EQ(__kfifo_to_user(&f, not_user, 8, &copied), -EFAULT);
	KEXPECT_EQ(copied, 0u);
	KEXPECT_EQ(kfifo_len(&f), 9u);
	KEXPECT_EQ(__kfifo_out(&f, dst, 100), 9u);
	KEXPECT_EQ(__kfifo_from_user(&f, not_user, 8, &copied), -EFAULT);
	KEXPECT_EQ(copied, 0u);
	KEXPECT_TRUE(kfifo_is_empty(&f));
}

KTEST(kfifo, user_records)
{
	kernel_as_user ku;
	static u8 buf[16];
	u8 src[300], dst[300];
	fill(src, sizeof(src), 9);
	__kfifo f;
	unsigned int copied = 77;
	__kfifo_init(&f, buf, sizeof(buf), 1);

	KEXPECT_EQ(__kfifo_to_user_r(&f, as_user(dst), 10, &copied, 1), 0); // empty
	KEXPECT_EQ(copied, 0u);
	KEXPECT_EQ(__kfifo_from_user_r(&f, as_user<const u8>(src), 20, &copied, 1), 0); // too big
	KEXPECT_EQ(copied, 0u);
	KEXPECT_TRUE(kfifo_is_empty(&f));
	KEXPECT_EQ(__kfifo_from_user_r(&f, as_user<const u8>(src), 5, &copied, 1), 0);
	KEXPECT_EQ(copied, 5u);
	KEXPECT_EQ(__kfifo_from_user_r(&f, not_user, 5, &copied, 1), -EFAULT);
	KEXPECT_EQ(copied, 0u);
	KEXPECT_EQ(kfifo_len(&f), 6u);

	// A fault keeps the record; a short read drops the rest of it.
	KEXPECT_EQ(__kfifo_to_user_r(&f, not_user, 5, &copied, 1), -EFAULT);
	KEXPECT_EQ(copied, 0u);
	KEXPECT_EQ(kfifo_len(&f), 6u);
	KEXPECT_EQ(__kfifo_to_user_r(&f, as_user(dst), 3, &copied, 1), 0);
	KEXPECT_EQ(copied, 3u);
	KEXPECT_MEMEQ(dst, src, 3);
	KEXPECT_TRUE(kfifo_is_empty(&f));
}

KTEST(kfifo, dma_lists)
{
	page *pg = alloc_pages(GFP_KERNEL, 1);
	KASSERT_NE(pg, nullptr);
	__kfifo f;
	__kfifo_init(&f, page_address(pg), 2 * PAGE_SIZE, 1);
	scatterlist sgl[4];
	sg_init_table(sgl, 4);

	// Free space that wraps: the tail of the second page, then the start.
	f.in = f.out = 2 * PAGE_SIZE - 100;
	KEXPECT_EQ(__kfifo_dma_in_prepare(&f, sgl, 4, 300), 2u);
	KEXPECT_EQ(sg_page(&sgl[0]), pg + 1);
	KEXPECT_EQ(sgl[0].offset, PAGE_SIZE - 100);
	KEXPECT_EQ(sgl[0].length, 100u);
	KEXPECT_EQ(sg_page(&sgl[1]), pg);
	KEXPECT_EQ(sgl[1].offset, 0u);
	KEXPECT_EQ(sgl[1].length, 200u);
	KEXPECT_EQ(__kfifo_dma_in_prepare(&f, sgl, 1, 300), 1u);
	KEXPECT_EQ(__kfifo_dma_out_prepare(&f, sgl, 4, 300), 0u); // nothing to read

	// Contiguous pages make one entry across the page boundary.
	f.in = f.out = PAGE_SIZE - 50;
	KEXPECT_EQ(__kfifo_dma_in_prepare(&f, sgl, 4, 300), 1u);
	KEXPECT_EQ(sg_page(&sgl[0]), pg);
	KEXPECT_EQ(sgl[0].offset, PAGE_SIZE - 50);
	KEXPECT_EQ(sgl[0].length, 300u);
	f.in += 300; // the device's transfer
	KEXPECT_EQ(__kfifo_dma_out_prepare(&f, sgl, 4, 1000), 1u);
	KEXPECT_EQ(sgl[0].length, 300u);

	// The second piece continues past a chain link, not into it.
	scatterlist a[2], b[2];
	sg_init_table(a, 2);
	sg_init_table(b, 2);
	sg_chain(a, 2, b);
	f.in = f.out = 2 * PAGE_SIZE - 100;
	KEXPECT_EQ(__kfifo_dma_in_prepare(&f, a, 3, 300), 2u);
	KEXPECT_EQ(a[0].length, 100u);
	KEXPECT_TRUE(sg_is_chain(&a[1]));
	KEXPECT_EQ(b[0].length, 200u);
	__free_pages(pg, 1);
}

KTEST(kfifo, dma_records)
{
	page *pg = alloc_page(GFP_KERNEL);
	KASSERT_NE(pg, nullptr);
	u8 *buf = static_cast<u8 *>(page_address(pg));
	__kfifo f;
	__kfifo_init(&f, buf, 64, 1);
	scatterlist sgl[2];
	sg_init_table(sgl, 2);

	// The entries start after the length prefix.
	KEXPECT_EQ(__kfifo_dma_in_prepare_r(&f, sgl, 2, 10, 2), 1u);
	KEXPECT_EQ(sg_page(&sgl[0]), pg);
	KEXPECT_EQ(sgl[0].offset, 2u);
	KEXPECT_EQ(sgl[0].length, 10u);
	KEXPECT_EQ(__kfifo_dma_in_prepare_r(&f, sgl, 2, 63, 2), 0u); // no room
	memset(buf + 2, 'r', 10);
	__kfifo_dma_in_finish_r(&f, 10, 2);
	KEXPECT_EQ(kfifo_len(&f), 12u);
	KEXPECT_EQ(__kfifo_len_r(&f, 2), 10u);

	KEXPECT_EQ(__kfifo_dma_out_prepare_r(&f, sgl, 2, 20, 2), 0u); // more than is there
	KEXPECT_EQ(__kfifo_dma_out_prepare_r(&f, sgl, 2, 10, 2), 1u);
	KEXPECT_EQ(sgl[0].offset, 2u);
	KEXPECT_EQ(sgl[0].length, 10u);
	__kfifo_dma_out_finish_r(&f, 2);
	KEXPECT_TRUE(kfifo_is_empty(&f));
	__free_page(pg);
}
