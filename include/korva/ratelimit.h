#pragma once
// Rate limiting of repeated messages and callbacks: at most burst calls per
// interval (in jiffies) are allowed; refused calls are counted and reported.
#include <korva/jiffies.h>
#include <korva/spinlock_types.h>
#include <korva/types.h>

constexpr unsigned long RATELIMIT_MSG_ON_RELEASE = 1ul << 0;
constexpr int DEFAULT_RATELIMIT_INTERVAL = 5 * HZ;
constexpr int DEFAULT_RATELIMIT_BURST = 10;

struct ratelimit_state {
	raw_spinlock_t lock; // only ever tried, never waited for
	int interval;
	int burst;
	int printed;
	int missed;
	unsigned long begin;
	unsigned long flags;
};

constexpr ratelimit_state RATELIMIT_STATE_INIT(int interval, int burst)
{
	return ratelimit_state{__RAW_SPIN_LOCK_UNLOCKED(lock), interval, burst, 0, 0, 0, 0};
}

inline void ratelimit_state_init(ratelimit_state *rs, int interval, int burst)
{
	*rs = RATELIMIT_STATE_INIT(interval, burst);
}

int ___ratelimit(ratelimit_state *rs, const char *func);
#define __ratelimit(state) ___ratelimit(state, __func__)
