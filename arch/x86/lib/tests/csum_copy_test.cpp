// Copy-and-checksum to and from user memory: alignment of the user side,
// the sum, and ranges that are not user ranges.
#include <korva/checksum.h>
#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/string.h>

#include "../../../../lib/tests/test_user.h"

namespace {
u8 data[300], buf[300];
constexpr __wsum SEED = 0x12345678;

void fill()
{
	for (unsigned i = 0; i < sizeof(data); i++)
		data[i] = static_cast<u8>(i * 37 + 11);
}
} // namespace

KTEST(csum_copy, both_directions)
{
	kernel_as_user ku;
	fill();
	static const int lens[] = {0, 1, 2, 3, 7, 8, 9, 63, 64, 65, 130, 200};
	for (unsigned off = 0; off < 8; off++) {
		for (int len : lens) {
			KTEST_INFO("offset %u length %d\n", off, len);
			const __sum16 want = csum_fold(csum_partial(data + off, len, SEED));
			int err = 1;
			memset(buf, 0xa5, sizeof(buf));
			__wsum s = csum_partial_copy_from_user(as_user<const u8>(data + off), buf + 1,
							       len, SEED, &err);
			KEXPECT_EQ(err, 0);
			KEXPECT_EQ(csum_fold(s), want);
			KEXPECT_MEMEQ(buf + 1, data + off, len);
			KEXPECT_EQ(buf[len + 1], 0xa5u);

			err = 1;
			memset(buf, 0xa5, sizeof(buf));
			s = csum_partial_copy_to_user(data + 3, as_user(buf + off), len, SEED, &err);
			KEXPECT_EQ(err, 0);
			KEXPECT_EQ(csum_fold(s), csum_fold(csum_partial(data + 3, len, SEED)));
			KEXPECT_MEMEQ(buf + off, data + 3, len);
			KEXPECT_EQ(buf[off + len], 0xa5u);
		}
	}
}

KTEST(csum_copy, not_a_user_range)
{
	kernel_as_user ku;
	const auto wraps = user_ptr<u8>::from_addr(~0ul - 16);
	int err = 0;
	memset(buf, 0xa5, sizeof(buf));
	KEXPECT_EQ(csum_partial_copy_from_user(wraps, buf, 100, SEED, &err), SEED);
	KEXPECT_EQ(err, -EFAULT);
	u8 zero[100] = {};
	KEXPECT_MEMEQ(buf, zero, 100); // nothing stale is left behind
	KEXPECT_EQ(buf[100], 0xa5u);

	err = 0;
	memset(buf, 0xa5, sizeof(buf));
	KEXPECT_EQ(csum_partial_copy_from_user(as_user<const u8>(data), buf, -1, SEED, &err), SEED);
	KEXPECT_EQ(err, -EFAULT);
	KEXPECT_EQ(buf[0], 0xa5u);

	err = 0;
	KEXPECT_EQ(csum_partial_copy_to_user(data, wraps, 100, SEED, &err), 0u);
	KEXPECT_EQ(err, -EFAULT);
}
