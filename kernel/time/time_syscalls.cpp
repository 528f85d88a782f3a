// The old time system calls: time, gettimeofday, settimeofday and
// adjtimex's entry, with user copies through typed user pointers.
#include <asm/vgtod.h>
#include <korva/errno.h>
#include <korva/time_user.h>
#include <korva/timekeeping.h>
#include <korva/timex.h>
#include <korva/uaccess.h>

extern int sys_tz_minuteswest;
timezone sys_tz;

long __x64_sys_time(user_ptr<long> tloc)
{
	long s = static_cast<long>(ktime_get_real_seconds());
	if (tloc && copy_to_user(tloc, &s, sizeof(s)))
		return -EFAULT;
	return s;
}

long __x64_sys_gettimeofday(user_ptr<__kernel_old_timeval> tv, user_ptr<timezone> tz)
{
	if (tv) {
		timespec64 ts;
		ktime_get_real_ts64(&ts);
		__kernel_old_timeval v = {ts.tv_sec, ts.tv_nsec / 1000};
		if (copy_to_user(tv, &v, sizeof(v)))
			return -EFAULT;
	}
	if (tz && copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
		return -EFAULT;
	return 0;
}

int do_sys_settimeofday64(const timespec64 *tv, const timezone *tz)
{
	static bool firsttime = true;
	if (tv && !timespec64_valid_settod(tv))
		return -EINVAL;
	if (tz) {
		if (tz->tz_minuteswest > 15 * 60 || tz->tz_minuteswest < -15 * 60)
			return -EINVAL;
		sys_tz = *tz;
		sys_tz_minuteswest = tz->tz_minuteswest;
		update_vsyscall_tz();
		// The first zone set may step a clock kept in local time to UTC;
		// it is used up whether or not a time comes with it.
		if (firsttime) {
			firsttime = false;
			if (!tv)
				timekeeping_warp_clock();
		}
	}
	if (tv)
		return do_settimeofday64(tv);
	return 0;
}

long __x64_sys_settimeofday(user_ptr<const __kernel_old_timeval> tv, user_ptr<const timezone> tz)
{
	timespec64 new_ts;
	timezone new_tz;
	if (tv) {
		__kernel_old_timeval v;
		if (copy_from_user(&v, tv, sizeof(v)))
			return -EFAULT;
		if (v.tv_sec < 0 || v.tv_usec < 0 || v.tv_usec >= 1000000)
			return -EINVAL;
		new_ts.tv_sec = v.tv_sec;
		new_ts.tv_nsec = v.tv_usec * 1000;
	}
	if (tz && copy_from_user(&new_tz, tz, sizeof(new_tz)))
		return -EFAULT;
	return do_sys_settimeofday64(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

long __x64_sys_adjtimex(user_ptr<timex> txc_p)
{
	timex txc;
	if (copy_from_user(&txc, txc_p, sizeof(txc)))
		return -EFAULT;
	int ret = do_adjtimex(&txc);
	return copy_to_user(txc_p, &txc, sizeof(txc)) ? -EFAULT : ret;
}
