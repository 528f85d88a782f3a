#pragma once
// Typed user pointers and the checked copies between kernel and user memory.
//
// A user address is carried as user_ptr<T> (korva/user_ptr.h); only the
// copy routines below turn it into bytes.
#include <asm/uaccess.h>
#include <korva/kstd.h>
#include <korva/types.h>
#include <korva/user_ptr.h>

template <typename T> inline bool access_ok(user_ptr<T> p, unsigned long size)
{
	return access_ok_addr(p.addr(), size);
}

// Out-of-line bodies: return the bytes NOT copied (0 on success).
unsigned long _copy_from_user(void *to, user_ptr<const void> from, unsigned long n);
unsigned long _copy_to_user(user_ptr<void> to, const void *from, unsigned long n);

inline unsigned long copy_from_user(void *to, user_ptr<const void> from, unsigned long n)
{
	return _copy_from_user(to, from, n);
}
inline unsigned long copy_to_user(user_ptr<void> to, const void *from, unsigned long n)
{
	return _copy_to_user(to, from, n);
}

// Zeroes n bytes of user memory; the bytes not cleared.
unsigned long clear_user(user_ptr<void> to, unsigned long n);
// The string's length, count, 0 or -14: see lib/strncpy_from_user_kernel.cpp.
long strncpy_from_user(char *dst, user_ptr<const char> src, long count);
// Length including the NUL, a value above count, or 0.
long strnlen_user(user_ptr<const char> str, long count);

template <size_t N> struct __uint_of_size;
template <> struct __uint_of_size<1> { using type = u8; };
template <> struct __uint_of_size<2> { using type = u16; };
template <> struct __uint_of_size<4> { using type = u32; };
template <> struct __uint_of_size<8> { using type = u64; };

// One scalar: 0, or -14 when the address is out of range or faults (x is
// then 0 for a read).
template <typename T, typename U> inline int get_user(T &x, user_ptr<U> p)
{
	using raw = typename __uint_of_size<sizeof(U)>::type;
	raw v = 0;
	int err = access_ok(p, sizeof(U)) ? __get_user_raw<raw>(v, p.addr()) : -EFAULT;
	kstd::remove_cv_t<U> u;
	__builtin_memcpy(&u, &v, sizeof(U));
	x = static_cast<T>(u);
	return err;
}
template <typename T, typename U> inline int put_user(const T &x, user_ptr<U> p)
{
	static_assert(!__user_is_const<U>, "put_user through a read-only user pointer");
	using raw = typename __uint_of_size<sizeof(U)>::type;
	U u = static_cast<U>(x);
	raw v;
	__builtin_memcpy(&v, &u, sizeof(U));
	if (!access_ok(p, sizeof(U)))
		return -EFAULT;
	return __put_user_raw<raw>(v, p.addr());
}
