// User copies against real faults. There is no user address space yet, so
// the copies run with the kernel's address limit on a page mapped at a
// kernel address whose neighbour the early page-fault handler refuses to map.
#include <korva/ktest.h>
#include <korva/string.h>
#include <korva/uaccess.h>

#include "test_user_page.h"

namespace {
struct limit_guard {
	mm_segment_t old = get_fs();
	explicit limit_guard(mm_segment_t fs) { set_fs(fs); }
	~limit_guard() { set_fs(old); }
};

char src[128], dst[128];
void fill(char *p, size_t n, char seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = static_cast<char>(seed + i);
}
} // namespace

KTEST(usercopy, partial_copies_return_exact_counts)
{
	test_mapping m;
	fill(tail_backing(60), 60, 'A');
	memset(dst, 0xaa, sizeof(dst));

	// 100 bytes from a range of which only the first 60 are readable.
	KEXPECT_EQ(copy_from_user(dst, tail<const void>(60), 100), 40ul);
	KEXPECT_MEMEQ(dst, tail_backing(60), 60);
	char zero[40] = {};
	KEXPECT_MEMEQ(dst + 60, zero, 40);
	KEXPECT_EQ(static_cast<u8>(dst[100]), 0xaau);

	fill(src, 100, 'a');
	memset(tail_backing(60), 0, 60);
	KEXPECT_EQ(copy_to_user(tail(60), src, 100), 40ul);
	KEXPECT_MEMEQ(tail_backing(60), src, 60);

	fill(tail_backing(60), 60, 'x');
	KEXPECT_EQ(clear_user(tail(60), 100), 40ul);
	KEXPECT_MEMEQ(tail_backing(60), zero, 40);
	KEXPECT_MEMEQ(tail_backing(20), zero, 20);

	// Nothing readable at all; and a full copy inside the page.
	memset(dst, 0xaa, sizeof(dst));
	KEXPECT_EQ(copy_from_user(dst, tail<const void>(0), 16), 16ul);
	KEXPECT_MEMEQ(dst, zero, 16);
	KEXPECT_EQ(copy_from_user(dst, tail<const void>(100), 100), 0ul);
	KEXPECT_EQ(copy_to_user(tail(0), src, 1), 1ul);
	KEXPECT_EQ(copy_from_user(dst, tail<const void>(0), 0), 0ul);
}

KTEST(usercopy, address_limit_refuses_without_access)
{
	fill(src, sizeof(src), 'k');
	memset(dst, 0xaa, sizeof(dst));
	{
		limit_guard g(USER_DS);
		// A kernel buffer is above the user limit: nothing read, all zeroed.
		auto from = user_ptr<const void>::from_addr(reinterpret_cast<unsigned long>(src));
		KEXPECT_EQ(copy_from_user(dst, from, 64), 64ul);
		char zero[64] = {};
		KEXPECT_MEMEQ(dst, zero, 64);
		auto to = user_ptr<void>::from_addr(reinterpret_cast<unsigned long>(dst));
		KEXPECT_EQ(copy_to_user(to, src, 64), 64ul);
		KEXPECT_EQ(clear_user(to, 8), 8ul);
		int v = 5;
		KEXPECT_EQ(get_user(v, from.cast<const int>()), -EFAULT);
		KEXPECT_EQ(v, 0);
		KEXPECT_EQ(put_user(1, to.cast<int>()), -EFAULT);
		// A range that ends exactly at the limit is fine.
		KEXPECT_TRUE(access_ok(user_ptr<void>::from_addr(TASK_SIZE_MAX - 8), 8));
		KEXPECT_FALSE(access_ok(user_ptr<void>::from_addr(TASK_SIZE_MAX - 8), 9));
	}
	// Wrapping ranges fail even with the kernel's limit.
	KEXPECT_EQ(copy_from_user(dst, user_ptr<const void>::from_addr(~0ul - 9), 20), 20ul);
}

