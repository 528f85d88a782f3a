// The early VGA console, on a machine with a VGA text screen.
#include <asm/early_console.h>
#include <asm/setup.h>
#include <korva/ktest.h>

namespace {
u16 cell(int x, int y)
{
	return static_cast<volatile u16 *>(__va(0xb8000))[y * max_xpos + x];
}
} // namespace

KTEST(early_vga, writes_wraps_and_scrolls)
{
	if (boot_params.screen_info.orig_video_isVGA != 1)
		KTEST_SKIP("no VGA text screen");
	max_xpos = boot_params.screen_info.orig_video_cols;
	max_ypos = boot_params.screen_info.orig_video_lines;
	KASSERT_EQ(max_xpos, 80);
	KASSERT_EQ(max_ypos, 25);

	current_xpos = 0;
	current_ypos = 0;
	early_vga_console.write(&early_vga_console, "Hi\r\nX", 5);
	KEXPECT_EQ(cell(0, 0), 0x0748);
	KEXPECT_EQ(cell(1, 0), 0x0769);
	KEXPECT_EQ(cell(0, 1), 0x0758);
	KEXPECT_EQ(current_xpos, 1);
	KEXPECT_EQ(current_ypos, 1);

	// A full row wraps to the next one.
	current_xpos = 79;
	current_ypos = 2;
	early_vga_console.write(&early_vga_console, "ab", 2);
	KEXPECT_EQ(cell(79, 2), 0x0761);
	KEXPECT_EQ(cell(0, 3), 0x0762);

	// Writing below the last row scrolls everything up by one.
	u16 row1 = cell(0, 1);
	current_xpos = 0;
	current_ypos = 25;
	early_vga_console.write(&early_vga_console, "Z", 1);
	KEXPECT_EQ(current_ypos, 24);
	KEXPECT_EQ(cell(0, 0), row1);
	KEXPECT_EQ(cell(0, 24), 0x075a);
	KEXPECT_EQ(cell(1, 24), 0x0720);
}
