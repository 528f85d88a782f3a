// The generic sysctl handlers: parsing, bounds, unit conversions, short
// reads and the policy for writes at a nonzero position.
#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/string.h>
#include <korva/sysctl.h>

namespace {
user_ptr<void> u(const void *p)
{
	return user_ptr<void>::from_addr(reinterpret_cast<unsigned long>(p));
}
// Writes text at pos; returns the handler's result and the consumed length.
int wr(ctl_table *t, const char *text, size_t *len, loff_t pos = 0)
{
	*len = strlen(text);
	return t->proc_handler(t, 1, u(text), len, &pos);
}
// Reads from pos into out (NUL-terminated), at most n bytes.
int rd(ctl_table *t, char *out, size_t n, loff_t pos = 0)
{
	size_t len = n;
	int err = t->proc_handler(t, 0, u(out), &len, &pos);
	out[len] = 0;
	return err;
}
} // namespace

KTEST(sysctl_handlers, int_vectors_parse_and_print)
{
	int v[2] = {0, 0};
	int lo = -5, hi = 100;
	ctl_table t = {"v", v, sizeof(v), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr};
	static const struct {
		const char *text;
		int err;
		size_t consumed;
		int v0, v1;
	} cases[] = {
		{"1 2", 0, 3, 1, 2},
		{"3 4 5", 0, 4, 3, 4}, // the third number is left unconsumed
		{"0x10\n", 0, 5, 16, 4},
		{"010", 0, 3, 8, 4},
		{"7a", -EINVAL, 0, 8, 4},
		{"2147483648", -EINVAL, 0, 8, 4},
		{"-2147483648", 0, 11, -2147483647 - 1, 4},
		{"", 0, 0, -2147483647 - 1, 4}, // nothing offered: nothing done
		{"  \n", -EINVAL, 0, -2147483647 - 1, 4},
		{"123456789012345678901", -EINVAL, 0, -2147483647 - 1, 4},
	};
	for (const auto &c : cases) {
		size_t len;
		char text[32];
		strcpy(text, c.text);
		KEXPECT_EQ(wr(&t, text, &len), c.err);
		if (!c.err)
			KEXPECT_EQ(len, c.consumed);
		KEXPECT_EQ(v[0], c.v0);
		KEXPECT_EQ(v[1], c.v1);
	}
	v[0] = -3;
	v[1] = 45;
	char out[32];
	KEXPECT_EQ(rd(&t, out, sizeof(out) - 1), 0);
	KEXPECT_STREQ(out, "-3\t45\n");
	KEXPECT_EQ(rd(&t, out, 1), 0);
	KEXPECT_STREQ(out, "-");
	KEXPECT_EQ(rd(&t, out, 8, 1), 0); // reads are whole, from position 0
	KEXPECT_STREQ(out, "");

	t.proc_handler = proc_dointvec_minmax;
	t.extra1 = &lo;
	t.extra2 = &hi;
	size_t len;
	KEXPECT_EQ(wr(&t, "101", &len), -EINVAL);
	KEXPECT_EQ(wr(&t, "-5 100", &len), 0);
	KEXPECT_EQ(v[0], -5);
	KEXPECT_EQ(v[1], 100);
	KEXPECT_EQ(wr(&t, "7 200", &len), -EINVAL); // the first keeps its new value
	KEXPECT_EQ(v[0], 7);
}

KTEST(sysctl_handlers, writes_at_a_nonzero_position)
{
	int v = 1;
	ctl_table t = {"w", &v, sizeof(v), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr};
	int saved = sysctl_writes_strict;
	static const struct {
		int mode, want;
	} cases[] = {{1, 1}, {0, 5}, {-1, 5}};
	for (const auto &c : cases) {
		sysctl_writes_strict = c.mode;
		v = 1;
		size_t len;
		KEXPECT_EQ(wr(&t, "5", &len, 3), 0);
		KEXPECT_EQ(len, 1u); // reported as consumed either way
		KEXPECT_EQ(v, c.want);
	}
	sysctl_writes_strict = saved;
}

