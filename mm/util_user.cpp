// The user-string copy (strnlen_user is the kernel's alone).
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/slab.h>
#include <korva/uaccess.h>
#include "internal.h"

char *strndup_user(user_ptr<const char> s, long n)
{
	long length = strnlen_user(s, n);
	if (!length)
		return ERR_PTR<char>(-EFAULT);
	if (length > n)
		return ERR_PTR<char>(-EINVAL);
	char *p = static_cast<char *>(memdup_user_caller(s.cast<const void>(), static_cast<size_t>(length), 0, GFP_USER,
							 reinterpret_cast<unsigned long>(__builtin_return_address(0))));
	if (!IS_ERR(p))
		p[length - 1] = '\0';
	return p;
}
