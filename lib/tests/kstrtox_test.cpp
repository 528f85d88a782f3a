// Strict and lenient integer conversion.
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/kstrtox.h>
#include <korva/ktest.h>

#include "test_user.h"
#include <korva/string.h>

KTEST(kstrtox, unsigned_cases)
{
	static const struct {
		const char *s;
		unsigned base;
		int err;
		unsigned long long val;
	} cases[] = {
		{"42", 10, 0, 42},
		{"42\n", 10, 0, 42},
		{"+42", 10, 0, 42},
		{"42\n\n", 10, -EINVAL, 0},
		{" 42", 10, -EINVAL, 0},
		{"42x", 10, -EINVAL, 0},
		{"", 10, -EINVAL, 0},
		{"\n", 10, -EINVAL, 0},
		{"-1", 10, -EINVAL, 0},
		{"0x", 0, -EINVAL, 0},
		{"0x10", 0, 0, 16},
		{"010", 0, 0, 8},
		{"08", 0, -EINVAL, 0},
		{"0x1F", 16, 0, 31},
		{"1f", 16, 0, 31},
		{"18446744073709551615", 10, 0, ULLONG_MAX},
		{"18446744073709551616", 10, -ERANGE, 0},
		{"99999999999999999999999", 10, -ERANGE, 0},
		{"0xffffffffffffffff", 0, 0, ULLONG_MAX},
		{"0x10000000000000000", 0, -ERANGE, 0},
		{"1777777777777777777777", 8, 0, ULLONG_MAX},
		{"2000000000000000000000", 8, -ERANGE, 0},
	};
	for (const auto &c : cases) {
		unsigned long long v = 0xdead;
		KTEST_INFO("kstrtoull(\"%s\", %u)\n", c.s, c.base);
		KEXPECT_EQ(kstrtoull(c.s, c.base, &v), c.err);
		KEXPECT_EQ(v, c.err ? 0xdeadull : c.val);
	}
}

KTEST(kstrtox, narrow_types)
{
	unsigned u = 7;
	KEXPECT_EQ(kstrtouint("4294967295", 10, &u), 0);
	KEXPECT_EQ(u, 4294967295u);
	KEXPECT_EQ(kstrtouint("4294967296", 10, &u), -ERANGE);
	KEXPECT_EQ(u, 4294967295u);

	u8 b = 1;
	KEXPECT_EQ(kstrtou8("256", 10, &b), -ERANGE);
	KEXPECT_EQ(kstrtou8("255", 10, &b), 0);
	KEXPECT_EQ(b, 255);
	s8 sb = 0;
	KEXPECT_EQ(kstrtos8("-129", 10, &sb), -ERANGE);
	KEXPECT_EQ(kstrtos8("128", 10, &sb), -ERANGE);
	KEXPECT_EQ(kstrtos8("-128", 10, &sb), 0);
	KEXPECT_EQ(sb, -128);
	u16 w;
	KEXPECT_EQ(kstrtou16("65536", 10, &w), -ERANGE);
	s16 sw;
	KEXPECT_EQ(kstrtos16("-32768", 10, &sw), 0);
	KEXPECT_EQ(sw, -32768);

	int i;
	KEXPECT_EQ(kstrtoint("-2147483648", 10, &i), 0);
	KEXPECT_EQ(i, INT_MIN);
	KEXPECT_EQ(kstrtoint("2147483648", 10, &i), -ERANGE);
	KEXPECT_EQ(kstrtoint("-0x10", 0, &i), 0);
	KEXPECT_EQ(i, -16);
	KEXPECT_EQ(kstrtoint("--1", 10, &i), -EINVAL);
	KEXPECT_EQ(kstrtoint("-+1", 10, &i), -EINVAL);

	long long ll;
	KEXPECT_EQ(kstrtoll("-9223372036854775808", 10, &ll), 0);
	KEXPECT_EQ(ll, LLONG_MIN);
	KEXPECT_EQ(kstrtoll("9223372036854775808", 10, &ll), -ERANGE);
	KEXPECT_EQ(kstrtoll("-9223372036854775809", 10, &ll), -ERANGE);
	KEXPECT_EQ(kstrtoll("-18446744073709551615", 10, &ll), -ERANGE);
	KEXPECT_EQ(ll, LLONG_MIN);
}

