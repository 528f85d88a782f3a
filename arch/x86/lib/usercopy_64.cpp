// Copies whose destination must be durable in memory on return: the data is
// copied, then every cache line of the destination is written back.
#include <asm/uaccess.h>
#include <korva/mm_types.h>
#include <korva/string.h>

namespace {
constexpr unsigned long CACHE_LINE = 64;

void flush_range(void *dst, size_t n)
{
#ifndef KORVA_HOST
	unsigned long p = reinterpret_cast<unsigned long>(dst) & ~(CACHE_LINE - 1);
	unsigned long end = reinterpret_cast<unsigned long>(dst) + n;
	for (; p < end; p += CACHE_LINE)
		asm volatile("clflush (%0)" ::"r"(p) : "memory");
	asm volatile("sfence" ::: "memory");
#else
	(void)dst;
	(void)n;
#endif
}
} // namespace

void memcpy_flushcache(void *dst, const void *src, size_t n)
{
	memcpy(dst, src, n);
	flush_range(dst, n);
}

void memcpy_page_flushcache(char *to, page *p, size_t offset, size_t len)
{
	memcpy_flushcache(to, static_cast<char *>(page_address(p)) + offset, len);
}

#ifndef KORVA_HOST
unsigned long __copy_user_flushcache(void *dst, const void *src, unsigned size)
{
	unsigned long rc = copy_user_generic(dst, src, size);
	flush_range(dst, size - rc);
	return rc;
}
#endif

// The rest of a machine-check-safe copy whose word store faulted, one byte at
// a time; the bytes that could not be copied.
extern "C" unsigned long mcsafe_handle_tail(char *to, const char *from, unsigned len)
{
	for (; len; --len, to++, from++) {
		if (__memcpy_mcsafe(to, from, 1))
			break;
	}
	return len;
}
