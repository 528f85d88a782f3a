// Sizes, escaping, unescaping, hex conversion and hex-dump lines.
#include <korva/errno.h>
#include <korva/hexdump.h>
#include <korva/kernel.h>
#include <korva/printk.h>
#include <korva/ktest.h>
#include <korva/slab.h>
#include <korva/string.h>
#include <korva/string_helpers.h>

KTEST(string_helpers, get_size)
{
	static const struct {
		u64 size, blk;
		string_size_units units;
		const char *expect;
	} cases[] = {
		{1, 1000, STRING_UNITS_10, "1.00 kB"},
		{1536, 1, STRING_UNITS_2, "1.50 KiB"},
		{999999, 1, STRING_UNITS_10, "1000 kB"},
		{0, 1, STRING_UNITS_10, "0 B"},
		{5, 0, STRING_UNITS_2, "0 B"},
		{1ull << 33, 512, STRING_UNITS_2, "4.00 TiB"},
		{12345, 1, STRING_UNITS_10, "12.3 kB"},
		{999, 1, STRING_UNITS_10, "999 B"},
		{1048575, 1, STRING_UNITS_2, "1024 KiB"},
		{~0ull, ~0ull, STRING_UNITS_10, "340 UNK"},
	};
	char buf[24];
	for (const auto &c : cases) {
		KTEST_INFO("size %llu x %llu\n", static_cast<unsigned long long>(c.size), static_cast<unsigned long long>(c.blk));
		string_get_size(c.size, c.blk, c.units, buf, sizeof(buf));
		KEXPECT_STREQ(buf, c.expect);
	}
}

KTEST(string_helpers, escape)
{
	static const struct {
		const char *in;
		size_t len;
		unsigned flags;
		const char *only;
		const char *expect;
	} cases[] = {
		{"\t", 1, ESCAPE_SPACE, nullptr, "\\t"},
		{"\xff", 1, ESCAPE_OCTAL, nullptr, "\\377"},
		{"\xff", 1, ESCAPE_HEX, nullptr, "\\xff"},
		{"a\nb", 3, ESCAPE_ANY, "\t", "a\nb"},
		{"a\n\tb", 4, ESCAPE_ANY, "\t", "a\n\\tb"},
		{"\\\a\033", 3, ESCAPE_SPECIAL, nullptr, "\\\\\\a\\e"},
		{"x\0y", 3, ESCAPE_NULL, nullptr, "x\\0y"},
		{"\x01" "a", 2, ESCAPE_ANY_NP, nullptr, "\\001a"},
		{"\x01\n", 2, ESCAPE_SPACE, nullptr, "\x01\\n"},
		{"a b", 3, ESCAPE_OCTAL | ESCAPE_NP, nullptr, "a b"},
	};
	char buf[32];
	for (const auto &c : cases) {
		KTEST_INFO("escape flags %#x\n", c.flags);
		int n = string_escape_mem(c.in, c.len, buf, sizeof(buf), c.flags, c.only);
		KASSERT_EQ(n, static_cast<int>(strlen(c.expect)));
		buf[n] = '\0';
		KEXPECT_STREQ(buf, c.expect);
	}
	// Measuring writes nothing; a short buffer gets the start and the full count.
	KEXPECT_EQ(string_escape_mem("\t\t", 2, nullptr, 0, ESCAPE_SPACE, nullptr), 4);
	memset(buf, 'Z', sizeof(buf));
	KEXPECT_EQ(string_escape_mem("\t\t", 2, buf, 3, ESCAPE_SPACE, nullptr), 4);
	KEXPECT_MEMEQ(buf, "\\t\\Z", 4);

	char *q = kstrdup_quotable("a\"b\\\n", GFP_KERNEL);
	KEXPECT_STREQ(q, "a\\x22b\\x5c\\x0a");
	kfree(q);
	KEXPECT_EQ(kstrdup_quotable(nullptr, GFP_KERNEL), nullptr);
}

