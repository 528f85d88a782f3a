// The object check on the kernel side of run-time-sized user copies.
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/ktest.h>
#include <korva/sections.h>
#include <korva/slab.h>
#include <korva/string.h>
#include <korva/uaccess.h>

namespace {
// A frame of its own below the test's: its locals lie in one frame, and a
// range from them into the caller's frame straddles two.
noinline const char *check_local(unsigned long extra)
{
	char local[32];
	memset(local, 0, sizeof(local));
	const char *r = check_object_size_reason(local, sizeof(local) + extra);
	barrier();
	return r;
}

const char *reason_or_ok(const char *r) { return r ? r : "ok"; }
} // namespace

KTEST(usercopy_check, ranges)
{
	static char global[64];
	void *heap = kmalloc(100, GFP_KERNEL);
	KASSERT_TRUE(heap != nullptr);
	auto addr = [](const void *p) { return reinterpret_cast<unsigned long>(p); };
	unsigned long text = addr(_stext), etext = addr(_etext);
	struct {
		unsigned long ptr, n;
		const char *want;
	} cases[] = {
		{addr(global), sizeof(global), "ok"},
		{addr(heap), 100, "ok"},
		{16, 4, "null address"},
		{17, 4, "ok"},
		{~0ul - 7, 16, "wrapped address"},
		{text, 1, "kernel text"},
		{etext - 1, 1, "kernel text"},
		{text - 8, 9, "kernel text"},
		{etext, 1, "ok"},
	};
	for (auto &c : cases) {
		KTEST_INFO("%#lx + %lu\n", c.ptr, c.n);
		KEXPECT_STREQ(reason_or_ok(check_object_size_reason(reinterpret_cast<void *>(c.ptr), c.n)),
			      c.want);
	}
	kfree(heap);
}

KTEST(usercopy_check, stack_frames)
{
	char mine[16];
	memset(mine, 0, sizeof(mine));
	KEXPECT_STREQ(reason_or_ok(check_object_size_reason(mine, sizeof(mine))), "ok");
	KEXPECT_STREQ(reason_or_ok(check_local(0)), "ok");
	// Past the callee's locals, over its frame record into this frame.
	KEXPECT_STREQ(reason_or_ok(check_local(64)), "process stack");
}

// "ktest_usercopy_abort" makes the test image copy from a near-NULL kernel
// address during start-up, for the whole-system test of the report.
static int __init ktest_usercopy_abort_setup(char *)
{
	volatile unsigned long n = 4;
	copy_to_user(user_ptr<void>::from_addr(0x1000), reinterpret_cast<const void *>(8), n);
	return 0;
}
early_param("ktest_usercopy_abort", ktest_usercopy_abort_setup);
