// String functions with kernel semantics.
#include <korva/ctype.h>
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/ktest.h>
#include <korva/string.h>

#include "guard_page.h"

KTEST(string, strscpy)
{
	char d[8];
	memset(d, 'Z', sizeof(d));
	KEXPECT_EQ(strscpy(d, "abc", 4), 3);
	KEXPECT_STREQ(d, "abc");
	KEXPECT_EQ(strscpy(d, "abc", 3), -E2BIG);
	KEXPECT_STREQ(d, "ab");
	memset(d, 'Z', sizeof(d));
	KEXPECT_EQ(strscpy(d, "abc", 0), -E2BIG);
	KEXPECT_EQ(d[0], 'Z');
	// Long strings take the word-at-a-time path on aligned buffers.
	char big[40];
	KEXPECT_EQ(strscpy(big, "0123456789abcdefghijklmnopqrstu", sizeof(big)), 31);
	KEXPECT_STREQ(big, "0123456789abcdefghijklmnopqrstu");
	KEXPECT_EQ(strscpy(big, "0123456789abcdefghijklmnopqrstu", 16), -E2BIG);
	KEXPECT_STREQ(big, "0123456789abcde");

	char p[12];
	memset(p, 'Z', sizeof(p));
	KEXPECT_EQ(strscpy_pad(p, "hi", sizeof(p)), 2);
	KEXPECT_EQ(memchr_inv(p + 2, 0, sizeof(p) - 2), nullptr);
}

KTEST(string, strscpy_stops_at_the_page_the_string_ends_in)
{
	// Strings that end just before an unmapped page, from unaligned starts:
	// a whole-word read past the string's page faults.
	guarded_page g;
	const unsigned from_end[] = {1, 5, 9, 13, 4095};
	for (unsigned n : from_end) {
		char *src = g.page + 4096 - n;
		memset(src, 'a', n - 1);
		src[n - 1] = '\0';
		char d[4096];
		KTEST_INFO("string of %u bytes ending at the page end\n", n - 1);
		KEXPECT_EQ(strscpy(d, src, sizeof(d)), static_cast<ssize_t>(n - 1));
		KEXPECT_EQ(memcmp(d, src, n), 0);
	}
}

KTEST(string, bounded_copies)
{
	char d[8] = "xxxxxxx";
	KEXPECT_EQ(strlcpy(d, "hello", 0), 5u);
	KEXPECT_EQ(d[0], 'x');
	KEXPECT_EQ(strlcpy(d, "hello world", sizeof(d)), 11u);
	KEXPECT_STREQ(d, "hello w");
	char c[8] = "ab";
	KEXPECT_EQ(strlcat(c, "cdefghij", sizeof(c)), 10u);
	KEXPECT_STREQ(c, "abcdefg");
	char n[8];
	memset(n, 'Z', sizeof(n));
	strncpy(n, "ab", 5);
	KEXPECT_MEMEQ(n, "ab\0\0\0ZZZ", 8);
	strncpy(n, "abcdefgh", 3);
	KEXPECT_MEMEQ(n, "abc\0\0ZZZ", 8);
	char cat[8] = "a";
	strncat(cat, "bcdef", 2);
	KEXPECT_STREQ(cat, "abc");
	char s[8];
	KEXPECT_EQ(stpcpy(s, "xyz"), s + 3);
}

KTEST(string, comparisons)
{
	KEXPECT_EQ(strcmp("a", "c"), -1);
	KEXPECT_EQ(strcmp("c", "a"), 1);
	KEXPECT_EQ(strcmp("\xff", "a"), 1);
	KEXPECT_EQ(strncmp("abcx", "abcy", 3), 0);
	KEXPECT_EQ(strncmp("abcx", "abcy", 4), -1);
	KEXPECT_EQ(strcasecmp("HeLLo", "hello"), 0);
	KEXPECT_LT(strcasecmp("a", "B"), 0);
	KEXPECT_EQ(strncasecmp("abc", "xyz", 0), 0);
	KEXPECT_EQ(strncasecmp("ABCd", "abce", 3), 0);
	// The result is the difference of the lower-cased bytes, also where one
	// string ends.
	KEXPECT_EQ(strncasecmp("", "A", 5), -'a');
	KEXPECT_EQ(strncasecmp("abC", "ab", 5), 'c');
	KEXPECT_EQ(strncasecmp("aX", "AZ", 5), 'x' - 'z');
	KEXPECT_EQ(strcasecmp("", "A"), -'a');
	KEXPECT_EQ(memcmp("ab\x80", "ab\x01", 3), 0x7f);
	KEXPECT_EQ(bcmp("same", "same", 4), 0);
	KEXPECT_TRUE(sysfs_streq("abc", "abc\n"));
	KEXPECT_TRUE(sysfs_streq("abc\n", "abc"));
	KEXPECT_FALSE(sysfs_streq("abc", "ab"));
	KEXPECT_TRUE(sysfs_streq("", "\n"));
	KEXPECT_FALSE(sysfs_streq("abc", "abc\n\n"));
}

