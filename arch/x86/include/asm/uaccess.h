#pragma once
// x86 user-memory access: the address limit, the user-access window and the
// raw routines whose faults the exception table turns into results.
#include <asm/extable.h>
#ifndef KORVA_HOST
#include <asm/alternative.h>
#include <asm/cpufeatures.h>
#endif
#include <korva/compiler.h>
#include <korva/errno.h>
#include <korva/string.h>
#include <korva/task_interim.h>
#include <korva/types.h>

constexpr unsigned long TASK_SIZE_MAX = (1ul << 47) - 4096;
constexpr mm_segment_t KERNEL_DS = {~0ul};
constexpr mm_segment_t USER_DS = {TASK_SIZE_MAX};

inline mm_segment_t get_fs() { return boot_task.addr_limit; }
inline void set_fs(mm_segment_t fs) { boot_task.addr_limit = fs; }
inline unsigned long user_addr_max() { return get_fs().seg; }

// True when [addr, addr + size) does not wrap and ends at or below limit.
inline bool __range_ok(unsigned long addr, unsigned long size, unsigned long limit)
{
	unsigned long end;
	if (__builtin_add_overflow(addr, size, &end))
		return false;
	return end <= limit;
}
inline bool access_ok_addr(unsigned long addr, unsigned long size)
{
	return __range_ok(addr, size, user_addr_max());
}

// The user-access window: three-byte no-ops that become STAC/CLAC on
// processors with SMAP (host builds keep the no-ops).
#ifdef KORVA_HOST
#define ASM_STAC ".byte 0x0f,0x1f,0x00"
#define ASM_CLAC ".byte 0x0f,0x1f,0x00"
#else
#define ASM_STAC ALTERNATIVE(".byte 0x0f,0x1f,0x00", "stac", 308)
#define ASM_CLAC ALTERNATIVE(".byte 0x0f,0x1f,0x00", "clac", 308)
static_assert(X86_FEATURE_SMAP == 308);
#endif
inline void stac() { asm volatile(ASM_STAC ::: "memory"); }
inline void clac() { asm volatile(ASM_CLAC ::: "memory"); }

#ifndef KORVA_HOST
extern "C" {
// Each returns the number of bytes not copied (cleared) because of a fault.
unsigned long copy_user_generic_unrolled(void *to, const void *from, unsigned len);
unsigned long copy_user_generic_string(void *to, const void *from, unsigned len);
unsigned long copy_user_enhanced_fast_string(void *to, const void *from, unsigned len);
unsigned long __copy_user_nocache(void *dst, const void *src, unsigned size);
unsigned long __clear_user(void *addr, unsigned long size);
}
unsigned long __copy_user_flushcache(void *dst, const void *src, unsigned size);

// The variant for this processor: a call whose target the alternative
// patcher re-aims at boot, fast strings before the unrolled default and
// enhanced rep movsb over both. The variants keep to the caller-saved
// registers named here.
inline unsigned long copy_user_generic(void *to, const void *from, unsigned len)
{
	unsigned long ret;
	asm volatile(ALTERNATIVE_2("call copy_user_generic_unrolled",
				   "call copy_user_generic_string", 112,
				   "call copy_user_enhanced_fast_string", 297)
		     : "=a"(ret), "+D"(to), "+S"(from), "+d"(len)
		     :
		     : "memory", "rcx", "r8", "r9", "r10", "r11", "cc");
	return ret;
}
static_assert(X86_FEATURE_REP_GOOD == 112 && X86_FEATURE_ERMS == 297);

// One aligned load or store of a scalar; 0 or -14 (EFAULT). A faulting load
// yields 0 in x.
#define __KORVA_UACCESS_SIZES(X)                                                                 \
	X(u8, "b", "q")                                                                          \
	X(u16, "w", "r")                                                                         \
	X(u32, "k", "r")                                                                         \
	X(u64, "q", "r")

template <typename T> int __get_user_raw(T &x, unsigned long addr);
template <typename T> int __put_user_raw(T x, unsigned long addr);

