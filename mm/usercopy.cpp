// Checks on the kernel side of a user copy whose size is only known at run
// time: a wrong length must not expose or overwrite kernel memory beyond the
// object it names.
#include <asm/boot_layout.h>
#include <korva/bug.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/mmzone.h>
#include <korva/sections.h>
#include <korva/slab.h>
#include <korva/uaccess.h>
#include "internal.h"

namespace {
bool overlaps(unsigned long a, unsigned long n, unsigned long lo, unsigned long hi)
{
	return a < hi && a + n > lo;
}

// Frames are linked through the saved frame pointers: a frame record (saved
// frame pointer, return address) sits at each frame pointer, and a
// function's locals lie between its callee's record and its own. An object
// on the stack must lie within one such span.
bool within_one_frame(unsigned long obj, unsigned long n, unsigned long stack,
		      unsigned long stack_end)
{
	auto fp = reinterpret_cast<unsigned long>(__builtin_frame_address(0));
	while (fp >= stack && fp + 2 * sizeof(long) <= stack_end) {
		unsigned long caller_fp = *reinterpret_cast<const unsigned long *>(fp);
		if (caller_fp <= fp)
			return false;
		if (obj >= fp + 2 * sizeof(long) && obj + n <= caller_fp)
			return true;
		fp = caller_fp;
	}
	return false;
}
} // namespace

const char *check_object_size_reason(const void *ptr, unsigned long n)
{
	auto a = reinterpret_cast<unsigned long>(ptr);
	if (a + n < a)
		return "wrapped address";
	if (a < 17)
		return "null address";
	if (overlaps(a, n, reinterpret_cast<unsigned long>(_stext),
		     reinterpret_cast<unsigned long>(_etext)))
		return "kernel text";
	auto stack = reinterpret_cast<unsigned long>(current->stack);
	unsigned long stack_end = stack + THREAD_SIZE;
	if (overlaps(a, n, stack, stack_end) &&
	    !(a >= stack && a + n <= stack_end && within_one_frame(a, n, stack, stack_end)))
		return "process stack";
	return nullptr;
}

void usercopy_abort(const char *name, const char *detail, bool to_user, unsigned long offset,
		    unsigned long len)
{
	pr_emerg("usercopy: Kernel memory %s attempt detected %s %s%s%s%s (offset %lu, size %lu)!\n",
		 to_user ? "exposure" : "overwrite", to_user ? "from" : "to",
		 name ? name : "unknown?!", detail ? " '" : "", detail ? detail : "",
		 detail ? "'" : "", offset, len);
	BUG();
}

void usercopy_warn(const char *name, const char *detail, bool to_user, unsigned long offset,
		   unsigned long len)
{
	WARN_ONCE(1, "Bad or missing usercopy whitelist? Kernel memory %s attempt detected %s %s%s%s%s (offset %lu, size %lu)!\n",
		  to_user ? "exposure" : "overwrite", to_user ? "from" : "to",
		  name ? name : "unknown?!", detail ? " '" : "", detail ? detail : "",
		  detail ? "'" : "", offset, len);
}

// A slab object in the direct map is checked against its cache's bounds.
static void check_heap_object(const void *ptr, unsigned long n, bool to_user)
{
	auto a = reinterpret_cast<unsigned long>(ptr);
	if (a < page_offset_base || a >= page_offset_base + (max_pfn << PAGE_SHIFT))
		return;
	page *pg = compound_head(pfn_to_page((a - page_offset_base) >> PAGE_SHIFT));
	if (PageSlab(pg))
		__check_heap_object(reinterpret_cast<const void *>(a), n, pg, to_user);
}

void __check_object_size(const void *ptr, unsigned long n, bool to_user)
{
	if (!n)
		return;
	if (const char *reason = check_object_size_reason(ptr, n))
		usercopy_abort(reason, nullptr, to_user, reinterpret_cast<unsigned long>(ptr), n);
	check_heap_object(ptr, n, to_user);
}
