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

// The 32-bit layouts: every field a signed 32-bit value, little-endian.
struct old_timeval32 {
	s32 tv_sec;
	s32 tv_usec;
};
static_assert(sizeof(old_timeval32) == 8);
static_assert(__builtin_offsetof(old_timeval32, tv_usec) == 4);

struct __kernel_itimerspec {
	__kernel_timespec it_interval;
	__kernel_timespec it_value;
};
static_assert(sizeof(__kernel_itimerspec) == 32);

struct old_itimerspec32 {
	old_timespec32 it_interval;
	old_timespec32 it_value;
};
static_assert(sizeof(old_itimerspec32) == 16);
static_assert(__builtin_offsetof(old_itimerspec32, it_value) == 8);

// adjtimex's record as a 32-bit program lays it out.
struct compat_timex {
	u32 modes;
	s32 offset;
	s32 freq;
	s32 maxerror;
	s32 esterror;
	s32 status;
	s32 constant;
	s32 precision;
	s32 tolerance;
	old_timeval32 time;
	s32 tick;
	s32 ppsfreq;
	s32 jitter;
	s32 shift;
	s32 stabil;
	s32 jitcnt;
	s32 calcnt;
	s32 errcnt;
	s32 stbcnt;
	s32 tai;
	s32 reserved[11];
};
static_assert(sizeof(compat_timex) == 128);
static_assert(__builtin_offsetof(compat_timex, status) == 20);
static_assert(__builtin_offsetof(compat_timex, time) == 36);
static_assert(__builtin_offsetof(compat_timex, tick) == 44);
static_assert(__builtin_offsetof(compat_timex, shift) == 56);
static_assert(__builtin_offsetof(compat_timex, tai) == 80);

int get_timespec64(timespec64 *ts, user_ptr<const __kernel_timespec> uts);
int put_timespec64(const timespec64 *ts, user_ptr<__kernel_timespec> uts);
int get_old_timespec32(timespec64 *ts, user_ptr<const old_timespec32> uts);
int put_old_timespec32(const timespec64 *ts, user_ptr<old_timespec32> uts);
inline int compat_get_timespec64(timespec64 *ts, user_ptr<const old_timespec32> uts)
{
	return get_old_timespec32(ts, uts);
}
inline int compat_put_timespec64(const timespec64 *ts, user_ptr<old_timespec32> uts)
{
	return put_old_timespec32(ts, uts);
}
int get_itimerspec64(itimerspec64 *it, user_ptr<const __kernel_itimerspec> uit);
int put_itimerspec64(const itimerspec64 *it, user_ptr<__kernel_itimerspec> uit);
int get_compat_itimerspec64(itimerspec64 *it, user_ptr<const old_itimerspec32> uit);
int put_compat_itimerspec64(const itimerspec64 *it, user_ptr<old_itimerspec32> uit);
struct timex;
int compat_get_timex(timex *txc, user_ptr<const compat_timex> utp);
int compat_put_timex(user_ptr<compat_timex> utp, const timex *txc);

long hrtimer_nanosleep(const timespec64 *rqtp, hrtimer_mode mode, clockid_t clockid);
long __x64_sys_nanosleep(user_ptr<const __kernel_timespec> rqtp, user_ptr<__kernel_timespec> rmtp);
long __ia32_compat_sys_nanosleep(user_ptr<const old_timespec32> rqtp, user_ptr<old_timespec32> rmtp);

extern timezone sys_tz;
int do_sys_settimeofday64(const timespec64 *tv, const timezone *tz);
long __x64_sys_time(user_ptr<long> tloc);
long __x64_sys_gettimeofday(user_ptr<__kernel_old_timeval> tv, user_ptr<timezone> tz);
long __x64_sys_settimeofday(user_ptr<const __kernel_old_timeval> tv, user_ptr<const timezone> tz);
long __x64_sys_adjtimex(user_ptr<timex> txc_p);

// The 32-bit layout forms: times narrowed to their low 32 bits on the way
// out, sign-extended on the way in.
long __ia32_compat_sys_time(user_ptr<s32> tloc);
long __ia32_compat_sys_stime(user_ptr<const s32> tptr);
long __ia32_compat_sys_gettimeofday(user_ptr<old_timeval32> tv, user_ptr<timezone> tz);
long __ia32_compat_sys_settimeofday(user_ptr<const old_timeval32> tv, user_ptr<const timezone> tz);
long __ia32_compat_sys_adjtimex(user_ptr<compat_timex> utp);