KTEST(string_helpers, unescape)
{
	static const struct {
		const char *in;
		unsigned flags;
		const char *expect;
	} cases[] = {
		{"\\101", UNESCAPE_OCTAL, "A"},
		{"\\400", UNESCAPE_OCTAL, " 0"},
		{"\\1012", UNESCAPE_OCTAL, "A2"},
		{"\\x41\\x4g", UNESCAPE_HEX, "A\x04g"},
		{"\\xz", UNESCAPE_HEX, "\\xz"},
		{"\\n\\t", UNESCAPE_SPACE, "\n\t"},
		{"\\n", UNESCAPE_OCTAL, "\\n"},
		{"\\\"\\\\\\a\\e", UNESCAPE_SPECIAL, "\"\\\a\033"},
		{"end\\", UNESCAPE_ANY, "end\\"},
	};
	char src[32], dst[32];
	for (const auto &c : cases) {
		KTEST_INFO("unescape \"%s\"\n", c.in);
		memcpy(src, c.in, strlen(c.in) + 1);
		int n = string_unescape(src, dst, sizeof(dst), c.flags);
		KEXPECT_STREQ(dst, c.expect);
		KEXPECT_EQ(n, static_cast<int>(strlen(c.expect)));
	}
	// In place, and bounded by the destination size.
	memcpy(src, "a\\tb", 5);
	KEXPECT_EQ(string_unescape_any_inplace(src), 3);
	KEXPECT_STREQ(src, "a\tb");
	memcpy(src, "abcdef", 7);
	KEXPECT_EQ(string_unescape(src, dst, 4, UNESCAPE_ANY), 3);
	KEXPECT_STREQ(dst, "abc");
}

KTEST(string_helpers, hex)
{
	KEXPECT_EQ(hex_to_bin('7'), 7);
	KEXPECT_EQ(hex_to_bin('F'), 15);
	KEXPECT_EQ(hex_to_bin('g'), -1);
	u8 out[4] = {};
	KEXPECT_EQ(hex2bin(out, "a1B2", 2), 0);
	KEXPECT_EQ(out[0], 0xa1);
	KEXPECT_EQ(out[1], 0xb2);
	KEXPECT_EQ(hex2bin(out, "1g", 1), -EINVAL);
	KEXPECT_EQ(hex2bin(out, "55x", 2), -EINVAL);
	KEXPECT_EQ(out[0], 0x55); // bytes before the bad digit are stored
	KEXPECT_EQ(hex2bin(out, "", 1), -EINVAL);
	char txt[8] = {};
	static const u8 bytes[] = {0x0f, 0xa0, 0x5c};
	KEXPECT_EQ(bin2hex(txt, bytes, 3), txt + 6);
	KEXPECT_STREQ(txt, "0fa05c");
}

KTEST(string_helpers, hex_dump_line)
{
	char line[140];
	static const u8 ab[] = {0x41, 0x42};
	int n = hex_dump_to_buffer(ab, 2, 16, 1, line, sizeof(line), true);
	KEXPECT_EQ(n, 51);
	KEXPECT_EQ(strlen(line), 51u);
	KEXPECT_MEMEQ(line, "41 42 ", 6);
	KEXPECT_STREQ(line + 49, "AB");

	static const u8 six[] = {1, 2, 3, 4, 5, 6};
	hex_dump_to_buffer(six, 6, 16, 4, line, sizeof(line), false);
	KEXPECT_STREQ(line, "01 02 03 04 05 06");

	u8 data[40];
	for (int i = 0; i < 40; i++)
		data[i] = static_cast<u8>(i + 0x7c);
	hex_dump_to_buffer(data, 40, 16, 4, line, sizeof(line), true);
	KEXPECT_STREQ(line, "7f7e7d7c 83828180 87868584 8b8a8988  |}~.............");
	hex_dump_to_buffer(data, 16, 32, 8, line, sizeof(line), false);
	KEXPECT_STREQ(line, "838281807f7e7d7c 8b8a898887868584");
	hex_dump_to_buffer(data, 4, 16, 2, line, sizeof(line), false);
	KEXPECT_STREQ(line, "7d7c 7f7e");

	// Too small a buffer: cut, terminated, and the full length returned.
	memset(line, 'Z', sizeof(line));
	KEXPECT_EQ(hex_dump_to_buffer(ab, 2, 16, 1, line, 4, false), 5);
	KEXPECT_STREQ(line, "41 ");
	KEXPECT_EQ(hex_dump_to_buffer(data, 8, 16, 4, line, 6, false), 17);
	KEXPECT_EQ(hex_dump_to_buffer(ab, 2, 16, 1, line, 0, true), 51);
	KEXPECT_EQ(hex_dump_to_buffer(ab, 0, 16, 1, line, sizeof(line), true), 0);
	KEXPECT_STREQ(line, "");

	print_hex_dump(KERN_DEBUG, "dump: ", DUMP_PREFIX_OFFSET, 16, 1, data, 20, true);
}