KTEST(string, searching)
{
	const char *s = "hello, world";
	KEXPECT_EQ(strchr(s, 'o'), s + 4);
	KEXPECT_EQ(strchr(s, '\0'), s + 12);
	KEXPECT_EQ(strchr(s, 'z'), nullptr);
	KEXPECT_EQ(strrchr(s, 'o'), s + 8);
	KEXPECT_EQ(strchrnul(s, 'z'), s + 12);
	KEXPECT_EQ(strnchr(s, 4, 'o'), nullptr);
	KEXPECT_EQ(strnchr(s, 5, 'o'), s + 4);
	KEXPECT_EQ(strpbrk(s, " ,"), s + 5);
	KEXPECT_EQ(strspn("aabbc", "ab"), 4u);
	KEXPECT_EQ(strcspn("aabbc", "c"), 4u);
	KEXPECT_EQ(strstr(s, "wor"), s + 7);
	KEXPECT_EQ(strstr(s, ""), s);
	KEXPECT_EQ(strstr(s, "word"), nullptr);
	KEXPECT_EQ(strnstr(s, "world", 12), s + 7);
	KEXPECT_EQ(strnstr(s, "world", 11), nullptr);
	KEXPECT_EQ(strnstr(s, "", 0), s);
	KEXPECT_EQ(memchr(s, 'w', 12), s + 7);
	KEXPECT_EQ(memchr(s, 'w', 7), nullptr);

	char buf[40];
	memset(buf, 7, sizeof(buf));
	KEXPECT_EQ(memscan(buf, 1, sizeof(buf)), buf + sizeof(buf));
	KEXPECT_EQ(memchr_inv(buf, 7, sizeof(buf)), nullptr);
	for (size_t i = 0; i < sizeof(buf); i++) {
		buf[i] = 9;
		for (size_t off = 0; off < 3 && off <= i; off++)
			KEXPECT_EQ(memchr_inv(buf + off, 7, sizeof(buf) - off), buf + i);
		KEXPECT_EQ(memscan(buf, 9, sizeof(buf)), buf + i);
		buf[i] = 7;
	}
}

KTEST(string, splitting_and_trimming)
{
	char line[] = "a,,b";
	char *cur = line;
	KEXPECT_STREQ(strsep(&cur, ","), "a");
	KEXPECT_STREQ(strsep(&cur, ","), "");
	KEXPECT_STREQ(strsep(&cur, ","), "b");
	KEXPECT_EQ(cur, nullptr);
	KEXPECT_EQ(strsep(&cur, ","), nullptr);

	char t[] = " \t x y \n";
	char *r = strim(t);
	KEXPECT_STREQ(r, "x y");
	KEXPECT_EQ(t[0], ' ');
	KEXPECT_STREQ(skip_spaces("\xa0\t z"), "z");
	char rep[] = "a-b-c";
	KEXPECT_EQ(strreplace(rep, '-', '_'), rep + 5);
	KEXPECT_STREQ(rep, "a_b_c");
}

KTEST(string, match_string)
{
	static const char *const names[] = {"one", "two", nullptr, "four"};
	KEXPECT_EQ(match_string(names, 4, "two"), 1);
	KEXPECT_EQ(match_string(names, 4, "four"), -EINVAL);
	KEXPECT_EQ(__sysfs_match_string(names, 4, "two\n"), 1);
	KEXPECT_EQ(match_string(names, 4, "two\n"), -EINVAL);
}

KTEST(string, block_routines)
{
	// memmove through overlapping areas in both directions against a copy
	// made byte by byte through a temporary buffer.
	static u8 area[1600], expect[1600], tmp[800];
	for (size_t len = 0; len <= 700; len += (len < 80 ? 1 : 37)) {
		static const int shifts[] = {-9, -1, 1, 8, 33};
		for (int shift : shifts) {
			for (size_t i = 0; i < sizeof(area); i++)
				area[i] = expect[i] = static_cast<u8>(i * 7 + len);
			size_t src = 400, dst = 400 + shift;
			for (size_t i = 0; i < len; i++)
				tmp[i] = expect[src + i];
			for (size_t i = 0; i < len; i++)
				expect[dst + i] = tmp[i];
			KEXPECT_EQ(memmove(area + dst, area + src, len), area + dst);
			if (memcmp(area, expect, sizeof(area)) != 0) {
				KTEST_INFO("memmove len %zu shift %d\n", len, shift);
				KEXPECT_MEMEQ(area, expect, sizeof(area));
				return;
			}
		}
	}
	u8 f[9];
	memset(f, 0, sizeof(f));
	KEXPECT_EQ(memset(f, 0x1ff, 8), f);
	KEXPECT_MEMEQ(f, "\xff\xff\xff\xff\xff\xff\xff\xff\0", 9);
	memzero_explicit(f, sizeof(f));
	KEXPECT_EQ(memchr_inv(f, 0, sizeof(f)), nullptr);
}

KTEST(string, ctype)
{
	KEXPECT_TRUE(isspace(0xa0));
	KEXPECT_TRUE(isspace('\v'));
	KEXPECT_FALSE(isspace(0x85));
	KEXPECT_TRUE(isupper(0xc0));
	KEXPECT_FALSE(isupper(0xd7));
	KEXPECT_TRUE(islower(0xdf));
	KEXPECT_EQ(tolower(0xc0), 0xe0);
	KEXPECT_EQ(tolower('Q'), 'q');
	KEXPECT_EQ(toupper('q'), 'Q');
	KEXPECT_TRUE(isxdigit('F'));
	KEXPECT_FALSE(isxdigit('g'));
	KEXPECT_TRUE(ispunct('~'));
	KEXPECT_TRUE(iscntrl(0x7f));
}
