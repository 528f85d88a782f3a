// The checked copies between kernel memory and the current task's user
// memory.
#include <korva/string.h>
#include <korva/uaccess.h>

unsigned long _copy_from_user(void *to, user_ptr<const void> from, unsigned long n)
{
	unsigned long res = n;
	if (likely(access_ok(from, n)))
		res = raw_copy_from_user(to, from.addr(), n);
	// Never leave stale kernel data where the copy fell short.
	if (unlikely(res))
		memset(static_cast<char *>(to) + (n - res), 0, res);
	return res;
}

unsigned long _copy_to_user(user_ptr<void> to, const void *from, unsigned long n)
{
	if (likely(access_ok(to, n)))
		n = raw_copy_to_user(to.addr(), from, n);
	return n;
}

unsigned long clear_user(user_ptr<void> to, unsigned long n)
{
	if (access_ok(to, n))
		return __clear_user(reinterpret_cast<void *>(to.addr()), n);
	return n;
}
