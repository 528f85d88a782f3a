// The numeric sysctl(2) call: argument checks before the fixed -ENOSYS.
#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/user_ptr.h>

struct __sysctl_args {
	user_ptr<int> name;
	int nlen;
	user_ptr<void> oldval;
	user_ptr<size_t> oldlenp;
	user_ptr<void> newval;
	size_t newlen;
	unsigned long __unused[4];
};
long do_sysctl_args(user_ptr<const __sysctl_args> uargs);

namespace {
template <typename T> user_ptr<T> u(T *p)
{
	return user_ptr<T>::from_addr(reinterpret_cast<unsigned long>(p));
}
} // namespace

KTEST(sysctl_binary, checks_then_fails_with_enosys)
{
	int name[11] = {1, 4};
	char old[8];
	size_t oldlen = 8;
	static const struct {
		int nlen;
		bool oldval, oldlenp;
		long want;
	} cases[] = {
		{2, true, true, -ENOSYS}, {0, false, false, -ENOSYS}, {10, false, true, -ENOSYS},
		{11, false, false, -ENOTDIR}, {-1, false, false, -ENOTDIR}, {2, true, false, -EFAULT},
	};
	for (const auto &c : cases) {
		__sysctl_args a = {u(name), c.nlen, c.oldval ? u<void>(old) : nullptr,
				   c.oldlenp ? u(&oldlen) : nullptr, nullptr, 0, {}};
		KEXPECT_EQ(do_sysctl_args(u<const __sysctl_args>(&a)), c.want);
		KEXPECT_EQ(oldlen, 8u); // written back unchanged
	}
	__sysctl_args bad = {user_ptr<int>::from_addr(16), 3, nullptr, nullptr, nullptr, 0, {}};
	KEXPECT_EQ(do_sysctl_args(u<const __sysctl_args>(&bad)), -EFAULT);
	KEXPECT_EQ(do_sysctl_args(user_ptr<const __sysctl_args>::from_addr(8)), -EFAULT);
}
