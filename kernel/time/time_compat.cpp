// The old time system calls of 32-bit programs: each converts the 32-bit
// layout and runs the native call's logic. Seconds past 0x7fffffff do not
// fit the 32-bit fields; like every compatible time copy they keep their
// low 32 bits.
#include <korva/errno.h>
#include <korva/time_user.h>
#include <korva/timekeeping.h>
#include <korva/timex.h>
#include <korva/uaccess.h>

int get_itimerspec64(itimerspec64 *it, user_ptr<const __kernel_itimerspec> uit)
{
	__kernel_itimerspec k;
	if (copy_from_user(&k, uit, sizeof(k)))
		return -EFAULT;
	*it = {{k.it_interval.tv_sec, k.it_interval.tv_nsec}, {k.it_value.tv_sec, k.it_value.tv_nsec}};
	return 0;
}

int put_itimerspec64(const itimerspec64 *it, user_ptr<__kernel_itimerspec> uit)
{
	__kernel_itimerspec k = {{it->it_interval.tv_sec, it->it_interval.tv_nsec},
				 {it->it_value.tv_sec, it->it_value.tv_nsec}};
	return copy_to_user(uit, &k, sizeof(k)) ? -EFAULT : 0;
}

int get_compat_itimerspec64(itimerspec64 *it, user_ptr<const old_itimerspec32> uit)
{
	old_itimerspec32 c;
	if (copy_from_user(&c, uit, sizeof(c)))
		return -EFAULT;
	*it = {{c.it_interval.tv_sec, c.it_interval.tv_nsec}, {c.it_value.tv_sec, c.it_value.tv_nsec}};
	return 0;
}

int put_compat_itimerspec64(const itimerspec64 *it, user_ptr<old_itimerspec32> uit)
{
	old_itimerspec32 c = {
		{static_cast<s32>(it->it_interval.tv_sec), static_cast<s32>(it->it_interval.tv_nsec)},
		{static_cast<s32>(it->it_value.tv_sec), static_cast<s32>(it->it_value.tv_nsec)}};
	return copy_to_user(uit, &c, sizeof(c)) ? -EFAULT : 0;
}

int compat_get_timex(timex *txc, user_ptr<const compat_timex> utp)
{
	compat_timex c;
	// The native padding must reach the time code as zeros.
	*txc = {};
	if (copy_from_user(&c, utp, sizeof(c)))
		return -EFAULT;
	txc->modes = c.modes;
	txc->offset = c.offset;
	txc->freq = c.freq;
	txc->maxerror = c.maxerror;
	txc->esterror = c.esterror;
	txc->status = c.status;
	txc->constant = c.constant;
	txc->precision = c.precision;
	txc->tolerance = c.tolerance;
	txc->time.tv_sec = c.time.tv_sec;
	txc->time.tv_usec = c.time.tv_usec;
	txc->tick = c.tick;
	txc->ppsfreq = c.ppsfreq;
	txc->jitter = c.jitter;
	txc->shift = c.shift;
	txc->stabil = c.stabil;
	txc->jitcnt = c.jitcnt;
	txc->calcnt = c.calcnt;
	txc->errcnt = c.errcnt;
	txc->stbcnt = c.stbcnt;
	txc->tai = c.tai;
	return 0;
}

int compat_put_timex(user_ptr<compat_timex> utp, const timex *txc)
{
	compat_timex c = {};
	c.modes = txc->modes;
	c.offset = static_cast<s32>(txc->offset);
	c.freq = static_cast<s32>(txc->freq);
	c.maxerror = static_cast<s32>(txc->maxerror);
	c.esterror = static_cast<s32>(txc->esterror);
	c.status = txc->status;
	c.constant = static_cast<s32>(txc->constant);
	c.precision = static_cast<s32>(txc->precision);
	c.tolerance = static_cast<s32>(txc->tolerance);
	c.time.tv_sec = static_cast<s32>(txc->time.tv_sec);
	c.time.tv_usec = static_cast<s32>(txc->time.tv_usec);
	c.tick = static_cast<s32>(txc->tick);
	c.ppsfreq = static_cast<s32>(txc->ppsfreq);
	c.jitter = static_cast<s32>(txc->jitter);
	c.shift = txc->shift;
	c.stabil = static_cast<s32>(txc->stabil);
	c.jitcnt = static_cast<s32>(txc->jitcnt);
	c.calcnt = static_cast<s32>(txc->calcnt);
	c.errcnt = static_cast<s32>(txc->errcnt);
	c.stbcnt = static_cast<s32>(txc->stbcnt);
	c.tai = txc->tai;
	return copy_to_user(utp, &c, sizeof(c)) ? -EFAULT : 0;
}

long __ia32_compat_sys_time(user_ptr<s32> tloc)
{
	long s = static_cast<long>(ktime_get_real_seconds());
	if (tloc) {
		s32 s32v = static_cast<s32>(s);
		if (copy_to_user(tloc, &s32v, sizeof(s32v)))
			return -EFAULT;
	}
	return s;
}

long __ia32_compat_sys_stime(user_ptr<const s32> tptr)
{
	s32 s;
	if (copy_from_user(&s, tptr, sizeof(s)))
		return -EFAULT;
	timespec64 tv = {s, 0};
	// A time the clock refuses (before boot) is reported, not passed off
	// as set.
	return do_settimeofday64(&tv);
}

long __ia32_compat_sys_gettimeofday(user_ptr<old_timeval32> tv, user_ptr<timezone> tz)
{
	if (tv) {
		timespec64 ts;
		ktime_get_real_ts64(&ts);
		old_timeval32 v = {static_cast<s32>(ts.tv_sec), static_cast<s32>(ts.tv_nsec / 1000)};
		if (copy_to_user(tv, &v, sizeof(v)))
			return -EFAULT;
	}
	if (tz && copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
		return -EFAULT;
	return 0;
}

long __ia32_compat_sys_settimeofday(user_ptr<const old_timeval32> tv, user_ptr<const timezone> tz)
{
	timespec64 new_ts;
	timezone new_tz;
	if (tv) {
		old_timeval32 v;
		if (copy_from_user(&v, tv, sizeof(v)))
			return -EFAULT;
		// Out-of-range fields are refused by the settable-time check.
		new_ts.tv_sec = v.tv_sec;
		new_ts.tv_nsec = static_cast<long>(v.tv_usec) * 1000;
	}
	if (tz && copy_from_user(&new_tz, tz, sizeof(new_tz)))
		return -EFAULT;
	return do_sys_settimeofday64(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

long __ia32_compat_sys_adjtimex(user_ptr<compat_timex> utp)
{
	timex txc;
	int err = compat_get_timex(&txc, utp);
	if (err)
		return err;
	int ret = do_adjtimex(&txc);
	err = compat_put_timex(utp, &txc);
	return err ? err : ret;
}
