// Bitmap text read from user memory that faults part-way, and user ranges
// refused by the address limit.
#include <korva/bitmap.h>
#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/string.h>

#include "test_user_page.h"

KTEST(bitmap_user, faults)
{
	test_mapping m;
	unsigned long map[1];

	// The text fills the page's end; a length past it reaches the fault.
	memcpy(tail_backing(4), "f,ff", 4);
	KEXPECT_EQ(bitmap_parse_user(tail<const char>(4), 4, map, 64), 0);
	KEXPECT_EQ(map[0], 0xf000000ffUL);
	KEXPECT_EQ(bitmap_parse_user(tail<const char>(4), 8, map, 64), -EFAULT);

	memcpy(tail_backing(5), "1-3,7", 5);
	KEXPECT_EQ(bitmap_parselist_user(tail<const char>(5), 5, map, 64), 0);
	KEXPECT_EQ(map[0], 0x8eUL);
	KEXPECT_EQ(bitmap_parselist_user(tail<const char>(5), 6, map, 64), -EFAULT);

	// A kernel address is not a user address once the limit is a user's.
	mm_segment_t old = get_fs();
	set_fs(USER_DS);
	KEXPECT_EQ(bitmap_parse_user(tail<const char>(4), 4, map, 64), -EFAULT);
	KEXPECT_EQ(bitmap_parselist_user(tail<const char>(5), 5, map, 64), -EFAULT);
	set_fs(old);
}
