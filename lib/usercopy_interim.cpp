// INTERIM (docs/interim.md): no user address space exists yet, so a "user"
// pointer is an ordinary kernel pointer and a copy cannot fault. Weak, so the
// user-copy code replaces these by simply being linked in.
#include "usercopy_interim.h"

#include <korva/string.h>

__weak unsigned long _copy_from_user(void *to, const void *from, unsigned long n)
{
	if (!from)
		return n;
	memcpy(to, from, n);
	return 0;
}

__weak unsigned long _copy_to_user(void *to, const void *from, unsigned long n)
{
	if (!to)
		return n;
	memcpy(to, from, n);
	return 0;
}
