#pragma once
// The system clocks: monotonic, raw monotonic, real (UTC), boot and TAI.
// Readers never block: they retry when an update ran meanwhile.
#include <korva/ktime.h>
#include <korva/time64.h>
#include <korva/types.h>

struct clocksource;
struct notifier_block;
struct timex;

ktime_t ktime_get(void);
ktime_t ktime_get_with_offset(int offs);
ktime_t ktime_get_coarse_with_offset(int offs);
ktime_t ktime_mono_to_any(ktime_t tmono, int offs);
ktime_t ktime_get_raw(void);
void ktime_get_ts64(timespec64 *ts);
void ktime_get_real_ts64(timespec64 *ts);
void ktime_get_raw_ts64(timespec64 *ts);
void ktime_get_coarse_real_ts64(timespec64 *ts);
void ktime_get_coarse_ts64(timespec64 *ts);
time64_t ktime_get_seconds(void);
time64_t ktime_get_real_seconds(void);
time64_t __ktime_get_real_seconds(void);
u32 ktime_get_resolution_ns(void);
void getboottime64(timespec64 *ts);
ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
				     ktime_t *offs_tai);
u64 timekeeping_max_deferment(void);
bool timekeeping_valid_for_hres(void);

inline ktime_t ktime_get_real(void) { return ktime_get_with_offset(0); }
inline ktime_t ktime_get_boottime(void) { return ktime_get_with_offset(1); }
inline ktime_t ktime_get_clocktai(void) { return ktime_get_with_offset(2); }
inline u64 ktime_get_ns(void) { return static_cast<u64>(ktime_get()); }
inline u64 ktime_get_real_ns(void) { return static_cast<u64>(ktime_get_real()); }
inline u64 ktime_get_raw_ns(void) { return static_cast<u64>(ktime_get_raw()); }

u64 ktime_get_mono_fast_ns(void);
u64 ktime_get_raw_fast_ns(void);
u64 ktime_get_real_fast_ns(void);
u64 ktime_get_boot_fast_ns(void);

void update_wall_time(void);
void xtime_update(unsigned long ticks);
void do_timer(unsigned long ticks);
int timekeeping_notify(clocksource *clock);
int do_settimeofday64(const timespec64 *ts);
int timekeeping_inject_offset(const timespec64 *ts);
void timekeeping_warp_clock(void);
int do_adjtimex(timex *txc);
void timekeeping_init(void);
int pvclock_gtod_register_notifier(notifier_block *nb);
int pvclock_gtod_unregister_notifier(notifier_block *nb);
void timekeeping_advance(int mode);

void read_persistent_clock(timespec64 *ts);
void read_persistent_clock64(timespec64 *ts);
int update_persistent_clock64(timespec64 now);
extern bool persistent_clock_exists;
extern int persistent_clock_is_local;
extern int timekeeping_suspended;

// High-resolution timer hooks run after the clock was set.
void clock_was_set(void);
void clock_was_set_delayed(void);
