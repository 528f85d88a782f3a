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

// The 32-bit layouts: fields sign-extended in, low 32 bits out, seconds
// past 0x7fffffff included.
KTEST(time_syscalls, compat_layout_conversions)
{
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	static const struct {
		s64 sec;
		long nsec;
		s32 sec32;
	} rows[] = {
		{0, 0, 0},
		{0x7fffffffLL, 999999999, 0x7fffffff},
		{0x80000000LL, 1, static_cast<s32>(0x80000000u)},
		{0x100000005LL, 7, 5},
		{-1, 999999999, -1},
	};
	for (auto &r : rows) {
		timespec64 ts = {r.sec, r.nsec};
		old_timespec32 u = {};
		KEXPECT_EQ(compat_put_timespec64(&ts, uptr(&u)), 0);
		KEXPECT_EQ(u.tv_sec, r.sec32);
		KEXPECT_EQ(u.tv_nsec, static_cast<s32>(r.nsec));
		timespec64 back = {};
		KEXPECT_EQ(compat_get_timespec64(&back, uptr(&u)), 0);
		KEXPECT_EQ(back.tv_sec, static_cast<s64>(r.sec32));

		itimerspec64 it = {{r.sec, r.nsec}, {r.sec + 1, 0}};
		old_itimerspec32 ui = {};
		KEXPECT_EQ(put_compat_itimerspec64(&it, uptr(&ui)), 0);
		KEXPECT_EQ(ui.it_interval.tv_sec, r.sec32);
		KEXPECT_EQ(ui.it_value.tv_sec, static_cast<s32>(r.sec32 + 1u));
		itimerspec64 itb = {};
		KEXPECT_EQ(get_compat_itimerspec64(&itb, uptr(&ui)), 0);
		KEXPECT_EQ(itb.it_interval.tv_nsec, r.nsec);
		KEXPECT_EQ(itb.it_value.tv_sec, static_cast<s64>(static_cast<s32>(r.sec32 + 1u)));
		__kernel_itimerspec un = {};
		KEXPECT_EQ(put_itimerspec64(&it, uptr(&un)), 0);
		KEXPECT_EQ(get_itimerspec64(&itb, uptr(&un)), 0);
		KEXPECT_EQ(itb.it_interval.tv_sec, r.sec);
		KEXPECT_EQ(itb.it_value.tv_sec, r.sec + 1);
	}
	auto bad = user_ptr<old_timespec32>::from_addr(8);
	timespec64 ts = {};
	KEXPECT_EQ(compat_get_timespec64(&ts, bad), -EFAULT);
	KEXPECT_EQ(compat_put_timespec64(&ts, bad), -EFAULT);
	itimerspec64 it = {};
	KEXPECT_EQ(get_compat_itimerspec64(&it, user_ptr<const old_itimerspec32>::from_addr(8)), -EFAULT);
	KEXPECT_EQ(put_compat_itimerspec64(&it, user_ptr<old_itimerspec32>::from_addr(8)), -EFAULT);

	// timex: signed fields sign-extended, modes zero-extended, the
	// native padding zero; out, every field narrowed and the padding zero.
	compat_timex c;
	__builtin_memset(&c, 0xa5, sizeof(c));
	c.modes = 0x80000001u;
	c.offset = -5;
	c.time = {-2, 7};
	c.tai = 37;
	timex tx;
	__builtin_memset(&tx, 0x5a, sizeof(tx));
	KEXPECT_EQ(compat_get_timex(&tx, uptr(&c)), 0);
	KEXPECT_EQ(tx.modes, 0x80000001u);
	KEXPECT_EQ(tx.offset, -5L);
	KEXPECT_EQ(tx.time.tv_sec, -2L);
	KEXPECT_EQ(tx.time.tv_usec, 7L);
	KEXPECT_EQ(tx.tai, 37);
	KEXPECT_EQ(tx.reserved[10], 0);
	tx.freq = 0x100000003L;
	compat_timex out;
	__builtin_memset(&out, 0xa5, sizeof(out));
	KEXPECT_EQ(compat_put_timex(uptr(&out), &tx), 0);
	KEXPECT_EQ(out.freq, 3);
	KEXPECT_EQ(out.offset, -5);
	KEXPECT_EQ(out.time.tv_sec, -2);
	KEXPECT_EQ(out.reserved[0], 0);
	KEXPECT_EQ(compat_get_timex(&tx, user_ptr<const compat_timex>::from_addr(8)), -EFAULT);
	set_fs(old);
}