KTEST(sysctl_handlers, unsigned_and_unit_conversions)
{
	unsigned uv = 9;
	ctl_table t = {"u", &uv, sizeof(uv), 0644, nullptr, proc_douintvec, nullptr, nullptr, nullptr};
	size_t len;
	KEXPECT_EQ(wr(&t, "-1", &len), -EINVAL);
	KEXPECT_EQ(wr(&t, "4294967296", &len), -EINVAL);
	KEXPECT_EQ(wr(&t, "4294967295\n", &len), 0);
	KEXPECT_EQ(uv, 4294967295u);
	char out[32];
	KEXPECT_EQ(rd(&t, out, 31), 0);
	KEXPECT_STREQ(out, "4294967295\n");
	ctl_table wrong = t;
	wrong.maxlen = 8;
	KEXPECT_EQ(wr(&wrong, "1", &len), -EINVAL);

	int j = 0;
	ctl_table jt = {"j", &j, sizeof(j), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr};
	KEXPECT_EQ(wr(&jt, "8589935", &len), -EINVAL);
	KEXPECT_EQ(wr(&jt, "3", &len), 0);
	KEXPECT_EQ(j, 750);
	KEXPECT_EQ(rd(&jt, out, 31), 0);
	KEXPECT_STREQ(out, "3\n");
	jt.proc_handler = proc_dointvec_ms_jiffies;
	KEXPECT_EQ(wr(&jt, "10", &len), 0);
	KEXPECT_EQ(j, 3); // rounded up to whole jiffies
	KEXPECT_EQ(rd(&jt, out, 31), 0);
	KEXPECT_STREQ(out, "12\n");
	jt.proc_handler = proc_dointvec_userhz_jiffies;
	KEXPECT_EQ(wr(&jt, "100", &len), 0);
	KEXPECT_EQ(j, 250);
	KEXPECT_EQ(rd(&jt, out, 31), 0);
	KEXPECT_STREQ(out, "100\n");

	unsigned long ul[2] = {1, 2};
	unsigned long lmax = 50;
	ctl_table lt = {"l", ul, sizeof(ul), 0644, nullptr, proc_doulongvec_minmax, nullptr, nullptr, &lmax};
	KEXPECT_EQ(wr(&lt, "-4 9", &len), 0); // a negative number is skipped
	KEXPECT_EQ(ul[0], 1u);
	KEXPECT_EQ(ul[1], 9u);
	KEXPECT_EQ(wr(&lt, "51", &len), -EINVAL);
	lt.proc_handler = proc_doulongvec_ms_jiffies_minmax;
	lt.extra2 = nullptr;
	KEXPECT_EQ(wr(&lt, "1000 4", &len), 0);
	KEXPECT_EQ(ul[0], 250u);
	KEXPECT_EQ(ul[1], 1u);
	KEXPECT_EQ(rd(&lt, out, 31), 0);
	KEXPECT_STREQ(out, "1000\t4\n");
}

// Conversions whose result would not fit the stored type: each is refused
// and the stored value keeps what it had.
KTEST(sysctl_handlers, unit_conversion_overflow_refused)
{
	int j = 7;
	ctl_table it = {"j", &j, sizeof(j), 0644, nullptr, nullptr, nullptr, nullptr, nullptr};
	unsigned long ul = 7;
	ctl_table lt = {"l", &ul, sizeof(ul), 0644, nullptr, proc_doulongvec_ms_jiffies_minmax,
			nullptr, nullptr, nullptr};
	static const struct {
		proc_handler *handler; // nullptr: the unsigned long ms row
		const char *text;
		int err;
		long stored; // value after the write
	} cases[] = {
		{proc_dointvec_ms_jiffies, "-4", -EINVAL, 7},
		{proc_dointvec_ms_jiffies, "18446744073709551615", -EINVAL, 7},
		{proc_dointvec_ms_jiffies, "4294967300", -EINVAL, 7},
		{proc_dointvec_ms_jiffies, "2147483648", -EINVAL, 7},
		{proc_dointvec_ms_jiffies, "-0", 0, 0},
		{proc_dointvec_ms_jiffies, "2147483647", 0, 536870912},
		{proc_dointvec_userhz_jiffies, "1000000000", -EINVAL, 7},
		{proc_dointvec_userhz_jiffies, "-1000000000", -EINVAL, 7},
		{proc_dointvec_userhz_jiffies, "858993459", 0, 2147483647},
		{proc_dointvec_userhz_jiffies, "-40", 0, -100},
		{nullptr, "9223372036854775808", -EINVAL, 7},
		{nullptr, "73786976294838207", -EINVAL, 7},
		{nullptr, "73786976294838206", 0, 18446744073709551},
	};
	for (auto &c : cases) {
		size_t len;
		if (c.handler) {
			j = 7;
			it.proc_handler = c.handler;
			KEXPECT_EQ(wr(&it, c.text, &len), c.err);
			KEXPECT_EQ(j, static_cast<int>(c.stored));
		} else {
			ul = 7;
			KEXPECT_EQ(wr(&lt, c.text, &len), c.err);
			KEXPECT_EQ(ul, static_cast<unsigned long>(c.stored));
		}
	}
}

