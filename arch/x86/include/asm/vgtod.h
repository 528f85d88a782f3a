#pragma once
// The time data user programs read without entering the kernel, under a
// sequence count: odd while an update is in progress. Every field is
// stored and loaded as a relaxed atomic, so a reader racing an update sees
// old or new words, never torn ones, and throws the result away.
#include <korva/types.h>

struct vsyscall_gtod_data {
	u32 seq;
	int vclock_mode;
	u64 cycle_last;
	u64 mask;
	u32 mult;
	u32 shift;
	u64 wall_time_snsec;
	s64 wall_time_sec;
	s64 monotonic_time_sec;
	u64 monotonic_time_snsec;
	s64 wall_time_coarse_sec;
	s64 wall_time_coarse_nsec;
	s64 monotonic_time_coarse_sec;
	s64 monotonic_time_coarse_nsec;
	int tz_minuteswest;
	int tz_dsttime;
};
static_assert(sizeof(vsyscall_gtod_data) == 104);
static_assert(__builtin_offsetof(vsyscall_gtod_data, vclock_mode) == 4);
static_assert(__builtin_offsetof(vsyscall_gtod_data, cycle_last) == 8);
static_assert(__builtin_offsetof(vsyscall_gtod_data, mult) == 24);
static_assert(__builtin_offsetof(vsyscall_gtod_data, wall_time_snsec) == 32);
static_assert(__builtin_offsetof(vsyscall_gtod_data, monotonic_time_sec) == 48);
static_assert(__builtin_offsetof(vsyscall_gtod_data, wall_time_coarse_sec) == 64);
static_assert(__builtin_offsetof(vsyscall_gtod_data, monotonic_time_coarse_nsec) == 88);
static_assert(__builtin_offsetof(vsyscall_gtod_data, tz_minuteswest) == 96);
static_assert(__builtin_offsetof(vsyscall_gtod_data, tz_dsttime) == 100);

template <typename T> inline void gtod_store(T &field, T v) { __atomic_store_n(&field, v, __ATOMIC_RELAXED); }
template <typename T> inline T gtod_load(const T &field) { return __atomic_load_n(&field, __ATOMIC_RELAXED); }

inline void gtod_write_begin(vsyscall_gtod_data *s)
{
	gtod_store(s->seq, gtod_load(s->seq) + 1);
	// The odd count is visible before any field changes.
	__atomic_thread_fence(__ATOMIC_RELEASE);
}

inline void gtod_write_end(vsyscall_gtod_data *s)
{
	__atomic_store_n(&s->seq, gtod_load(s->seq) + 1, __ATOMIC_RELEASE);
}

inline u32 gtod_read_begin(const vsyscall_gtod_data *s)
{
	for (;;) {
		u32 ret = __atomic_load_n(&s->seq, __ATOMIC_ACQUIRE);
		if (!(ret & 1))
			return ret;
		__builtin_ia32_pause();
	}
}

inline bool gtod_read_retry(const vsyscall_gtod_data *s, u32 start)
{
	// The field loads before this point are done before the count is
	// read again.
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	return gtod_load(s->seq) != start;
}

// What timekeeping hands over at each update.
struct vgtod_update_input {
	int vclock_mode;
	u64 cycle_last, mask;
	u32 mult, shift;
	u64 xtime_sec;
	u64 xtime_nsec; // shifted left by shift
	s64 wtm_sec;	// wall to monotonic
	long wtm_nsec;
};

constexpr u64 NSEC_PER_SEC_VGTOD = 1000000000ull;

// The update proper, inside the write section.
inline void vgtod_fill(vsyscall_gtod_data *s, const vgtod_update_input &in)
{
	gtod_store(s->vclock_mode, in.vclock_mode);
	gtod_store(s->cycle_last, in.cycle_last);
	gtod_store(s->mask, in.mask);
	gtod_store(s->mult, in.mult);
	gtod_store(s->shift, in.shift);
	gtod_store(s->wall_time_sec, static_cast<s64>(in.xtime_sec));
	gtod_store(s->wall_time_snsec, in.xtime_nsec);

	s64 mono_sec = static_cast<s64>(in.xtime_sec) + in.wtm_sec;
	u64 mono_snsec = in.xtime_nsec + (static_cast<u64>(in.wtm_nsec) << in.shift);
	while (mono_snsec >= (NSEC_PER_SEC_VGTOD << in.shift)) {
		mono_snsec -= NSEC_PER_SEC_VGTOD << in.shift;
		mono_sec++;
	}
	gtod_store(s->monotonic_time_sec, mono_sec);
	gtod_store(s->monotonic_time_snsec, mono_snsec);

	s64 coarse_nsec = static_cast<s64>(in.xtime_nsec >> in.shift);
	gtod_store(s->wall_time_coarse_sec, static_cast<s64>(in.xtime_sec));
	gtod_store(s->wall_time_coarse_nsec, coarse_nsec);
	s64 mc_sec = static_cast<s64>(in.xtime_sec) + in.wtm_sec;
	s64 mc_nsec = coarse_nsec + in.wtm_nsec;
	while (mc_nsec >= static_cast<s64>(NSEC_PER_SEC_VGTOD)) {
		mc_nsec -= NSEC_PER_SEC_VGTOD;
		mc_sec++;
	}
	gtod_store(s->monotonic_time_coarse_sec, mc_sec);
	gtod_store(s->monotonic_time_coarse_nsec, mc_nsec);
}

inline void vgtod_update(vsyscall_gtod_data *s, u32 *vclocks_used, const vgtod_update_input &in)
{
	__atomic_fetch_or(vclocks_used, 1u << in.vclock_mode, __ATOMIC_RELAXED);
	gtod_write_begin(s);
	vgtod_fill(s, in);
	gtod_write_end(s);
}

#ifndef KORVA_HOST
extern vsyscall_gtod_data vsyscall_gtod_data;
extern u32 vclocks_used;
struct timekeeper;
void update_vsyscall(timekeeper *tk);
void update_vsyscall_tz(void);
#endif
