#pragma once
// The high-resolution timer record and its sleeper, apart from the per-CPU
// bases so that lock headers can name a timed sleep.
#include <korva/ktime.h>
#include <korva/timerqueue.h>
#include <korva/types.h>

// POSIX clock ids.
typedef int clockid_t;
constexpr clockid_t CLOCK_REALTIME = 0;
constexpr clockid_t CLOCK_MONOTONIC = 1;
constexpr clockid_t CLOCK_PROCESS_CPUTIME_ID = 2;
constexpr clockid_t CLOCK_THREAD_CPUTIME_ID = 3;
constexpr clockid_t CLOCK_MONOTONIC_RAW = 4;
constexpr clockid_t CLOCK_REALTIME_COARSE = 5;
constexpr clockid_t CLOCK_MONOTONIC_COARSE = 6;
constexpr clockid_t CLOCK_BOOTTIME = 7;
constexpr clockid_t CLOCK_REALTIME_ALARM = 8;
constexpr clockid_t CLOCK_BOOTTIME_ALARM = 9;
constexpr clockid_t CLOCK_TAI = 11;
constexpr clockid_t MAX_CLOCKS = 16;

struct hrtimer_clock_base;
struct task_struct;

enum hrtimer_restart { HRTIMER_NORESTART = 0, HRTIMER_RESTART = 1 };

enum hrtimer_mode : unsigned int {
	HRTIMER_MODE_ABS = 0x00,
	HRTIMER_MODE_REL = 0x01,
	HRTIMER_MODE_PINNED = 0x02,
	HRTIMER_MODE_SOFT = 0x04,
	HRTIMER_MODE_HARD = 0x08,
	HRTIMER_MODE_ABS_PINNED = HRTIMER_MODE_ABS | HRTIMER_MODE_PINNED,
	HRTIMER_MODE_REL_PINNED = HRTIMER_MODE_REL | HRTIMER_MODE_PINNED,
	HRTIMER_MODE_ABS_SOFT = HRTIMER_MODE_ABS | HRTIMER_MODE_SOFT,
	HRTIMER_MODE_REL_SOFT = HRTIMER_MODE_REL | HRTIMER_MODE_SOFT,
	HRTIMER_MODE_ABS_PINNED_SOFT = HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_SOFT,
	HRTIMER_MODE_REL_PINNED_SOFT = HRTIMER_MODE_REL_PINNED | HRTIMER_MODE_SOFT,
	HRTIMER_MODE_ABS_HARD = HRTIMER_MODE_ABS | HRTIMER_MODE_HARD,
	HRTIMER_MODE_REL_HARD = HRTIMER_MODE_REL | HRTIMER_MODE_HARD,
	HRTIMER_MODE_ABS_PINNED_HARD = HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_HARD,
	HRTIMER_MODE_REL_PINNED_HARD = HRTIMER_MODE_REL_PINNED | HRTIMER_MODE_HARD,
};
static_assert(HRTIMER_MODE_REL_PINNED_HARD == 11 && HRTIMER_MODE_REL_PINNED_SOFT == 7);

constexpr u8 HRTIMER_STATE_INACTIVE = 0x00;
constexpr u8 HRTIMER_STATE_ENQUEUED = 0x01;

struct hrtimer {
	timerqueue_node node; // node.expires: the latest the timer may fire
	ktime_t _softexpires; // the earliest it may fire
	hrtimer_restart (*function)(hrtimer *);
	hrtimer_clock_base *base;
	u8 state;
	u8 is_rel;
	u8 is_soft;
};

// A task waiting for a timer: the callback clears task before waking it,
// so a task still set after the wait means something else woke it.
struct hrtimer_sleeper {
	hrtimer timer;
	task_struct *task;
};