KTEST(kstrtox, booleans)
{
	static const struct {
		const char *s;
		int err;
		bool val;
	} cases[] = {
		{"on", 0, true},   {"Yes", 0, true},   {"1", 0, true},   {"ON", 0, true},
		{"off", 0, false}, {"no", 0, false},   {"0", 0, false},  {"oF", 0, false},
		{"o", -EINVAL, 0}, {"x", -EINVAL, 0},  {"", -EINVAL, 0}, {"ox", -EINVAL, 0},
	};
	for (const auto &c : cases) {
		bool v = !c.val;
		KTEST_INFO("kstrtobool(\"%s\")\n", c.s);
		KEXPECT_EQ(kstrtobool(c.s, &v), c.err);
		if (!c.err)
			KEXPECT_EQ(v, c.val);
	}
	bool v;
	KEXPECT_EQ(kstrtobool(nullptr, &v), -EINVAL);
}

KTEST(kstrtox, from_user_cuts_input)
{
	kernel_as_user guard;
	char digits[100];
	memset(digits, '1', sizeof(digits));
	unsigned u = 5;
	// 34 digits do not fit in 32 bits; the rest is never looked at.
	KEXPECT_EQ(kstrtouint_from_user(as_user<const char>(digits), sizeof(digits), 10, &u), -ERANGE);
	KEXPECT_EQ(u, 5u);
	char bin[40];
	memset(bin, '0', sizeof(bin));
	bin[33] = '1';
	bin[34] = 'x';
	// Only 34 bytes are read, so the junk after them does not matter.
	KEXPECT_EQ(kstrtouint_from_user(as_user<const char>(bin), sizeof(bin), 2, &u), 0);
	KEXPECT_EQ(u, 1u);
	KEXPECT_EQ(kstrtouint_from_user(as_user<const char>("12\n"), 3, 10, &u), 0);
	KEXPECT_EQ(u, 12u);
	u8 b;
	KEXPECT_EQ(kstrtou8_from_user(as_user<const char>("0000000001zz"), 12, 10, &b), 0);
	KEXPECT_EQ(b, 1);
	bool v = false;
	KEXPECT_EQ(kstrtobool_from_user(as_user<const char>("yes"), 3, &v), 0);
	KEXPECT_TRUE(v);
	KEXPECT_EQ(kstrtoint_from_user(user_ptr<const char>(), 4, 10, reinterpret_cast<int *>(&u)), -EFAULT);
}

KTEST(kstrtox, lenient)
{
	char *end;
	const char *s = "0x1fg";
	KEXPECT_EQ(simple_strtoull(s, &end, 0), 0x1full);
	KEXPECT_EQ(end, s + 4);
	s = "0xg";
	KEXPECT_EQ(simple_strtoull(s, &end, 0), 0ull);
	KEXPECT_EQ(end, s + 1); // octal 0, then "x" stops
	KEXPECT_EQ(simple_strtoull(s, &end, 16), 0ull);
	KEXPECT_EQ(end, s + 2); // the prefix is skipped whatever follows
	s = "-17z";
	KEXPECT_EQ(simple_strtol(s, &end, 10), -17);
	KEXPECT_EQ(end, s + 3);
	KEXPECT_EQ(simple_strtoll("-0x10", nullptr, 0), -16);
	// The most negative values negate without overflowing.
	KEXPECT_EQ(simple_strtoll("-9223372036854775808", nullptr, 10), LLONG_MIN);
	KEXPECT_EQ(simple_strtol("-9223372036854775808", nullptr, 10), LONG_MIN);
	// The field width is shared by prefix and digits.
	s = "0x1234";
	KEXPECT_EQ(simple_strntoull(s, 4, &end, 16), 0x12ull);
	KEXPECT_EQ(end, s + 4);
	KEXPECT_EQ(simple_strntoull(s, 2, &end, 16), 0ull);
	KEXPECT_EQ(end, s + 2);
	// Overflow wraps and the end still covers every digit.
	s = "18446744073709551617";
	KEXPECT_EQ(simple_strtoull(s, &end, 10), 1ull);
	KEXPECT_EQ(end, s + 20);

	unsigned long long r;
	KEXPECT_EQ(_parse_integer("18446744073709551616", 10, &r), KSTRTOX_OVERFLOW | 20);
	KEXPECT_EQ(_parse_integer("ff", 10, &r), 0u);
	KEXPECT_EQ(_parse_integer_limit("12345", 10, &r, 3), 3u);
	KEXPECT_EQ(r, 123ull);
}