#define __KORVA_GET_PUT(T, mod, cons)                                                            \
	template <> inline int __get_user_raw<T>(T & x, unsigned long addr)                      \
	{                                                                                        \
		int err = 0;                                                                     \
		T v;                                                                             \
		asm volatile(ASM_STAC "\n"                                                       \
			     "1:\tmov (%2), %" mod "1\n"                                         \
			     "2:\t" ASM_CLAC "\n"                                                \
			     ".pushsection .fixup,\"ax?\"\n"                                     \
			     "3:\tmov %3, %0\n"                                                  \
			     "\txor %k1, %k1\n"                                                  \
			     "\tjmp 2b\n"                                                        \
			     ".popsection\n" _ASM_EXTABLE_UA(1b, 3b)                             \
			     : "+r"(err), "=&" cons(v)                                           \
			     : "r"(addr), "i"(-EFAULT)                                           \
			     : "memory");                                                        \
		x = v;                                                                           \
		return err;                                                                      \
	}                                                                                        \
	template <> inline int __put_user_raw<T>(T x, unsigned long addr)                        \
	{                                                                                        \
		int err = 0;                                                                     \
		asm volatile(ASM_STAC "\n"                                                       \
			     "1:\tmov %" mod "1, (%2)\n"                                         \
			     "2:\t" ASM_CLAC "\n"                                                \
			     ".pushsection .fixup,\"ax?\"\n"                                     \
			     "3:\tmov %3, %0\n"                                                  \
			     "\tjmp 2b\n"                                                        \
			     ".popsection\n" _ASM_EXTABLE_UA(1b, 3b)                             \
			     : "+r"(err)                                                         \
			     : cons(x), "r"(addr), "i"(-EFAULT)                                  \
			     : "memory");                                                        \
		return err;                                                                      \
	}
__KORVA_UACCESS_SIZES(__KORVA_GET_PUT)
#undef __KORVA_GET_PUT
#undef __KORVA_UACCESS_SIZES

#else // KORVA_HOST: host test programs have no user space; user memory is
      // ordinary process memory, and only its first page faults, as an
      // unmapped page would.

inline bool __host_user_faults(const void *p) { return reinterpret_cast<unsigned long>(p) < 4096; }
inline unsigned long copy_user_generic(void *to, const void *from, unsigned len)
{
	if (len && (__host_user_faults(to) || __host_user_faults(from)))
		return len;
	memcpy(to, from, len);
	return 0;
}
inline unsigned long __copy_user_nocache(void *dst, const void *src, unsigned size)
{
	return copy_user_generic(dst, src, size);
}
inline unsigned long __copy_user_flushcache(void *dst, const void *src, unsigned size)
{
	return copy_user_generic(dst, src, size);
}
inline unsigned long __clear_user(void *addr, unsigned long size)
{
	if (size && __host_user_faults(addr))
		return size;
	memset(addr, 0, size);
	return 0;
}
template <typename T> int __get_user_raw(T &x, unsigned long addr)
{
	if (addr < 4096)
		return -14;
	memcpy(&x, reinterpret_cast<const void *>(addr), sizeof(T));
	return 0;
}
template <typename T> int __put_user_raw(T x, unsigned long addr)
{
	if (addr < 4096)
		return -14;
	memcpy(reinterpret_cast<void *>(addr), &x, sizeof(T));
	return 0;
}
#endif

// Copies that leave the destination written back to memory (for persistent
// memory); they cannot fail.
struct page;
void memcpy_flushcache(void *dst, const void *src, size_t n);
void memcpy_page_flushcache(char *to, page *p, size_t offset, size_t len);

inline unsigned long raw_copy_from_user(void *to, unsigned long from, unsigned long n)
{
	return copy_user_generic(to, reinterpret_cast<const void *>(from), static_cast<unsigned>(n));
}
inline unsigned long raw_copy_to_user(unsigned long to, const void *from, unsigned long n)
{
	return copy_user_generic(reinterpret_cast<void *>(to), from, static_cast<unsigned>(n));
}
