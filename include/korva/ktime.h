#pragma once
// Kernel time values: signed 64-bit nanoseconds.
#include <korva/time64.h>
#include <korva/types.h>

typedef s64 ktime_t;

// Never, or nothing programmed.
constexpr ktime_t KTIME_LIMIT = 0x7FFFFFFFFFFFFFFFLL;
constexpr ktime_t KTIME_MAX = KTIME_LIMIT;

inline ktime_t ktime_set(s64 secs, unsigned long nsecs)
{
	if (secs >= KTIME_SEC_MAX)
		return KTIME_LIMIT;
	return secs * NSEC_PER_SEC + static_cast<s64>(nsecs);
}
inline ktime_t timespec64_to_ktime(timespec64 ts) { return ktime_set(ts.tv_sec, static_cast<unsigned long>(ts.tv_nsec)); }
inline s64 ktime_to_ns(ktime_t kt) { return kt; }
inline timespec64 ktime_to_timespec64(ktime_t kt) { return ns_to_timespec64(kt); }

// Saturating addition: a sum past the end of time stays at KTIME_LIMIT.
inline ktime_t ktime_add_safe(ktime_t lhs, ktime_t rhs)
{
	u64 res = static_cast<u64>(lhs) + static_cast<u64>(rhs);
	ktime_t r = static_cast<ktime_t>(res);
	if (r < 0 || r < lhs || r < rhs)
		return KTIME_LIMIT;
	return r;
}