KTEST(sysctl_handlers, strings)
{
	char s[16] = "old";
	ctl_table t = {"s", s, sizeof(s), 0644, nullptr, proc_dostring, nullptr, nullptr, nullptr};
	size_t len;
	KEXPECT_EQ(wr(&t, "abcdefghijklmnopqrstuvwxyz", &len), 0);
	KEXPECT_STREQ(s, "abcdefghijklmno"); // 15 characters kept
	KEXPECT_EQ(wr(&t, "first\nsecond", &len), 0);
	KEXPECT_STREQ(s, "first");
	// Strict mode appends at the position; beyond the string nothing.
	KEXPECT_EQ(wr(&t, "ly", &len, 5), 0);
	KEXPECT_STREQ(s, "firstly");
	KEXPECT_EQ(wr(&t, "zz", &len, 9), 0);
	KEXPECT_STREQ(s, "firstly");
	char out[32];
	KEXPECT_EQ(rd(&t, out, 31), 0);
	KEXPECT_STREQ(out, "firstly\n");
	KEXPECT_EQ(rd(&t, out, 31, 5), 0);
	KEXPECT_STREQ(out, "ly\n");
	KEXPECT_EQ(rd(&t, out, 31, 20), 0);
	KEXPECT_STREQ(out, "");
}

KTEST(sysctl_handlers, large_bitmaps)
{
	unsigned long bits[2] = {};
	unsigned long *map = bits;
	ctl_table t = {"b", &map, 100, 0644, nullptr, proc_do_large_bitmap, nullptr, nullptr, nullptr};
	static const struct {
		const char *text;
		loff_t pos;
		int err;
		unsigned long w0, w1; // the bitmap afterwards
		const char *reads;    // its text form afterwards
	} cases[] = {
		{"2-5,7", 0, 0, 0xbc, 0, "2-5,7\n"},
		{"\n\n1\n", 0, 0, 0x2, 0, "1\n"},
		{"64-66,99\n", 0, 0, 0, 0x800000007ul, "64-66,99\n"},
		{"0,63-64", 7, 0, 0x8000000000000001ul, 0x800000007ul, "0,63-66,99\n"}, // OR-ed in
		{"100", 0, -EINVAL, 0x8000000000000001ul, 0x800000007ul, nullptr},
		{"5-3", 0, -EINVAL, 0x8000000000000001ul, 0x800000007ul, nullptr},
		{"-1", 0, -EINVAL, 0x8000000000000001ul, 0x800000007ul, nullptr},
		{"1;2", 0, -EINVAL, 0x8000000000000001ul, 0x800000007ul, nullptr},
		{"1-2-3", 0, -EINVAL, 0x8000000000000001ul, 0x800000007ul, nullptr},
		{"0-99", 0, 0, ~0ul, 0xffffffffful, "0-99\n"},
	};
	for (const auto &c : cases) {
		size_t len = strlen(c.text);
		loff_t pos = c.pos;
		KEXPECT_EQ(proc_do_large_bitmap(&t, 1, u(c.text), &len, &pos), c.err);
		if (!c.err) {
			KEXPECT_EQ(len, strlen(c.text));
			KEXPECT_EQ(pos, c.pos + static_cast<loff_t>(len));
		}
		KEXPECT_EQ(bits[0], c.w0);
		KEXPECT_EQ(bits[1], c.w1);
		if (c.reads) {
			char out[64];
			KEXPECT_EQ(rd(&t, out, sizeof(out) - 1), 0);
			KEXPECT_STREQ(out, c.reads);
		}
	}
	// Reads: only from position 0, and cut to the room given.
	char out[8];
	KEXPECT_EQ(rd(&t, out, 3), 0);
	KEXPECT_STREQ(out, "0-9");
	KEXPECT_EQ(rd(&t, out, 7, 1), 0);
	KEXPECT_STREQ(out, "");
	// No bitmap, or nothing offered: nothing done.
	unsigned long *none = nullptr;
	ctl_table empty = {"e", &none, 100, 0644, nullptr, proc_do_large_bitmap, nullptr, nullptr, nullptr};
	size_t len = 3;
	loff_t pos = 0;
	KEXPECT_EQ(proc_do_large_bitmap(&empty, 1, u("1-2"), &len, &pos), 0);
	KEXPECT_EQ(len, 0u);
}