KTEST(time_syscalls, compat_calls_follow_the_real_clock)
{
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	s32 t32 = 0;
	long r = __ia32_compat_sys_time(uptr(&t32));
	KEXPECT_EQ(static_cast<long>(t32), r);
	KEXPECT_EQ(__ia32_compat_sys_time(user_ptr<s32>::from_addr(8)), -EFAULT);
	old_timeval32 tv = {-1, -1};
	timezone tz = {-1, -1};
	KEXPECT_EQ(__ia32_compat_sys_gettimeofday(uptr(&tv), uptr(&tz)), 0);
	KEXPECT_GE(static_cast<long>(tv.tv_sec), r);
	KEXPECT_TRUE(tv.tv_usec >= 0 && tv.tv_usec < 1000000);
	KEXPECT_EQ(tz.tz_minuteswest, sys_tz.tz_minuteswest);
	KEXPECT_EQ(__ia32_compat_sys_gettimeofday(user_ptr<old_timeval32>::from_addr(8), nullptr), -EFAULT);

	// adjtimex with no modes only reads, and agrees with the native call.
	compat_timex c = {};
	timex n = {};
	long state = __ia32_compat_sys_adjtimex(uptr(&c));
	KEXPECT_EQ(state, __x64_sys_adjtimex(uptr(&n)));
	KEXPECT_EQ(static_cast<long>(c.tick), n.tick);
	KEXPECT_EQ(static_cast<long>(c.maxerror), n.maxerror);
	KEXPECT_EQ(c.status, n.status);
	KEXPECT_EQ(__ia32_compat_sys_adjtimex(user_ptr<compat_timex>::from_addr(8)), -EFAULT);
	set_fs(old);
}

KTEST(time_syscalls, bad_compat_settimes_change_nothing)
{
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	// Negative seconds are before boot, microseconds must stay below 10^6.
	static const old_timeval32 bad[] = {{-1, 0}, {0, -1}, {0, 1000000}, {static_cast<s32>(0x80000000u), 0}};
	for (auto &b : bad) {
		time64_t s0 = ktime_get_real_seconds();
		KEXPECT_EQ(__ia32_compat_sys_settimeofday(uptr(&b), nullptr), -EINVAL);
		KEXPECT_LE(ktime_get_real_seconds() - s0, 1);
	}
	static const s32 bad_stime[] = {-1, 0, static_cast<s32>(0x80000000u)};
	for (s32 s : bad_stime) {
		time64_t s0 = ktime_get_real_seconds();
		KEXPECT_EQ(__ia32_compat_sys_stime(uptr(&s)), -EINVAL);
		KEXPECT_LE(ktime_get_real_seconds() - s0, 1);
	}
	timezone far = {-901, 0};
	timezone before = sys_tz;
	KEXPECT_EQ(__ia32_compat_sys_settimeofday(nullptr, uptr(&far)), -EINVAL);
	KEXPECT_EQ(sys_tz.tz_minuteswest, before.tz_minuteswest);
	KEXPECT_EQ(__ia32_compat_sys_settimeofday(user_ptr<const old_timeval32>::from_addr(8), nullptr), -EFAULT);
	KEXPECT_EQ(__ia32_compat_sys_stime(user_ptr<const s32>::from_addr(8)), -EFAULT);
	set_fs(old);
}

// Past 2038 the 32-bit time keeps the low 32 bits of the seconds; the
// returned value is the whole one. The clock is put back afterwards.
KTEST(time_syscalls, compat_time_past_2038)
{
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	timespec64 real0, mono0;
	ktime_get_real_ts64(&real0);
	ktime_get_ts64(&mono0);
	const time64_t past = 0x80000000LL + 100;
	timespec64 set = {past, 0};
	KASSERT_EQ(do_settimeofday64(&set), 0);
	s32 t32 = 0;
	long r = __ia32_compat_sys_time(uptr(&t32));
	old_timeval32 tv = {};
	KEXPECT_EQ(__ia32_compat_sys_gettimeofday(uptr(&tv), nullptr), 0);
	// Setting a time through the 32-bit call works again below 2^31.
	s32 s = static_cast<s32>(real0.tv_sec);
	long st = __ia32_compat_sys_stime(uptr(&s));

	timespec64 mono1;
	ktime_get_ts64(&mono1);
	s64 ns = (mono1.tv_sec - mono0.tv_sec) * 1000000000LL + (mono1.tv_nsec - mono0.tv_nsec);
	timespec64 back;
	set_normalized_timespec64(&back, real0.tv_sec + ns / 1000000000LL, real0.tv_nsec + ns % 1000000000LL);
	KASSERT_EQ(do_settimeofday64(&back), 0);
	set_fs(old);

	KEXPECT_GE(r, past);
	KEXPECT_LE(r, past + 2);
	KEXPECT_EQ(t32, static_cast<s32>(static_cast<u32>(r)));
	KEXPECT_LT(t32, 0);
	KEXPECT_TRUE(tv.tv_sec < 0 && tv.tv_sec >= static_cast<s32>(0x80000000u) + 100);
	KEXPECT_EQ(st, 0L);
}
