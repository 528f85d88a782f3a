#pragma once
// Helpers used everywhere: container_of, alignment, rounding, error pointers.
#include <korva/compiler.h>
#include <korva/kstd.h>
#include <korva/types.h>

// Typed container_of: given a pointer to member M of an outer T, returns the T.
template <typename T, typename M> inline T *container_of_impl(M *ptr, M T::*member)
{
	const T *zero = nullptr;
	size_t off = reinterpret_cast<size_t>(&(zero->*member));
	return reinterpret_cast<T *>(reinterpret_cast<char *>(ptr) - off);
}
#define container_of(ptr, type, member) container_of_impl<type>((ptr), &type::member)

constexpr u64 ALIGN_UP(u64 x, u64 a) { return (x + a - 1) & ~(a - 1); }
constexpr u64 ALIGN_DOWN(u64 x, u64 a) { return x & ~(a - 1); }
template <typename T> constexpr T DIV_ROUND_UP(T n, T d) { return (n + d - 1) / d; }
constexpr bool IS_ALIGNED(u64 x, u64 a) { return (x & (a - 1)) == 0; }

constexpr unsigned long MAX_ERRNO = 4095;
template <typename T = void> inline T *ERR_PTR(long error) { return reinterpret_cast<T *>(error); }
inline long PTR_ERR(const void *p) { return reinterpret_cast<long>(p); }
inline bool IS_ERR_VALUE(unsigned long x) { return x >= static_cast<unsigned long>(-MAX_ERRNO); }
inline bool IS_ERR(const void *p) { return IS_ERR_VALUE(reinterpret_cast<unsigned long>(p)); }
inline bool IS_ERR_OR_NULL(const void *p) { return !p || IS_ERR(p); }

constexpr int INT_MAX = 0x7fffffff;
constexpr int INT_MIN = -INT_MAX - 1;
constexpr unsigned UINT_MAX = 0xffffffffu;
constexpr long LONG_MAX = 0x7fffffffffffffffL;
constexpr long LONG_MIN = -LONG_MAX - 1;
constexpr unsigned long ULONG_MAX = ~0UL;
constexpr long long LLONG_MAX = 0x7fffffffffffffffLL;
constexpr long long LLONG_MIN = -LLONG_MAX - 1;
constexpr unsigned long long ULLONG_MAX = ~0ULL;
constexpr size_t SIZE_MAX_K = ~static_cast<size_t>(0);
constexpr u8 U8_MAX = 0xff;
constexpr u16 U16_MAX = 0xffff;
constexpr u32 U32_MAX = 0xffffffffu;
constexpr u64 U64_MAX = ~0ULL;
constexpr s8 S8_MAX = 127;
constexpr s8 S8_MIN = -128;
constexpr s16 S16_MAX = 32767;
constexpr s16 S16_MIN = -32768;
constexpr s32 S32_MAX = 0x7fffffff;
constexpr s32 S32_MIN = -S32_MAX - 1;
constexpr s64 S64_MAX = 0x7fffffffffffffffLL;
constexpr s64 S64_MIN = -S64_MAX - 1;
