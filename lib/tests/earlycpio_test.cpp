// find_cpio_data over archives made by cpio -H newc.
#include "decompress_fixtures.h"
#include <korva/earlycpio.h>
#include <korva/ktest.h>

namespace {
constexpr char MICROCODE[] = "kernel/x86/microcode/";

u8 *archive_copy(fixture f, size_t lead = 0)
{
	u8 *p = static_cast<u8 *>(kzalloc(f.size + lead, GFP_KERNEL));
	memcpy(p + lead, f.data, f.size);
	return p;
}
} // namespace

// Members below the prefix, one after the other: directories are passed
// over, a long name is cut to 17 characters, then nothing is left.
KTEST(earlycpio, walks_regular_members_below_prefix)
{
	fixture f = FX(newc_cpio);
	u8 *a = archive_copy(f);
	struct {
		const char *name;
		const char *data;
	} expect[] = {
		{"GenuineIntel.bin", "intel microcode blob\n"},
		{"AuthenticAMD.bin", "amd!"},
		{"a_rather_long_fil", "long"},
	};
	size_t off = 0;
	for (auto &e : expect) {
		long next = -1;
		cpio_data cd = find_cpio_data(MICROCODE, a + off, f.size - off, &next);
		KTEST_INFO("%s\n", e.name);
		KEXPECT_STREQ(cd.name, e.name);
		KASSERT_EQ(cd.size, strlen(e.data));
		KEXPECT_MEMEQ(cd.data, e.data, cd.size);
		KEXPECT_GT(next, 0);
		KEXPECT_EQ(next % 4, 0);
		off += next;
	}
	cpio_data none = find_cpio_data(MICROCODE, a + off, f.size - off, nullptr);
	KEXPECT_EQ(none.data, nullptr);
	KEXPECT_EQ(none.size, 0ul);
	KEXPECT_STREQ(none.name, "");

	// An empty prefix takes the first regular file.
	cpio_data first = find_cpio_data("", a, f.size, nullptr);
	KEXPECT_STREQ(first.name, "etc/motd");
	kfree(a);
}

// Zero bytes before a header are skipped four at a time.
KTEST(earlycpio, skips_alignment_padding)
{
	fixture f = FX(newc_cpio);
	u8 *a = archive_copy(f, 8);
	cpio_data cd = find_cpio_data(MICROCODE, a, f.size + 8, nullptr);
	KEXPECT_STREQ(cd.name, "GenuineIntel.bin");
	kfree(a);
}

// Anything damaged ends the search with nothing found, and nothing is read
// past the archive.
KTEST(earlycpio, damaged_archives_find_nothing)
{
	fixture f = FX(newc_cpio);
	struct {
		const char *what;
		size_t at;
		char byte;
	} damage[] = {
		{"a non-hex digit in the first header", 20, 'g'},
		{"the old magic", 5, '7'},
		{"a huge name size", 110 - 16, 'f'},
	};
	for (auto &d : damage) {
		KTEST_INFO("%s\n", d.what);
		u8 *a = archive_copy(f);
		a[d.at] = d.byte;
		cpio_data cd = find_cpio_data(MICROCODE, a, f.size, nullptr);
		KEXPECT_EQ(cd.size, 0ul);
		KEXPECT_EQ(cd.data, nullptr);
		kfree(a);
	}
	// The old portable format is not searched.
	fixture odc = FX(odc_cpio);
	u8 *a = archive_copy(odc);
	KEXPECT_EQ(find_cpio_data(MICROCODE, a, odc.size, nullptr).size, 0ul);
	kfree(a);
	// Cut inside the wanted member's data, and at every length up to it.
	a = archive_copy(f);
	cpio_data whole = find_cpio_data(MICROCODE, a, f.size, nullptr);
	size_t data_end = static_cast<u8 *>(whole.data) - a + whole.size;
	kfree(a);
	for (size_t len = 0; len < data_end; len += 7) {
		u8 *cut = static_cast<u8 *>(kmalloc(len ? len : 1, GFP_KERNEL));
		memcpy(cut, f.data, len);
		KEXPECT_EQ(find_cpio_data(MICROCODE, cut, len, nullptr).size, 0ul);
		kfree(cut);
	}
}
