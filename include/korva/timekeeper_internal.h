#pragma once
// The timekeeper's records: what one clock needs to be read, and the whole
// state of the system clocks. Only timekeeping and its tests look inside.
#include <korva/ktime.h>
#include <korva/seqlock.h>
#include <korva/time64.h>
#include <korva/types.h>

struct clocksource;

struct tk_read_base {
	clocksource *clock;
	u64 mask;
	u64 cycle_last;
	u32 mult;
	u32 shift;
	u64 xtime_nsec;
	ktime_t base;
	u64 base_real;
};

struct timekeeper {
	tk_read_base tkr_mono;
	tk_read_base tkr_raw;
	u64 xtime_sec;
	unsigned long ktime_sec;
	timespec64 wall_to_monotonic;
	ktime_t offs_real;
	ktime_t offs_boot;
	ktime_t offs_tai;
	s32 tai_offset;
	unsigned int clock_was_set_seq;
	u8 cs_was_changed_seq;
	ktime_t next_leap_ktime;
	u64 raw_sec;
	u64 cycle_interval;
	u64 xtime_interval;
	s64 xtime_remainder;
	u64 raw_interval;
	u64 ntp_tick;
	s64 ntp_error;
	u32 ntp_error_shift;
	u32 ntp_err_mult;
	u32 skip_second_overflow;
};

// A latched pair of read bases for readers that may interrupt the writer.
struct tk_fast {
	seqcount_t seq;
	tk_read_base base[2];
};

enum tk_offsets { TK_OFFS_REAL, TK_OFFS_BOOT, TK_OFFS_TAI, TK_OFFS_MAX };

constexpr unsigned int TK_ACT_CLEAR_NTP = 1;
constexpr unsigned int TK_ACT_MIRROR = 2;
constexpr unsigned int TK_ACT_CLOCK_WAS_SET = 4;
enum timekeeping_adv_mode { TK_ADV_TICK = 0, TK_ADV_FREQ = 1 };

// The live timekeeper, for tests and the debugging listings.
const timekeeper *timekeeper_live(void);
// The vDSO data refresh after each update.
void update_vsyscall(timekeeper *tk);
