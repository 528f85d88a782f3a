// The old time system calls through kernel buffers: what they report
// agrees with the real-time clock, and bad input changes nothing.
#include <asm/uaccess.h>
#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/time_user.h>
#include <korva/timekeeping.h>
#include <korva/timex.h>

template <typename T> static user_ptr<T> uptr(T *p) { return user_ptr<T>::from_addr(reinterpret_cast<unsigned long>(p)); }

KTEST(time_syscalls, time_and_gettimeofday_follow_the_real_clock)
{
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	long t = 0;
	long r = __x64_sys_time(uptr(&t));
	KEXPECT_EQ(r, t);
	KEXPECT_LE(r, static_cast<long>(ktime_get_real_seconds()));
	KEXPECT_EQ(__x64_sys_time(nullptr), static_cast<long>(ktime_get_real_seconds()));
	__kernel_old_timeval tv = {-1, -1};
	timezone tz = {-1, -1};
	KEXPECT_EQ(__x64_sys_gettimeofday(uptr(&tv), uptr(&tz)), 0);
	KEXPECT_GE(tv.tv_sec, r);
	KEXPECT_TRUE(tv.tv_usec >= 0 && tv.tv_usec < 1000000);
	KEXPECT_EQ(tz.tz_minuteswest, sys_tz.tz_minuteswest);
	KEXPECT_EQ(__x64_sys_gettimeofday(user_ptr<__kernel_old_timeval>::from_addr(8), nullptr), -EFAULT);
	set_fs(old);
}

KTEST(time_syscalls, bad_settimeofday_changes_nothing)
{
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	timezone before = sys_tz;
	static const __kernel_old_timeval bad[] = {{-1, 0}, {0, -1}, {0, 1000000}, {8277292036L, 0}};
	for (auto &b : bad) {
		time64_t s0 = ktime_get_real_seconds();
		KEXPECT_EQ(__x64_sys_settimeofday(uptr(&b), nullptr), -EINVAL);
		KEXPECT_LE(ktime_get_real_seconds() - s0, 1);
	}
	timezone far = {901, 0};
	KEXPECT_EQ(__x64_sys_settimeofday(nullptr, uptr(&far)), -EINVAL);
	KEXPECT_EQ(sys_tz.tz_minuteswest, before.tz_minuteswest);
	KEXPECT_EQ(__x64_sys_settimeofday(user_ptr<const __kernel_old_timeval>::from_addr(8), nullptr), -EFAULT);
	// adjtimex with no modes only reads.
	timex tx = {};
	long state = __x64_sys_adjtimex(uptr(&tx));
	KEXPECT_GE(state, 0);
	KEXPECT_EQ(__x64_sys_adjtimex(user_ptr<timex>::from_addr(8)), -EFAULT);
	set_fs(old);
}
