#pragma once
// Times to and from user memory, native and 32-bit layouts.
#include <korva/restart_block.h>
#include <korva/time64.h>
#include <korva/user_ptr.h>

struct __kernel_old_timeval {
	long tv_sec;
	long tv_usec;
};
struct timezone {
	int tz_minuteswest;
	int tz_dsttime;
};

int get_timespec64(timespec64 *ts, user_ptr<const __kernel_timespec> uts);
int put_timespec64(const timespec64 *ts, user_ptr<__kernel_timespec> uts);
int get_old_timespec32(timespec64 *ts, user_ptr<const old_timespec32> uts);
int put_old_timespec32(const timespec64 *ts, user_ptr<old_timespec32> uts);

long hrtimer_nanosleep(const timespec64 *rqtp, hrtimer_mode mode, clockid_t clockid);
long __x64_sys_nanosleep(user_ptr<const __kernel_timespec> rqtp, user_ptr<__kernel_timespec> rmtp);
long __ia32_compat_sys_nanosleep(user_ptr<const old_timespec32> rqtp, user_ptr<old_timespec32> rmtp);

struct timex;
extern timezone sys_tz;
int do_sys_settimeofday64(const timespec64 *tv, const timezone *tz);
long __x64_sys_time(user_ptr<long> tloc);
long __x64_sys_gettimeofday(user_ptr<__kernel_old_timeval> tv, user_ptr<timezone> tz);
long __x64_sys_settimeofday(user_ptr<const __kernel_old_timeval> tv, user_ptr<const timezone> tz);
long __x64_sys_adjtimex(user_ptr<timex> txc_p);
