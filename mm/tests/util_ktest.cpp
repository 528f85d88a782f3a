// Copies of user memory against hostile pointers: an unmapped page, a
// kernel address under the user limit, and a range that runs off the end
// of a mapped page; and the sizes nothing can serve.
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/ktest.h>
#include <korva/slab.h>
#include <korva/string.h>
#include <korva/uaccess.h>
#include <korva/vmalloc.h>

#include "../../lib/tests/test_user_page.h"

namespace {
struct limit_guard {
	mm_segment_t old = get_fs();
	explicit limit_guard(mm_segment_t fs) { set_fs(fs); }
	~limit_guard() { set_fs(old); }
};

enum dup_kind { MEMDUP, MEMDUP_NUL, VMEMDUP, STRNDUP };

void *dup(dup_kind k, unsigned long addr, size_t len)
{
	auto src = user_ptr<const void>::from_addr(addr);
	switch (k) {
	case MEMDUP:
		return memdup_user(src, len);
	case MEMDUP_NUL:
		return memdup_user_nul(src, len);
	case VMEMDUP:
		return vmemdup_user(src, len);
	case STRNDUP:
		return strndup_user(src.cast<const char>(), static_cast<long>(len));
	}
	return nullptr;
}

void release(dup_kind k, void *p)
{
	if (k == VMEMDUP)
		kvfree(p);
	else
		kfree(p);
}

char kbuf[64] = "a kernel buffer that user space must not read";
} // namespace

KTEST(mm_util, user_copies_refuse_hostile_pointers)
{
	test_mapping m;
	memcpy(tail_backing(32), "thirty-one bytes and a zero....", 32);
	for (int ki = MEMDUP; ki <= STRNDUP; ki++) {
		dup_kind k = static_cast<dup_kind>(ki);
		// Inside the mapped page: a copy.
		void *p = dup(k, TEST_VA + PAGE - 32, 32);
		KASSERT_FALSE(IS_ERR_OR_NULL(p));
		KEXPECT_MEMEQ(p, tail_backing(32), 31);
		if (k == MEMDUP_NUL)
			KEXPECT_EQ(static_cast<char *>(p)[32], '\0');
		release(k, p);
		// The page after it is unmapped.
		KEXPECT_EQ(PTR_ERR(dup(k, TEST_VA + PAGE, 16)), -EFAULT);
		// Straddling: the first 8 bytes readable, the rest not.
		memset(tail_backing(8), 'x', 8);
		KEXPECT_EQ(PTR_ERR(dup(k, TEST_VA + PAGE - 8, 16)), -EFAULT);
		memcpy(tail_backing(32), "thirty-one bytes and a zero....", 32);
		// A kernel address under the user limit.
		{
			limit_guard g(USER_DS);
			KEXPECT_EQ(PTR_ERR(dup(k, reinterpret_cast<unsigned long>(kbuf), 16)), -EFAULT);
		}
	}
}

KTEST(mm_util, user_copy_sizes)
{
	test_mapping m;
	memcpy(tail_backing(6), "hello", 6);
	unsigned long s = TEST_VA + PAGE - 6;
	// Lengths no allocator serves are -ENOMEM, before any user access.
	KEXPECT_EQ(PTR_ERR(memdup_user(user_ptr<const void>::from_addr(s), 1ul << 40)), -ENOMEM);
	KEXPECT_EQ(PTR_ERR(memdup_user_nul(user_ptr<const void>::from_addr(s), ~0ul)), -ENOMEM);
	KEXPECT_EQ(PTR_ERR(vmemdup_user(user_ptr<const void>::from_addr(s), 1ul << 40)), -ENOMEM);
	// strndup_user counts the terminator against n.
	auto str = user_ptr<const char>::from_addr(s);
	KEXPECT_EQ(PTR_ERR(strndup_user(str, 5)), -EINVAL);
	char *c = strndup_user(str, 6);
	KASSERT_FALSE(IS_ERR_OR_NULL(c));
	KEXPECT_STREQ(c, "hello");
	kfree(c);
	// A string that runs into the unmapped page without its terminator.
	memset(tail_backing(6), 'z', 6);
	KEXPECT_EQ(PTR_ERR(strndup_user(str, 100)), -EFAULT);
	// Zero bytes: an empty copy (the zero-size pointer) or just the zero.
	void *z = memdup_user(user_ptr<const void>::from_addr(s), 0);
	KEXPECT_FALSE(IS_ERR(z));
	kfree(z);
	char *zn = memdup_user_nul(user_ptr<const void>::from_addr(s), 0);
	KASSERT_FALSE(IS_ERR_OR_NULL(zn));
	KEXPECT_EQ(zn[0], '\0');
	kfree(zn);
	// Large enough for vmalloc, from kernel memory under the kernel limit.
	static char big[3 * 4096];
	memset(big, 0x5a, sizeof(big));
	void *v = vmemdup_user(user_ptr<const void>::from_addr(reinterpret_cast<unsigned long>(big)), sizeof(big));
	KASSERT_FALSE(IS_ERR_OR_NULL(v));
	KEXPECT_MEMEQ(v, big, sizeof(big));
	kvfree(v);
}
