// Binary printf and sscanf.
#include <korva/kernel.h>
#include <korva/ktest.h>
#include <korva/sprintf.h>
#include <korva/string.h>

#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-overflow"

namespace {
u32 bin[64];
char out[128];
} // namespace

KTEST(bprintf, packing_layout)
{
	KEXPECT_EQ(bprintf(bin, 64, "only text %%"), 0);
	KEXPECT_EQ(bstr_printf(out, sizeof(out), "only text %%", bin), 11);
	KEXPECT_STREQ(out, "only text %");

	// A 64-bit value after a byte starts at the next multiple of 4.
	memset(bin, 0xaa, sizeof(bin));
	KEXPECT_EQ(bprintf(bin, 64, "%c%llx", 'z', 0x1122334455667788ull), 3);
	const u8 *b = reinterpret_cast<const u8 *>(bin);
	KEXPECT_EQ(b[0], 'z');
	KEXPECT_EQ(bin[1], 0x55667788u);
	KEXPECT_EQ(bin[2], 0x11223344u);
	KEXPECT_EQ(bstr_printf(out, sizeof(out), "%c%llx", bin), 17);
	KEXPECT_STREQ(out, "z1122334455667788");

	// A NULL string packs as "(null)".
	KEXPECT_EQ(bprintf(bin, 64, "%s|%s", static_cast<char *>(nullptr), "ab"), 3);
	bstr_printf(out, sizeof(out), "%s|%s", bin);
	KEXPECT_STREQ(out, "(null)|ab");
	// So does a pointer into the last page of the address space.
	static const unsigned long near_null[] = {-4096UL, -1UL, 4095UL};
	for (unsigned long v : near_null) {
		bprintf(bin, 64, "%s", reinterpret_cast<char *>(v));
		bstr_printf(out, sizeof(out), "%s", bin);
		KEXPECT_STREQ(out, "(null)");
	}
}

KTEST(bprintf, round_trip)
{
	static const u8 mac[6] = {1, 2, 3, 4, 5, 6};
	void *kptr = reinterpret_cast<void *>(0xffffffff80001234ul);
#define RT(fmt, ...)                                                                             \
	do {                                                                                     \
		char want[128];                                                                  \
		int wn = snprintf(want, sizeof(want), fmt, __VA_ARGS__);                         \
		int words = bprintf(bin, 64, fmt, __VA_ARGS__);                                  \
		KEXPECT_LE(words, 64);                                                           \
		KEXPECT_EQ(bstr_printf(out, sizeof(out), fmt, bin), wn);                         \
		KEXPECT_STREQ(out, want);                                                        \
	} while (0)
	RT("%d %u %i %x %X %o", -5, 7u, 0x7fffffff, 0xabcu, 0xabcu, 8);
	RT("%hhd %hhu %hd %hu", -3, 250, -30000, 65000);
	RT("%ld %lu %lld %zd %zu %td", -1L, ~0UL, LLONG_MIN, static_cast<ssize_t>(-9),
	   static_cast<size_t>(9), static_cast<ptrdiff_t>(-1));
	RT("%*d|%-*d|%.*s|", 5, 42, 4, 7, 2, "abc");
	RT("%c%c%s%c", 'a', 'b', "mid", 'c');
	RT("%px %pS", kptr, kptr);
	RT("%pM %*phC", mac, 3, mac);
	RT("%10s|%pM|%d", "x", mac, 99);
}

KTEST(bprintf, sizes)
{
	static const u8 mac[6] = {1, 2, 3, 4, 5, 6};
	// Too small: the size needed is returned, and with it all is packed.
	int need = bprintf(bin, 1, "%s %d %pM", "hello", 12, mac);
	KEXPECT_EQ(need, 8);
	memset(bin, 0, sizeof(bin));
	KEXPECT_EQ(bprintf(bin, need, "%s %d %pM", "hello", 12, mac), need);
	bstr_printf(out, sizeof(out), "%s %d %pM", bin);
	KEXPECT_STREQ(out, "hello 12 01:02:03:04:05:06");

	// Texts that end exactly at the end of the array still fit.
	need = bprintf(nullptr, 0, "%s", "abc");
	KEXPECT_EQ(need, 1);
	memset(bin, 0xff, sizeof(bin));
	KEXPECT_EQ(bprintf(bin, need, "%s", "abc"), 1);
	bstr_printf(out, sizeof(out), "%s", bin);
	KEXPECT_STREQ(out, "abc");
	static const u8 three[3] = {0xab, 0xcd, 0xef};
	need = bprintf(nullptr, 0, "%*phN", 3, three); // 4 bytes for the width, 7 for the text
	KEXPECT_EQ(need, 3);
	memset(bin, 0xff, sizeof(bin));
	bprintf(bin, need, "%*phN", 3, three);
	bstr_printf(out, sizeof(out), "%*phN", bin);
	KEXPECT_STREQ(out, "abcdef");
	static const u8 v4[4] = {1, 2, 3, 45};
	need = bprintf(nullptr, 0, "%pI4", v4); // 8 characters and the NUL
	KEXPECT_EQ(need, 3);
	memset(bin, 0xff, sizeof(bin));
	bprintf(bin, need, "%pI4", v4);
	bstr_printf(out, sizeof(out), "%pI4", bin);
	KEXPECT_STREQ(out, "1.2.3.45");

	// Output size 0 counts the same, including pre-rendered text.
	bprintf(bin, 64, "%s-%pM-%d", "ab", mac, 5);
	KEXPECT_EQ(bstr_printf(nullptr, 0, "%s-%pM-%d", bin), 22);
	char tiny[4];
	KEXPECT_EQ(bstr_printf(tiny, sizeof(tiny), "%s-%pM-%d", bin), 22);
	KEXPECT_STREQ(tiny, "ab-");
}

