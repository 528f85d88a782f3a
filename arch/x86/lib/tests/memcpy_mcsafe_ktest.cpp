// The machine-check-safe copy against a source that runs into an unmapped
// page.
#include <korva/ktest.h>
#include <korva/string.h>

#include "../../../../lib/tests/test_user_page.h"

KTEST(memcpy_mcsafe, stops_at_the_unreadable_unit)
{
	test_mapping m;
	char dst[64];
	auto src = [](unsigned long n) { return reinterpret_cast<const char *>(tail<void>(n).addr()); };
	for (unsigned i = 0; i < 64; i++)
		tail_backing(64)[i] = static_cast<char>(i);

	// Whole copies succeed.
	KEXPECT_EQ(__memcpy_mcsafe(dst, src(64), 64), 0ul);
	KEXPECT_MEMEQ(dst, tail_backing(64), 64);
	KEXPECT_EQ(__memcpy_mcsafe(dst, src(5), 5), 0ul);

	struct {
		unsigned long avail, len, expect;
	} cases[] = {
		{8, 32, 24},  // aligned source, second word unreadable
		{16, 40, 24}, // third word
		{3, 3, 0},    // short copy inside the page
		{3, 7, 4},    // trailing bytes: the fourth byte faults
		{13, 30, 17}, // leading bytes then words: 5 leading, 1 word, then fault
		{0, 8, 8},    // nothing readable
	};
	for (const auto &c : cases) {
		unsigned long left = __memcpy_mcsafe(dst, src(c.avail) , c.len);
		if (left != c.expect)
			KTEST_INFO("%lu readable, copy of %lu\n", c.avail, c.len);
		KEXPECT_EQ(left, c.expect);
	}
}
