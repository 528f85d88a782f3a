// The printf engine: conversions, flags, widths, truncation.
#include <korva/ktest.h>
#include <korva/kernel.h>
#include <korva/slab.h>
#include <korva/sprintf.h>
#include <korva/string.h>

#include "format_check.h"

// The cases feed the engine formats the compiler rightly warns about.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-overflow"
#pragma GCC diagnostic ignored "-Wformat-truncation"
#pragma GCC diagnostic ignored "-Wformat-extra-args"


KTEST(vsprintf, integers)
{
	CHECK_FMT("-0042", "%05d", -42);
	CHECK_FMT("42   ", "%-05d", 42);
	CHECK_FMT("+0", "%+d", 0);
	CHECK_FMT(" 5", "% d", 5);
	CHECK_FMT("0xff", "%#x", 255);
	CHECK_FMT("0XFF", "%#X", 255);
	CHECK_FMT("010", "%#o", 8);
	CHECK_FMT("0", "%#o", 0);
	CHECK_FMT("0x00000001", "%#010x", 1);
	CHECK_FMT("0", "%.0d", 0);
	CHECK_FMT("007", "%.3d", 7);
	CHECK_FMT("100", "%2d", 100);
	CHECK_FMT("-1", "%hhd", 255);
	CHECK_FMT("0", "%hu", 65536);
	CHECK_FMT("-9223372036854775808", "%lld", LLONG_MIN);
	CHECK_FMT("18446744073709551615", "%llu", ULLONG_MAX);
	CHECK_FMT("4294967295", "%u", 0xffffffffu);
	CHECK_FMT("-2147483648", "%d", INT_MIN);
	CHECK_FMT("123456789", "%d", 123456789);
	CHECK_FMT("100000000", "%lu", 100000000ul);
	CHECK_FMT("9999999999999999", "%llu", 9999999999999999ull);
	CHECK_FMT("1 12 123 1234 12345 123456 1234567 12345678", "%d %d %d %d %d %d %d %d", 1, 12,
		  123, 1234, 12345, 123456, 1234567, 12345678);
	CHECK_FMT("-5 42 7fff", "%zd %zu %tx", static_cast<ssize_t>(-5), static_cast<size_t>(42),
		  static_cast<ptrdiff_t>(0x7fff));
	CHECK_FMT("%", "%%");
	// Width digits beyond the range of int wrap instead of overflowing.
	CHECK_FMT("1", "%4294967297d", 1);
}

KTEST(vsprintf, strings_and_chars)
{
	CHECK_FMT("   ab", "%5s", "ab");
	CHECK_FMT("ab   ", "%-5s", "ab");
	CHECK_FMT("a", "%.1s", "ab");
	CHECK_FMT("ab", "%.s", "ab");
	CHECK_FMT("1   ", "%*d", -4, 1);
	CHECK_FMT("", "%.*s", -1, "abc");
	CHECK_FMT("  x", "%3c", 'x');
	CHECK_FMT("x  ", "%-3c", 'x');
	CHECK_FMT("(null)", "%s", static_cast<const char *>(nullptr));
	CHECK_FMT("(nu", "%.3s", static_cast<const char *>(nullptr));
}

KTEST(vsprintf, truncation)
{
	char small[8];
	memset(small, 'Z', sizeof(small));
	KEXPECT_EQ(snprintf(small, 5, "hello world"), 11);
	KEXPECT_STREQ(small, "hell");
	KEXPECT_EQ(small[5], 'Z');
	KEXPECT_EQ(scnprintf(small, 5, "hello world"), 4);

	memset(small, 'Z', sizeof(small));
	KEXPECT_EQ(snprintf(small, 0, "abc"), 3);
	KEXPECT_EQ(small[0], 'Z');
	KEXPECT_EQ(scnprintf(small, 0, "abc"), 0);

	// Right-justified string that does not fit: blanks and the leading part.
	memset(small, 'Z', sizeof(small));
	KEXPECT_EQ(snprintf(small, 6, "%8s", "abc"), 8);
	KEXPECT_STREQ(small, "     ");
	KEXPECT_EQ(snprintf(small, 8, "%5s", "abcd"), 5);
	KEXPECT_STREQ(small, " abcd");
	KEXPECT_EQ(snprintf(small, 4, "%5s", "abcd"), 5);
	KEXPECT_STREQ(small, " ab");
}

KTEST(vsprintf, invalid_conversion_stops)
{
	CHECK_FMT("ab", "ab%nc", static_cast<int *>(nullptr));
	CHECK_FMT("x=", "x=%q%d", 5);
	CHECK_FMT("tail", "tail%");
}

KTEST(vsprintf, num_to_str)
{
	char b[8];
	KEXPECT_EQ(num_to_str(b, sizeof(b), 1234, 6), 6);
	KEXPECT_MEMEQ(b, "  1234", 6);
	KEXPECT_EQ(num_to_str(b, 3, 1234, 0), 0);
	KEXPECT_EQ(num_to_str(b, 4, 7, 5), 0);
}

KTEST(vsprintf, kasprintf_family)
{
	char *p = kasprintf(GFP_KERNEL, "%s-%05d", "abc", 42);
	KASSERT_TRUE(p);
	KEXPECT_STREQ(p, "abc-00042");
	kfree(p);

	auto kconst = [](const char *fmt, ...) {
		va_list ap;
		va_start(ap, fmt);
		const char *r = kvasprintf_const(GFP_KERNEL, fmt, ap);
		va_end(ap);
		return r;
	};
	static const char arg[] = "argument";
	const char *cases[][2] = {
		{kconst("no conversions"), "no conversions"},
		{kconst("%s", arg), arg},
		{kconst("%s!", arg), "argument!"},
		{kconst("%d%%", 50), "50%"},
	};
	for (const auto &c : cases) {
		KEXPECT_STREQ(c[0], c[1]);
		kfree_const(c[0]);
	}
}