KTEST(bprintf, sscanf_cases)
{
	int a = -1, b = -1;
	KEXPECT_EQ(sscanf("12 34", "%d %d", &a, &b), 2);
	KEXPECT_EQ(a, 12);
	KEXPECT_EQ(b, 34);
	b = -1;
	KEXPECT_EQ(sscanf("12 34", "%d,%d", &a, &b), 1);
	KEXPECT_EQ(b, -1);

	KEXPECT_EQ(sscanf("0x1f", "%i", &a), 1);
	KEXPECT_EQ(a, 31);
	KEXPECT_EQ(sscanf("0x1f", "%x", &a), 1);
	KEXPECT_EQ(a, 31);
	int n = -1;
	KEXPECT_EQ(sscanf("0x1f", "%d%n", &a, &n), 1);
	KEXPECT_EQ(a, 0);
	KEXPECT_EQ(n, 1);
	KEXPECT_EQ(sscanf("017", "%i", &a), 1);
	KEXPECT_EQ(a, 15);

	KEXPECT_EQ(sscanf("1234", "%2d%d", &a, &b), 2);
	KEXPECT_EQ(a, 12);
	KEXPECT_EQ(b, 34);
	unsigned u = 7;
	KEXPECT_EQ(sscanf("-5", "%u", &u), 0);
	KEXPECT_EQ(u, 7u);
	KEXPECT_EQ(sscanf("-5", "%d", &a), 1);
	KEXPECT_EQ(a, -5);
	KEXPECT_EQ(sscanf("-123", "%3d", &a), 1);
	KEXPECT_EQ(a, -12);
	KEXPECT_EQ(sscanf("0x12", "%3x", &a), 1);
	KEXPECT_EQ(a, 1);
	KEXPECT_EQ(sscanf("0x12", "%2x%n", &a, &n), 1);
	KEXPECT_EQ(a, 0);
	KEXPECT_EQ(n, 2);

	char s[8] = {};
	KEXPECT_EQ(sscanf("00:0a", "%2[^:]", s), 1);
	KEXPECT_STREQ(s, "00");
	KEXPECT_EQ(sscanf("00:0a", "%[^:]", s), 0);
	KEXPECT_EQ(sscanf("aab-c", "%5[ab-]", s), 1);
	KEXPECT_STREQ(s, "aab-");
	KEXPECT_EQ(sscanf("xy", "%3[ab]", s), 0);

	memset(s, 'Z', sizeof(s));
	KEXPECT_EQ(sscanf("ab", "%3c", s), 1);
	KEXPECT_EQ(s[0], 'a');
	KEXPECT_EQ(s[1], 'b');
	KEXPECT_EQ(s[2], 'Z');

	KEXPECT_EQ(sscanf("  word  rest", "%s %n", s, &n), 1);
	KEXPECT_STREQ(s, "word");
	KEXPECT_EQ(n, 8);
	KEXPECT_EQ(sscanf("abcdef", "%3s", s), 1);
	KEXPECT_STREQ(s, "abc");

	unsigned char hh;
	short h;
	long long ll;
	size_t z;
	KEXPECT_EQ(sscanf("300 70000 -9000000000 42", "%hhu %hd %lld %zu", &hh, &h, &ll, &z), 4);
	KEXPECT_EQ(hh, 44);
	KEXPECT_EQ(h, 4464);
	KEXPECT_EQ(ll, -9000000000ll);
	KEXPECT_EQ(z, 42u);
	// The most negative value: its magnitude exists only unsigned.
	KEXPECT_EQ(sscanf("-9223372036854775808", "%lld", &ll), 1);
	KEXPECT_EQ(ll, -9223372036854775807ll - 1);

	KEXPECT_EQ(sscanf("skip 5", "%*s %d", &a), 1);
	KEXPECT_EQ(a, 5);
	KEXPECT_EQ(sscanf("50%", "%d%%", &a), 1);
	KEXPECT_EQ(sscanf("7", "%0d", &a), 0);
	KEXPECT_EQ(sscanf("", "%n", &n), 0);
	KEXPECT_EQ(n, 0);
	KEXPECT_EQ(sscanf("9", "%d%d", &a, &b), 1);
	KEXPECT_EQ(sscanf("5", "%q", &a), 0);
	KEXPECT_EQ(sscanf("777 8", "%o %o", &a, &b), 1);
	KEXPECT_EQ(a, 0777);
}
