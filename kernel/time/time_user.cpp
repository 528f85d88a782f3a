// Copies of times between the kernel and user memory.
#include <korva/errno.h>
#include <korva/time_user.h>
#include <korva/uaccess.h>

int get_timespec64(timespec64 *ts, user_ptr<const __kernel_timespec> uts)
{
	__kernel_timespec kts;
	if (copy_from_user(&kts, uts, sizeof(kts)))
		return -EFAULT;
	ts->tv_sec = kts.tv_sec;
	ts->tv_nsec = kts.tv_nsec;
	return 0;
}

int put_timespec64(const timespec64 *ts, user_ptr<__kernel_timespec> uts)
{
	__kernel_timespec kts = {ts->tv_sec, ts->tv_nsec};
	return copy_to_user(uts, &kts, sizeof(kts)) ? -EFAULT : 0;
}

int get_old_timespec32(timespec64 *ts, user_ptr<const old_timespec32> uts)
{
	old_timespec32 t;
	if (copy_from_user(&t, uts, sizeof(t)))
		return -EFAULT;
	ts->tv_sec = t.tv_sec;
	ts->tv_nsec = t.tv_nsec;
	return 0;
}

int put_old_timespec32(const timespec64 *ts, user_ptr<old_timespec32> uts)
{
	old_timespec32 t = {static_cast<s32>(ts->tv_sec), static_cast<s32>(ts->tv_nsec)};
	return copy_to_user(uts, &t, sizeof(t)) ? -EFAULT : 0;
}
