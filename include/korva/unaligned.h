#pragma once
// Loads and stores of little- and big-endian values at any alignment. x86
// handles unaligned accesses itself; memcpy keeps the compiler honest about
// aliasing and alignment.
#include <korva/types.h>

template <typename T> inline T korva_load_unaligned(const void *p)
{
	T v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}
template <typename T> inline void korva_store_unaligned(void *p, T v)
{
	__builtin_memcpy(p, &v, sizeof(v));
}

inline u16 get_unaligned_le16(const void *p) { return korva_load_unaligned<u16>(p); }
inline u32 get_unaligned_le32(const void *p) { return korva_load_unaligned<u32>(p); }
inline u64 get_unaligned_le64(const void *p) { return korva_load_unaligned<u64>(p); }
inline u16 get_unaligned_be16(const void *p)
{
	return __builtin_bswap16(korva_load_unaligned<u16>(p));
}
inline u32 get_unaligned_be32(const void *p)
{
	return __builtin_bswap32(korva_load_unaligned<u32>(p));
}
inline u64 get_unaligned_be64(const void *p)
{
	return __builtin_bswap64(korva_load_unaligned<u64>(p));
}
inline void put_unaligned_le16(u16 v, void *p) { korva_store_unaligned(p, v); }
inline void put_unaligned_le32(u32 v, void *p) { korva_store_unaligned(p, v); }
inline void put_unaligned_le64(u64 v, void *p) { korva_store_unaligned(p, v); }
inline void put_unaligned_be16(u16 v, void *p) { korva_store_unaligned(p, __builtin_bswap16(v)); }
inline void put_unaligned_be32(u32 v, void *p) { korva_store_unaligned(p, __builtin_bswap32(v)); }
inline void put_unaligned_be64(u64 v, void *p) { korva_store_unaligned(p, __builtin_bswap64(v)); }
