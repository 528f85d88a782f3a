// Sanitising the loader's parameter block.
#include <asm/bootparam.h>
#include <korva/ktest.h>
#include <korva/string.h>

namespace {
boot_params bp;

void fill(boot_params &b)
{
	memset(&b, 0xa5, sizeof(b));
	b.e820_entries = 3;
	b.e820_table[0] = {0, 0x9fc00, 1};
	b.hdr.version = 0x020f;
	b.hdr.cmd_line_ptr = 0x20000;
	b.ext_cmd_line_ptr = 0x1;
}
} // namespace

KTEST(bootparam, sentinel_clear_keeps_everything)
{
	fill(bp);
	bp.sentinel = 0;
	boot_params before;
	memcpy(&before, &bp, sizeof(bp));
	sanitize_boot_params(&bp);
	KEXPECT_MEMEQ(&bp, &before, sizeof(bp));
	KEXPECT_EQ(boot_cmd_line_ptr(&bp), 0x100020000ull);
}

KTEST(bootparam, sentinel_set_clears_unknown_fields)
{
	fill(bp);
	bp.sentinel = 0xff;
	sanitize_boot_params(&bp);
	KEXPECT_EQ(bp.sentinel, 0);
	KEXPECT_EQ(bp.ext_cmd_line_ptr, 0u);
	KEXPECT_EQ(bp.ext_ramdisk_image, 0u);
	KEXPECT_EQ(bp.ext_ramdisk_size, 0u);
	KEXPECT_EQ(bp.kbd_status, 0);
	KEXPECT_EQ(memchr_inv(&bp.edid_info, 0, sizeof(bp.edid_info)), nullptr);
	KEXPECT_EQ(memchr_inv(bp._pad4, 0, sizeof(bp._pad4)), nullptr);
	// Kept fields.
	KEXPECT_EQ(bp.e820_entries, 3);
	KEXPECT_EQ(bp.e820_table[0].size, 0x9fc00u);
	KEXPECT_EQ(bp.hdr.version, 0x020f);
	KEXPECT_EQ(bp.alt_mem_k, 0xa5a5a5a5u);
	KEXPECT_EQ(bp.screen_info.orig_x, 0xa5);
	// The high half of the command-line pointer is no longer honoured.
	KEXPECT_EQ(boot_cmd_line_ptr(&bp), 0x20000ull);
}
