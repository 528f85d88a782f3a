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

// The kernel side of a copy whose length is only known at run time must lie
// in one object: not wrapped, not near NULL, not kernel text, within one
// stack frame. A violation stops the task.
#ifdef KORVA_HOST
// Host programs have none of the kernel's text or stack layout.
inline void __check_object_size(const void *, unsigned long, bool) {}
#else
// Looks at the address only, never at the bytes (which may not be written yet).
__attribute__((access(none, 1))) void __check_object_size(const void *ptr, unsigned long n,
							 bool to_user);
#endif
// The reason a range fails the check, or NULL.
const char *check_object_size_reason(const void *ptr, unsigned long n);
void usercopy_abort(const char *name, const char *detail, bool to_user, unsigned long offset,
		    unsigned long len);
void usercopy_warn(const char *name, const char *detail, bool to_user, unsigned long offset,
		   unsigned long len);

__always_inline void check_object_size(const void *ptr, unsigned long n, bool to_user)
{
	if (!__builtin_constant_p(n))
		__check_object_size(ptr, n, to_user);
}

__always_inline unsigned long copy_from_user(void *to, user_ptr<const void> from, unsigned long n)
{
	check_object_size(to, n, false);
	return _copy_from_user(to, from, n);
}
__always_inline unsigned long copy_to_user(user_ptr<void> to, const void *from, unsigned long n)
{
	check_object_size(from, n, true);
	return _copy_to_user(to, from, n);
}

// Zeroes n bytes of user memory; the bytes not cleared.
unsigned long clear_user(user_ptr<void> to, unsigned long n);
// The string's length, count, 0 or -14: see lib/strncpy_from_user.cpp.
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
