// The vector import of vectored reads and writes: the array it settles on,
// the per-segment checks and the cap on the total.
#include <korva/ktest.h>
#include <korva/slab.h>
#include <korva/uio.h>

#include "../../lib/tests/test_user_page.h"

namespace {
// Any limit but the kernel's; the kernel arrays below lie under it.
constexpr unsigned long LIMIT = ~0ul - PAGE + 1;
struct user_limit {
	mm_segment_t old = get_fs();
	explicit user_limit(unsigned long limit = LIMIT) { set_fs({limit}); }
	~user_limit() { set_fs(old); }
};

template <typename T> user_ptr<const T> uarr(const T *p)
{
	return user_ptr<const T>::from_addr(reinterpret_cast<unsigned long>(p));
}
iovec seg(unsigned long base, size_t len) { return {user_ptr<void>::from_addr(base), len}; }

constexpr size_t CAP = MAX_RW_COUNT;
} // namespace

KTEST(rw_copy_check_uvector, segments)
{
	user_limit u;
	struct row {
		const char *name;
		int type;
		iovec in[3];
		ssize_t want;
		size_t lens[3]; // lengths left in the array on success
	};
	const row rows[] = {
		{"plain", WRITE, {seg(0x1000, 10), seg(0x2000, 0), seg(0x3000, 30)}, 40, {10, 0, 30}},
		{"negative length", READ, {seg(0x1000, 10), seg(0x2000, ~0ul), seg(0x3000, 1)}, -EINVAL},
		{"beyond limit", READ, {seg(0x1000, 10), seg(LIMIT - 50, 100), seg(0x3000, 1)}, -EFAULT},
		{"wraps", READ, {seg(~0ul - 10, 100), seg(0x2000, 1), seg(0x3000, 1)}, -EFAULT},
		{"check only", CHECK_IOVEC_ONLY, {seg(LIMIT - 50, 100), seg(0, 1), seg(0, 1)}, 102,
		 {100, 1, 1}},
		{"total cap", READ, {seg(0x1000, CAP - 10), seg(0x2000, 100), seg(0x3000, 50)},
		 static_cast<ssize_t>(CAP), {CAP - 10, 10, 0}},
	};
	for (const row &r : rows) {
		KTEST_INFO("%s\n", r.name);
		iovec user[3], fast[3], *ret = nullptr;
		memcpy(user, r.in, sizeof(user));
		KEXPECT_EQ(rw_copy_check_uvector(r.type, uarr(user), 3, 3, fast, &ret), r.want);
		KEXPECT_EQ(ret, fast);
		if (r.want >= 0)
			for (int k = 0; k < 3; k++)
				KEXPECT_EQ(fast[k].iov_len, r.lens[k]);
	}
}

KTEST(rw_copy_check_uvector, arrays)
{
	user_limit u;
	static iovec user[UIO_MAXIOV + 1];
	iovec fast[8], *ret = nullptr;
	for (unsigned k = 0; k < 9; k++)
		user[k] = seg(0x1000 * (k + 1), k + 1);

	KEXPECT_EQ(rw_copy_check_uvector(READ, uarr(user), 0, 8, fast, &ret), 0);
	KEXPECT_EQ(ret, fast);
	KEXPECT_EQ(rw_copy_check_uvector(READ, uarr(user), UIO_MAXIOV + 1, 8, fast, &ret),
		   -EINVAL);

	// More segments than the caller's array holds: a new array.
	KEXPECT_EQ(rw_copy_check_uvector(READ, uarr(user), 9, 8, fast, &ret), 45);
	KASSERT_TRUE(ret != fast && ret != nullptr);
	KEXPECT_EQ(ret[8].iov_base.addr(), 0x9000ul);
	KEXPECT_EQ(ret[8].iov_len, 9ul);
	kfree(ret);

	// The last record runs into the unmapped page.
	test_mapping m;
	memcpy(tail_backing(16), &user[0], 16);
	KEXPECT_EQ(rw_copy_check_uvector(READ, tail<const iovec>(16), 2, 8, fast, &ret), -EFAULT);
	KEXPECT_EQ(rw_copy_check_uvector(READ, tail<const iovec>(16), 1, 8, fast, &ret), 1);
}

KTEST(rw_copy_check_uvector, compat)
{
	user_limit u;
	compat_iovec user[9];
	iovec fast[8], *ret = nullptr;
	for (unsigned k = 0; k < 9; k++)
		user[k] = {0x1000 * (k + 1), static_cast<compat_ssize_t>(k + 1)};

	KEXPECT_EQ(compat_rw_copy_check_uvector(READ, uarr(user), 9, 8, fast, &ret), 45);
	KASSERT_TRUE(ret != fast && ret != nullptr);
	KEXPECT_EQ(ret[8].iov_base.addr(), 0x9000ul);
	KEXPECT_EQ(ret[8].iov_len, 9ul);
	kfree(ret);

	user[1].iov_len = -1;
	KEXPECT_EQ(compat_rw_copy_check_uvector(READ, uarr(user), 3, 8, fast, &ret), -EINVAL);
	user[1] = {0x7fff0000, 0x7fffffff};
	user[2] = {0x1000, 0x100000};
	KEXPECT_EQ(compat_rw_copy_check_uvector(READ, uarr(user), 3, 8, fast, &ret),
		   static_cast<ssize_t>(CAP));
	KEXPECT_EQ(fast[1].iov_len, CAP - 1);
	KEXPECT_EQ(fast[2].iov_len, 0ul);

	// The array as a whole must lie under the limit, whatever the type.
	{
		user_limit low(0x100000);
		KEXPECT_EQ(compat_rw_copy_check_uvector(CHECK_IOVEC_ONLY, uarr(user), 1, 8, fast,
							&ret),
			   -EFAULT);
	}
	test_mapping m;
	memcpy(tail_backing(12), user, 12);
	KEXPECT_EQ(compat_rw_copy_check_uvector(READ, tail<const compat_iovec>(12), 2, 8, fast, &ret),
		   -EFAULT);
	KEXPECT_EQ(compat_rw_copy_check_uvector(READ, tail<const compat_iovec>(12), 1, 8, fast, &ret),
		   1);
}