KTEST(usercopy, get_put_user)
{
	test_mapping m;
	u64 v = 1;
	memcpy(tail_backing(8), "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
	KEXPECT_EQ(get_user(v, tail<const u64>(8)), 0);
	KEXPECT_EQ(v, 0x8877665544332211ull);
	u16 h = 0;
	KEXPECT_EQ(get_user(h, tail<const u16>(2)), 0);
	KEXPECT_EQ(h, 0x8877);
	KEXPECT_EQ(put_user(0x12345678u, tail<u32>(4)), 0);
	KEXPECT_MEMEQ(tail_backing(4), "\x78\x56\x34\x12", 4);
	char c = 9;
	KEXPECT_EQ(put_user(c, tail<char>(1)), 0);
	KEXPECT_EQ(backing[PAGE - 1], 9);

	// Straddling into the unmapped page, and wholly unmapped.
	v = 1;
	KEXPECT_EQ(get_user(v, tail<const u64>(4)), -EFAULT);
	KEXPECT_EQ(v, 0ul);
	KEXPECT_EQ(put_user(u8{1}, tail<u8>(0)), -EFAULT);
}

KTEST(usercopy, strncpy_from_user)
{
	test_mapping m;
	char buf[32];
	struct {
		const char *text; // placed so that its NUL is the page's last byte
		long count;
		long expect;
		size_t cmp; // bytes of buf that must equal the text
	} cases[] = {
		{"abc", 10, 3, 4},
		{"abc", 3, 3, 3},
		{"abcde", 10, 5, 6}, // the word read would cross into the next page
		{"0123456789abcdefghij", 10, 10, 10},
		{"0123456789abcdefghij", 40, 20, 21},
		{"abc", 0, 0, 0},
		{"abc", -1, 0, 0},
	};
	for (auto &c : cases) {
		KTEST_INFO("text \"%s\" count %ld\n", c.text, c.count);
		size_t len = strlen(c.text) + 1;
		memcpy(tail_backing(len), c.text, len);
		memset(buf, 0x7f, sizeof(buf));
		KEXPECT_EQ(strncpy_from_user(buf, tail<const char>(len), c.count), c.expect);
		KEXPECT_MEMEQ(buf, c.text, c.cmp);
		if (c.count > 0 && c.expect == c.count) // no terminator written
			KEXPECT_EQ(buf[c.count], 0x7f);
	}

	// No NUL before the unmapped page, and an unreadable first byte.
	memset(tail_backing(6), 'z', 6);
	KEXPECT_EQ(strncpy_from_user(buf, tail<const char>(6), 20), -EFAULT);
	KEXPECT_EQ(strncpy_from_user(buf, tail<const char>(0), 20), -EFAULT);

	// The address limit ends the string before count and before a NUL.
	memcpy(tail_backing(32), "abcdefghijklmnop", 17);
	{
		limit_guard g({TEST_VA + PAGE - 32 + 4});
		KEXPECT_EQ(strncpy_from_user(buf, tail<const char>(32), 10), -EFAULT);
		KEXPECT_EQ(strncpy_from_user(buf, tail<const char>(32), 4), 4);
		KEXPECT_EQ(strncpy_from_user(buf, tail<const char>(28), 4), -EFAULT);
	}
}

KTEST(usercopy, strnlen_user)
{
	test_mapping m;
	// An 8-byte-aligned "abc".
	memcpy(tail_backing(64), "abc", 4);
	KEXPECT_EQ(strnlen_user(tail<const char>(64), 10), 4);
	KEXPECT_EQ(strnlen_user(tail<const char>(64), 4), 4);
	KEXPECT_EQ(strnlen_user(tail<const char>(64), 1), 4);
	KEXPECT_EQ(strnlen_user(tail<const char>(64), 0), 0);

	memcpy(tail_backing(64), "0123456789abcdefghij", 21);
	KEXPECT_EQ(strnlen_user(tail<const char>(64), 10), 11);
	KEXPECT_EQ(strnlen_user(tail<const char>(64), 100), 21);
	// Unaligned start: bytes before the string hold zeros.
	memset(tail_backing(64), 0, 8);
	memcpy(tail_backing(61), "xyz", 4);
	KEXPECT_EQ(strnlen_user(tail<const char>(61), 10), 4);

	// Ends at the last mapped byte; runs into the unmapped page; unreadable.
	memcpy(tail_backing(5), "abcd", 5);
	KEXPECT_EQ(strnlen_user(tail<const char>(5), 100), 5);
	memset(tail_backing(5), 'q', 5);
	KEXPECT_EQ(strnlen_user(tail<const char>(5), 100), 0);
	KEXPECT_EQ(strnlen_user(tail<const char>(0), 100), 0);
	{
		limit_guard g(USER_DS);
		KEXPECT_EQ(strnlen_user(tail<const char>(64), 10), 0);
	}
}
