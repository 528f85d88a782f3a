#pragma once
// Single-bit operations on unsigned long arrays, bit scans and rotations.
// The unprefixed forms (set_bit ...) are atomic; the __ forms are plain.
#include <korva/compiler.h>
#include <korva/types.h>

constexpr unsigned BITS_PER_LONG = 64;
constexpr unsigned BITS_PER_BYTE = 8;
constexpr unsigned long BIT(unsigned nr) { return 1UL << nr; }
constexpr u64 BIT_ULL(unsigned nr) { return 1ULL << nr; }
constexpr unsigned long BIT_MASK(unsigned long nr) { return 1UL << (nr % BITS_PER_LONG); }
constexpr unsigned long BIT_WORD(unsigned long nr) { return nr / BITS_PER_LONG; }
constexpr unsigned long BITS_TO_LONGS(unsigned long nr)
{
	return (nr + BITS_PER_LONG - 1) / BITS_PER_LONG;
}
// Mask of bits l..h inclusive.
constexpr unsigned long GENMASK(unsigned h, unsigned l)
{
	return (~0UL << l) & (~0UL >> (BITS_PER_LONG - 1 - h));
}
constexpr u64 GENMASK_ULL(unsigned h, unsigned l) { return GENMASK(h, l); }

inline void set_bit(unsigned long nr, unsigned long *addr)
{
	__atomic_fetch_or(addr + BIT_WORD(nr), BIT_MASK(nr),
			  __ATOMIC_SEQ_CST);
}
inline void clear_bit(unsigned long nr, unsigned long *addr)
{
	__atomic_fetch_and(addr + BIT_WORD(nr), ~BIT_MASK(nr),
			   __ATOMIC_SEQ_CST);
}
inline void change_bit(unsigned long nr, unsigned long *addr)
{
	__atomic_fetch_xor(addr + BIT_WORD(nr), BIT_MASK(nr),
			   __ATOMIC_SEQ_CST);
}
inline bool test_and_set_bit(unsigned long nr, unsigned long *addr)
{
	return __atomic_fetch_or(addr + BIT_WORD(nr), BIT_MASK(nr),
				 __ATOMIC_SEQ_CST) &
	       BIT_MASK(nr);
}
inline bool test_and_clear_bit(unsigned long nr, unsigned long *addr)
{
	return __atomic_fetch_and(addr + BIT_WORD(nr), ~BIT_MASK(nr),
				  __ATOMIC_SEQ_CST) &
	       BIT_MASK(nr);
}
inline void __set_bit(unsigned long nr, unsigned long *addr)
{
	addr[BIT_WORD(nr)] |= BIT_MASK(nr);
}
inline void __clear_bit(unsigned long nr, unsigned long *addr)
{
	addr[BIT_WORD(nr)] &= ~BIT_MASK(nr);
}
inline void __change_bit(unsigned long nr, unsigned long *addr)
{
	addr[BIT_WORD(nr)] ^= BIT_MASK(nr);
}
inline bool __test_and_set_bit(unsigned long nr, unsigned long *addr)
{
	bool old = addr[BIT_WORD(nr)] & BIT_MASK(nr);
	addr[BIT_WORD(nr)] |= BIT_MASK(nr);
	return old;
}
inline bool __test_and_clear_bit(unsigned long nr, unsigned long *addr)
{
	bool old = addr[BIT_WORD(nr)] & BIT_MASK(nr);
	addr[BIT_WORD(nr)] &= ~BIT_MASK(nr);
	return old;
}
inline bool test_bit(unsigned long nr, const unsigned long *addr)
{
	return (addr[BIT_WORD(nr)] >> (nr % BITS_PER_LONG)) & 1;
}

// Bit scans. __ffs/__fls/ffz are undefined for an input with no qualifying
// bit; ffs/fls count from 1 and give 0 for 0.
constexpr unsigned long __ffs(unsigned long w) { return __builtin_ctzl(w); }
constexpr unsigned long __fls(unsigned long w) { return 63 - __builtin_clzl(w); }
constexpr unsigned long ffz(unsigned long w) { return __builtin_ctzl(~w); }
constexpr int ffs(int x) { return __builtin_ffs(x); }
constexpr int fls(unsigned x) { return x ? 32 - __builtin_clz(x) : 0; }
constexpr int fls64(u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }
constexpr int fls_long(unsigned long x) { return fls64(x); }
constexpr unsigned ilog2(u64 n) { return fls64(n) - 1; }
constexpr bool is_power_of_2(unsigned long n) { return n != 0 && (n & (n - 1)) == 0; }
constexpr unsigned long roundup_pow_of_two(unsigned long n) { return 1UL << fls_long(n - 1); }
constexpr unsigned long rounddown_pow_of_two(unsigned long n) { return 1UL << (fls_long(n) - 1); }

constexpr u64 rol64(u64 w, unsigned s) { return (w << (s & 63)) | (w >> ((-s) & 63)); }
constexpr u64 ror64(u64 w, unsigned s) { return (w >> (s & 63)) | (w << ((-s) & 63)); }
constexpr u32 rol32(u32 w, unsigned s) { return (w << (s & 31)) | (w >> ((-s) & 31)); }
constexpr u32 ror32(u32 w, unsigned s) { return (w >> (s & 31)) | (w << ((-s) & 31)); }
constexpr u16 rol16(u16 w, unsigned s)
{
	return static_cast<u16>((w << (s & 15)) | (w >> ((-s) & 15)));
}

// Population counts by the parallel-add method (lib/hweight.cpp).
unsigned int __sw_hweight8(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight32(unsigned int w);
unsigned long __sw_hweight64(u64 w);
inline unsigned hweight8(unsigned w) { return __sw_hweight8(w); }
inline unsigned hweight16(unsigned w) { return __sw_hweight16(w); }
inline unsigned hweight32(unsigned w) { return __sw_hweight32(w); }
inline unsigned long hweight64(u64 w) { return __sw_hweight64(w); }
inline unsigned long hweight_long(unsigned long w) { return __sw_hweight64(w); }
