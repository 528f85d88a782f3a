// DMA pools: block geometry, the boundary rule, bad frees and busy
// buffers at destruction, and managed pools.
#include <korva/device.h>
#include <korva/dmapool.h>
#include <korva/ktest.h>
#include <korva/string.h>
#include "../../lib/tests/log_capture.h"

namespace {
device test_dev;
log_capture cap;

device *dev()
{
	device_initialize_msi(&test_dev, "dmatest", 0);
	return &test_dev;
}
} // namespace

KTEST(dmapool, geometry)
{
	static const struct {
		size_t size, align, boundary;
		bool ok;
		size_t block;
	} cases[] = {
		{2, 0, 0, true, 4},	{100, 64, 0, true, 128}, {100, 0, 64, false, 0},
		{0, 0, 0, false, 0},	{16, 3, 0, false, 0},	 {96, 0, 256, true, 96},
		{8192, 0, 0, true, 8192}, {64, 0, 96, false, 0},
	};
	for (auto &c : cases) {
		dma_pool *p = dma_pool_create("geom", dev(), c.size, c.align, c.boundary);
		KEXPECT_EQ(p != nullptr, c.ok);
		if (!p)
			continue;
		KEXPECT_EQ(p->size, c.block);
		KEXPECT_EQ(p->allocation, c.block > 4096 ? c.block : 4096ul);
		dma_pool_destroy(p);
	}
	KEXPECT_TRUE(dma_pool_create("nodev", nullptr, 16, 0, 0) == nullptr);
	dma_pool_destroy(nullptr);
}

// Blocks of 96 bytes under a 256-byte boundary sit at 0, 96, 256, 352,
// 512, ...: none crosses a multiple of 256, and every block of the buffer
// is handed out once before a second buffer is made.
KTEST(dmapool, blocks_never_cross_the_boundary)
{
	dma_pool *p = dma_pool_create("bound", dev(), 96, 0, 256);
	KASSERT_TRUE(p != nullptr);
	static void *blocks[64];
	static dma_addr_t handles[64];
	constexpr unsigned PER_BUFFER = 4096 / 256 * 2; // two blocks per 256 bytes
	for (unsigned i = 0; i < PER_BUFFER; i++) {
		blocks[i] = dma_pool_alloc(p, GFP_KERNEL, &handles[i]);
		KASSERT_TRUE(blocks[i] != nullptr);
	}
	char *base = static_cast<char *>(blocks[0]);
	for (unsigned i = 0; i < PER_BUFFER; i++) {
		size_t off = static_cast<size_t>(static_cast<char *>(blocks[i]) - base);
		KEXPECT_EQ(off, (i / 2) * 256 + (i % 2) * 96);
		KEXPECT_EQ(off / 256, (off + 95) / 256);
		KEXPECT_EQ(handles[i] - handles[0], off);
	}
	// A freed block comes back first, and zeroed when asked.
	memset(blocks[5], 0xff, 96);
	dma_pool_free(p, blocks[5], handles[5]);
	dma_addr_t h;
	void *again = dma_pool_zalloc(p, GFP_KERNEL, &h);
	KEXPECT_TRUE(again == blocks[5]);
	KEXPECT_EQ(h, handles[5]);
	static const char zero[96] = {};
	KEXPECT_MEMEQ(again, zero, 96);
	// The buffer is full: the 33rd block comes from a new one.
	blocks[PER_BUFFER] = dma_pool_alloc(p, GFP_KERNEL, &handles[PER_BUFFER]);
	KASSERT_TRUE(blocks[PER_BUFFER] != nullptr);
	size_t far = static_cast<size_t>(static_cast<char *>(blocks[PER_BUFFER]) - base);
	KEXPECT_TRUE(far >= 4096 || static_cast<char *>(blocks[PER_BUFFER]) < base);
	char text[256];
	show_pools(&test_dev, text, sizeof(text));
	KEXPECT_STREQ(text, "poolinfo - 0.1\nbound              33   84   96  2\n");
	for (unsigned i = 0; i < PER_BUFFER + 1; i++)
		dma_pool_free(p, blocks[i], handles[i]);
	show_pools(&test_dev, text, sizeof(text));
	KEXPECT_STREQ(text, "poolinfo - 0.1\nbound               0   84   96  2\n");
	dma_pool_destroy(p);
	show_pools(&test_dev, text, sizeof(text));
	KEXPECT_STREQ(text, "poolinfo - 0.1\n");
}

KTEST(dmapool, bad_free_and_busy_destroy)
{
	dma_pool *p = dma_pool_create("bad", dev(), 32, 0, 0);
	KASSERT_TRUE(p != nullptr);
	dma_addr_t h;
	void *b = dma_pool_alloc(p, GFP_KERNEL, &h);
	KASSERT_TRUE(b != nullptr);
	cap.start();
	dma_pool_free(p, b, h + 4096);
	cap.stop();
	KEXPECT_TRUE(cap.has("dmatest: dma_pool_free bad, "));
	KEXPECT_TRUE(cap.has(" (bad dma)\n"));
	// Nothing changed: the block is still out, the next one is fresh.
	dma_addr_t h2;
	void *b2 = dma_pool_alloc(p, GFP_KERNEL, &h2);
	KEXPECT_TRUE(b2 != b);
	dma_pool_free(p, b2, h2);
	// A buffer still in use is reported and left to the device.
	cap.start();
	dma_pool_destroy(p);
	cap.stop();
	KEXPECT_TRUE(cap.has("dmatest: dma_pool_destroy bad, "));
	KEXPECT_TRUE(cap.has(" busy\n"));
}

KTEST(dmapool, managed_pools_go_with_the_device)
{
	dma_pool *a = dmam_pool_create("m1", dev(), 64, 0, 0);
	dma_pool *b = dmam_pool_create("m2", &test_dev, 128, 0, 0);
	KASSERT_TRUE(a && b);
	char text[128];
	show_pools(&test_dev, text, sizeof(text));
	KEXPECT_STREQ(text, "poolinfo - 0.1\nm2                  0    0  128  0\nm1                  0    0   64  0\n");
	dmam_pool_destroy(a);
	show_pools(&test_dev, text, sizeof(text));
	KEXPECT_STREQ(text, "poolinfo - 0.1\nm2                  0    0  128  0\n");
	dmam_pool_release_all(&test_dev);
	show_pools(&test_dev, text, sizeof(text));
	KEXPECT_STREQ(text, "poolinfo - 0.1\n");
}
