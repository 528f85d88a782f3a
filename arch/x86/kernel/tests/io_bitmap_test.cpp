// The I/O bitmap arithmetic of ioperm: range checks and the used length.
#include <asm/io_bitmap.h>
#include <korva/ktest.h>
#include <korva/string.h>

namespace {
unsigned long bitmap[IO_BITMAP_LONGS];
void reset() { memset(bitmap, 0xff, sizeof(bitmap)); }
bool allowed(unsigned port) { return !(bitmap[port / 64] & (1ul << (port % 64))); }
} // namespace

KTEST(io_bitmap, ranges)
{
	struct {
		unsigned long from, num;
		bool ok;
	} cases[] = {
		{0x3f8, 8, true},   {65535, 1, true}, {65535, 2, false}, {10, 0, false},
		{0, 65536, true},   {1, 65536, false}, {~0ul, 2, false},  {65536, 1, false},
	};
	for (auto &c : cases)
		KEXPECT_EQ(ioperm_range_ok(c.from, c.num), c.ok);
}

KTEST(io_bitmap, used_length)
{
	reset();
	// Ports 0x3c0-0x3ff are the sixteenth long.
	KEXPECT_EQ(io_bitmap_update(bitmap, 0x3f8, 8, true), 128u);
	for (unsigned p = 0x3f0; p < 0x408; p++)
		KEXPECT_EQ(allowed(p), p >= 0x3f8 && p < 0x400);
	KEXPECT_EQ(io_bitmap_update(bitmap, 65535, 1, true), IO_BITMAP_BYTES);
	KEXPECT_TRUE(allowed(65535));
	KEXPECT_EQ(io_bitmap_update(bitmap, 65535, 1, false), 128u);
	// Denying every port again leaves one long.
	KEXPECT_EQ(io_bitmap_update(bitmap, 0x3f8, 8, false), 8u);
	KEXPECT_FALSE(allowed(0x3f8));
	KEXPECT_EQ(io_bitmap_update(bitmap, 0, 1, true), 8u);
	KEXPECT_TRUE(allowed(0));
}
