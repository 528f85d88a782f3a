// The timekeeping core: accumulates clocksource cycles into the system
// clocks at every tick, steers the multiplier after the NTP tick length,
// and serves readers through a sequence count (and NMI-safe readers through
// a latched pair of copies). Accumulation works on a shadow copy; only the
// final copy into the live timekeeper happens inside the write side.
#include <korva/bug.h>
#include <korva/clocksource.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/irqflags.h>
#include <korva/jiffies.h>
#include <korva/notifier.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/sched_clock.h>
#include <korva/seqlock.h>
#include <korva/spinlock.h>
#include <korva/stop_machine.h>
#include <korva/string.h>
#include <korva/tick.h>
#include <korva/timekeeper_internal.h>
#include <korva/timekeeping.h>
#include <korva/timex.h>

// The fast readers' and the early readers' placeholder until the first
// clocksource is installed: it reads 0 and converts to nothing.
static u64 dummy_clock_read(clocksource *) { return 0; }
static clocksource dummy_clock = {.read = dummy_clock_read};

static struct {
	seqcount_t seq;
	::timekeeper timekeeper;
} tk_core = {SEQCNT_ZERO(tk_core.seq), {.tkr_mono = {.clock = &dummy_clock}, .tkr_raw = {.clock = &dummy_clock}}};

static DEFINE_RAW_SPINLOCK(timekeeper_lock);
static timekeeper shadow_timekeeper;
// INTERIM (docs/interim.md): no system-core operations exist, so nothing
// suspends or resumes timekeeping; the flag stays 0.
int timekeeping_suspended;
bool persistent_clock_exists;
int persistent_clock_is_local;

static tk_fast tk_fast_mono = {SEQCNT_ZERO(tk_fast_mono.seq), {{.clock = &dummy_clock}, {.clock = &dummy_clock}}};
static tk_fast tk_fast_raw = {SEQCNT_ZERO(tk_fast_raw.seq), {{.clock = &dummy_clock}, {.clock = &dummy_clock}}};
static RAW_NOTIFIER_HEAD(pvclock_gtod_chain);

static ktime_t timekeeper::*const offsets[TK_OFFS_MAX] = {&timekeeper::offs_real, &timekeeper::offs_boot,
							 &timekeeper::offs_tai};

const timekeeper *timekeeper_live(void) { return &tk_core.timekeeper; }

__weak void update_vsyscall(timekeeper *) {}
// Host programs have no per-CPU hrtimer bases to reprogram.
__weak void clock_was_set(void) {}
__weak void clock_was_set_delayed(void) {}
__weak void calc_global_load(unsigned long) {}
__weak void read_persistent_clock64(timespec64 *ts)
{
	ts->tv_sec = 0;
	ts->tv_nsec = 0;
}
void read_persistent_clock(timespec64 *ts) { read_persistent_clock64(ts); }

static void tk_normalize_xtime(timekeeper *tk)
{
	while (tk->tkr_mono.xtime_nsec >= (static_cast<u64>(NSEC_PER_SEC) << tk->tkr_mono.shift)) {
		tk->tkr_mono.xtime_nsec -= static_cast<u64>(NSEC_PER_SEC) << tk->tkr_mono.shift;
		tk->xtime_sec++;
	}
	while (tk->tkr_raw.xtime_nsec >= (static_cast<u64>(NSEC_PER_SEC) << tk->tkr_raw.shift)) {
		tk->tkr_raw.xtime_nsec -= static_cast<u64>(NSEC_PER_SEC) << tk->tkr_raw.shift;
		tk->raw_sec++;
	}
}

static timespec64 tk_xtime(const timekeeper *tk)
{
	timespec64 ts;
	ts.tv_sec = static_cast<time64_t>(tk->xtime_sec);
	ts.tv_nsec = static_cast<long>(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
	return ts;
}

static void tk_set_xtime(timekeeper *tk, const timespec64 *ts)
{
	tk->xtime_sec = static_cast<u64>(ts->tv_sec);
	tk->tkr_mono.xtime_nsec = static_cast<u64>(ts->tv_nsec) << tk->tkr_mono.shift;
}

static void tk_xtime_add(timekeeper *tk, const timespec64 *ts)
{
	tk->xtime_sec += static_cast<u64>(ts->tv_sec);
	tk->tkr_mono.xtime_nsec += static_cast<u64>(ts->tv_nsec) << tk->tkr_mono.shift;
	tk_normalize_xtime(tk);
}

static void tk_set_wall_to_mono(timekeeper *tk, timespec64 wtm)
{
	WARN_ON_ONCE(tk->offs_real != -timespec64_to_ns(&tk->wall_to_monotonic));
	tk->wall_to_monotonic = wtm;
	timespec64 tmp;
	set_normalized_timespec64(&tmp, -wtm.tv_sec, -wtm.tv_nsec);
	tk->offs_real = tmp.tv_sec > KTIME_MAX_SECONDS ? KTIME_LIMIT : timespec64_to_ns(&tmp);
	tk->offs_tai = ktime_add_safe(tk->offs_real, ktime_set(tk->tai_offset, 0));
}

// Masked delta from the last accumulation; a counter that went backwards
// (the delta lies in the upper half of the mask) yields no time.
static u64 clocksource_delta(u64 now, u64 last, u64 mask)
{
	u64 ret = (now - last) & mask;
	return (ret & ~(mask >> 1)) ? 0 : ret;
}

static u64 tk_clock_read(const tk_read_base *tkr)
{
	clocksource *clock = READ_ONCE(tkr->clock);
	return clock->read(clock);
}

static u64 timekeeping_delta_to_ns(const tk_read_base *tkr, u64 delta)
{
	u64 nsec = delta * tkr->mult + tkr->xtime_nsec;
	return nsec >> tkr->shift;
}

static u64 timekeeping_get_ns(const tk_read_base *tkr)
{
	u64 delta = clocksource_delta(tk_clock_read(tkr), tkr->cycle_last, tkr->mask);
	return timekeeping_delta_to_ns(tkr, delta);
}

static void tk_setup_internals(timekeeper *tk, clocksource *clock)
{
	++tk->cs_was_changed_seq;
	clocksource *old_clock = tk->tkr_mono.clock;
	tk->tkr_mono.clock = clock;
	tk->tkr_mono.mask = clock->mask;
	tk->tkr_mono.cycle_last = tk_clock_read(&tk->tkr_mono);
	tk->tkr_raw.clock = clock;
	tk->tkr_raw.mask = clock->mask;
	tk->tkr_raw.cycle_last = tk->tkr_mono.cycle_last;

	u64 ntpinterval = static_cast<u64>(TICK_NSEC) << clock->shift;
	u64 interval = (ntpinterval + clock->mult / 2) / clock->mult;
	if (!interval)
		interval = 1;
	tk->cycle_interval = interval;
	tk->xtime_interval = interval * clock->mult;
	tk->xtime_remainder = static_cast<s64>(ntpinterval - tk->xtime_interval);
	tk->raw_interval = interval * clock->mult;

	if (old_clock && old_clock != &dummy_clock) {
		int shift_change = static_cast<int>(clock->shift) - static_cast<int>(old_clock->shift);
		if (shift_change < 0) {
			tk->tkr_mono.xtime_nsec >>= -shift_change;
			tk->tkr_raw.xtime_nsec >>= -shift_change;
		} else {
			tk->tkr_mono.xtime_nsec <<= shift_change;
			tk->tkr_raw.xtime_nsec <<= shift_change;
		}
	}
	tk->tkr_mono.shift = clock->shift;
	tk->tkr_raw.shift = clock->shift;
	tk->ntp_error = 0;
	tk->ntp_error_shift = NTP_SCALE_SHIFT - clock->shift;
	tk->ntp_tick = ntpinterval << tk->ntp_error_shift;
	tk->tkr_mono.mult = clock->mult;
	tk->tkr_raw.mult = clock->mult;
	tk->ntp_err_mult = 0;
	tk->skip_second_overflow = 0;
}

static void update_fast_timekeeper(const tk_read_base *tkr, tk_fast *tkf)
{
	tk_read_base *base = tkf->base;
	raw_write_seqcount_latch(&tkf->seq);
	base[0] = *tkr;
	raw_write_seqcount_latch(&tkf->seq);
	base[1] = base[0];
}

static u64 __ktime_get_fast_ns(tk_fast *tkf)
{
	unsigned int seq;
	u64 now;
	do {
		seq = raw_read_seqcount(&tkf->seq);
		const tk_read_base *tkr = tkf->base + (seq & 1);
		now = static_cast<u64>(tkr->base);
		now += timekeeping_delta_to_ns(tkr, clocksource_delta(tk_clock_read(tkr), tkr->cycle_last, tkr->mask));
	} while (read_seqcount_retry(&tkf->seq, seq));
	return now;
}

u64 ktime_get_mono_fast_ns(void) { return __ktime_get_fast_ns(&tk_fast_mono); }
u64 ktime_get_raw_fast_ns(void) { return __ktime_get_fast_ns(&tk_fast_raw); }
u64 ktime_get_boot_fast_ns(void)
{
	return ktime_get_mono_fast_ns() + static_cast<u64>(READ_ONCE(tk_core.timekeeper.offs_boot));
}
u64 ktime_get_real_fast_ns(void)
{
	unsigned int seq;
	u64 now;
	do {
		seq = raw_read_seqcount(&tk_fast_mono.seq);
		const tk_read_base *tkr = tk_fast_mono.base + (seq & 1);
		now = tkr->base_real;
		now += timekeeping_delta_to_ns(tkr, clocksource_delta(tk_clock_read(tkr), tkr->cycle_last, tkr->mask));
	} while (read_seqcount_retry(&tk_fast_mono.seq, seq));
	return now;
}

static void tk_update_leap_state(timekeeper *tk)
{
	tk->next_leap_ktime = ntp_get_next_leap();
	if (tk->next_leap_ktime != KTIME_LIMIT)
		tk->next_leap_ktime = tk->next_leap_ktime - tk->offs_real;
}

static void tk_update_ktime_data(timekeeper *tk)
{
	u64 seconds = tk->xtime_sec + static_cast<u64>(tk->wall_to_monotonic.tv_sec);
	u64 nsec = static_cast<u64>(tk->wall_to_monotonic.tv_nsec);
	tk->tkr_mono.base = static_cast<ktime_t>(seconds * NSEC_PER_SEC + nsec);
	nsec += tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift;
	if (nsec >= static_cast<u64>(NSEC_PER_SEC))
		seconds++;
	tk->ktime_sec = seconds;
	tk->tkr_raw.base = static_cast<ktime_t>(tk->raw_sec * NSEC_PER_SEC);
}

static void timekeeping_update(timekeeper *tk, unsigned int action)
{
	if (action & TK_ACT_CLEAR_NTP) {
		tk->ntp_error = 0;
		ntp_clear();
	}
	tk_update_leap_state(tk);
	tk_update_ktime_data(tk);
	update_vsyscall(tk);
	raw_notifier_call_chain(&pvclock_gtod_chain, (action & TK_ACT_CLOCK_WAS_SET) ? 1 : 0, tk);
	tk->tkr_mono.base_real = static_cast<u64>(tk->tkr_mono.base + tk->offs_real);
	update_fast_timekeeper(&tk->tkr_mono, &tk_fast_mono);
	update_fast_timekeeper(&tk->tkr_raw, &tk_fast_raw);
	if (action & TK_ACT_CLOCK_WAS_SET)
		tk->clock_was_set_seq++;
	if (action & TK_ACT_MIRROR)
		memcpy(&shadow_timekeeper, &tk_core.timekeeper, sizeof(tk_core.timekeeper));
}

static void timekeeping_forward_now(timekeeper *tk)
{
	u64 cycle_now = tk_clock_read(&tk->tkr_mono);
	u64 delta = clocksource_delta(cycle_now, tk->tkr_mono.cycle_last, tk->tkr_mono.mask);
	tk->tkr_mono.cycle_last = cycle_now;
	tk->tkr_raw.cycle_last = cycle_now;
	tk->tkr_mono.xtime_nsec += delta * tk->tkr_mono.mult;
	tk->tkr_raw.xtime_nsec += delta * tk->tkr_raw.mult;
	tk_normalize_xtime(tk);
}

// Readers.

// A consistent read of the time keeper: read() runs again until no update
// overlapped it.
template <typename F> static inline auto tk_read(F read)
{
	unsigned int seq;
	decltype(read()) val;
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		val = read();
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return val;
}

ktime_t ktime_get(void)
{
	const timekeeper *tk = &tk_core.timekeeper;
	WARN_ON(timekeeping_suspended);
	return tk_read([tk] { return tk->tkr_mono.base + static_cast<ktime_t>(timekeeping_get_ns(&tk->tkr_mono)); });
}

u32 ktime_get_resolution_ns(void)
{
	const timekeeper *tk = &tk_core.timekeeper;
	WARN_ON(timekeeping_suspended);
	return tk_read([tk] { return static_cast<u32>(tk->tkr_mono.mult >> tk->tkr_mono.shift); });
}

ktime_t ktime_get_with_offset(int offs)
{
	const timekeeper *tk = &tk_core.timekeeper;
	WARN_ON(timekeeping_suspended);
	return tk_read([tk, offs] {
		return tk->tkr_mono.base + tk->*offsets[offs] + static_cast<ktime_t>(timekeeping_get_ns(&tk->tkr_mono));
	});
}

ktime_t ktime_get_coarse_with_offset(int offs)
{
	const timekeeper *tk = &tk_core.timekeeper;
	WARN_ON(timekeeping_suspended);
	return tk_read([tk, offs] {
		return tk->tkr_mono.base + tk->*offsets[offs] +
		       static_cast<ktime_t>(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
	});
}

ktime_t ktime_mono_to_any(ktime_t tmono, int offs)
{
	return tk_read([tmono, offs] { return tmono + tk_core.timekeeper.*offsets[offs]; });
}

ktime_t ktime_get_raw(void)
{
	const timekeeper *tk = &tk_core.timekeeper;
	return tk_read([tk] { return tk->tkr_raw.base + static_cast<ktime_t>(timekeeping_get_ns(&tk->tkr_raw)); });
}

void ktime_get_real_ts64(timespec64 *ts)
{
	const timekeeper *tk = &tk_core.timekeeper;
	WARN_ON(timekeeping_suspended);
	unsigned int seq;
	u64 nsecs;
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ts->tv_sec = static_cast<time64_t>(tk->xtime_sec);
		nsecs = timekeeping_get_ns(&tk->tkr_mono);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	ts->tv_nsec = 0;
	set_normalized_timespec64(ts, ts->tv_sec, static_cast<s64>(nsecs));
}

void ktime_get_ts64(timespec64 *ts)
{
	const timekeeper *tk = &tk_core.timekeeper;
	WARN_ON(timekeeping_suspended);
	unsigned int seq;
	timespec64 tomono;
	u64 nsec;
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ts->tv_sec = static_cast<time64_t>(tk->xtime_sec);
		nsec = timekeeping_get_ns(&tk->tkr_mono);
		tomono = tk->wall_to_monotonic;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	set_normalized_timespec64(ts, ts->tv_sec + tomono.tv_sec, static_cast<s64>(nsec) + tomono.tv_nsec);
}

void ktime_get_raw_ts64(timespec64 *ts)
{
	const timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	u64 nsecs;
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ts->tv_sec = static_cast<time64_t>(tk->raw_sec);
		nsecs = timekeeping_get_ns(&tk->tkr_raw);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	set_normalized_timespec64(ts, ts->tv_sec, static_cast<s64>(nsecs));
}

void ktime_get_coarse_real_ts64(timespec64 *ts)
{
	*ts = tk_read([] { return tk_xtime(&tk_core.timekeeper); });
}

void ktime_get_coarse_ts64(timespec64 *ts)
{
	unsigned int seq;
	timespec64 now, mono;
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		now = tk_xtime(&tk_core.timekeeper);
		mono = tk_core.timekeeper.wall_to_monotonic;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	set_normalized_timespec64(ts, now.tv_sec + mono.tv_sec, now.tv_nsec + mono.tv_nsec);
}

time64_t ktime_get_seconds(void)
{
	WARN_ON(timekeeping_suspended);
	return static_cast<time64_t>(READ_ONCE(tk_core.timekeeper.ktime_sec));
}

time64_t ktime_get_real_seconds(void) { return static_cast<time64_t>(READ_ONCE(tk_core.timekeeper.xtime_sec)); }
time64_t __ktime_get_real_seconds(void) { return static_cast<time64_t>(tk_core.timekeeper.xtime_sec); }

void getboottime64(timespec64 *ts)
{
	const timekeeper *tk = &tk_core.timekeeper;
	*ts = ns_to_timespec64(tk->offs_real - tk->offs_boot);
}

ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
				     ktime_t *offs_tai)
{
	const timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base;
	u64 nsecs;
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = tk->tkr_mono.base;
		nsecs = timekeeping_get_ns(&tk->tkr_mono);
		base += static_cast<ktime_t>(nsecs);
		if (*cwsseq != tk->clock_was_set_seq) {
			*cwsseq = tk->clock_was_set_seq;
			*offs_real = tk->offs_real;
			*offs_boot = tk->offs_boot;
			*offs_tai = tk->offs_tai;
		}
		// The leap second is due but not yet applied by the tick.
		if (base >= tk->next_leap_ktime)
			*offs_real = *offs_real - NSEC_PER_SEC;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return base;
}

u64 timekeeping_max_deferment(void)
{
	return tk_read([] { return tk_core.timekeeper.tkr_mono.clock->max_idle_ns; });
}

bool timekeeping_valid_for_hres(void)
{
	return tk_read([] { return (tk_core.timekeeper.tkr_mono.clock->flags & CS_VALID_FOR_HRES) != 0; });
}

// Writers.

int do_settimeofday64(const timespec64 *ts)
{
	if (!timespec64_valid_settod(ts))
		return -EINVAL;
	timekeeper *tk = &tk_core.timekeeper;
	int ret = 0;
	unsigned long flags;
	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	timekeeping_forward_now(tk);
	timespec64 xt = tk_xtime(tk);
	timespec64 ts_delta;
	set_normalized_timespec64(&ts_delta, ts->tv_sec - xt.tv_sec, ts->tv_nsec - xt.tv_nsec);
	if (timespec64_compare(&tk->wall_to_monotonic, &ts_delta) > 0) {
		ret = -EINVAL;
	} else {
		timespec64 wtm;
		set_normalized_timespec64(&wtm, tk->wall_to_monotonic.tv_sec - ts_delta.tv_sec,
					  tk->wall_to_monotonic.tv_nsec - ts_delta.tv_nsec);
		tk_set_wall_to_mono(tk, wtm);
		tk_set_xtime(tk, ts);
	}
	timekeeping_update(tk, TK_ACT_CLEAR_NTP | TK_ACT_MIRROR | TK_ACT_CLOCK_WAS_SET);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	clock_was_set();
	return ret;
}

int timekeeping_inject_offset(const timespec64 *ts)
{
	if (ts->tv_nsec < 0 || ts->tv_nsec >= NSEC_PER_SEC)
		return -EINVAL;
	timekeeper *tk = &tk_core.timekeeper;
	int ret = 0;
	unsigned long flags;
	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	timekeeping_forward_now(tk);
	timespec64 xt = tk_xtime(tk);
	timespec64 sum;
	set_normalized_timespec64(&sum, xt.tv_sec + ts->tv_sec, xt.tv_nsec + ts->tv_nsec);
	if (timespec64_compare(&tk->wall_to_monotonic, ts) > 0 || !timespec64_valid_settod(&sum)) {
		ret = -EINVAL;
	} else {
		tk_xtime_add(tk, ts);
		timespec64 wtm;
		set_normalized_timespec64(&wtm, tk->wall_to_monotonic.tv_sec - ts->tv_sec,
					  tk->wall_to_monotonic.tv_nsec - ts->tv_nsec);
		tk_set_wall_to_mono(tk, wtm);
	}
	timekeeping_update(tk, TK_ACT_CLEAR_NTP | TK_ACT_MIRROR | TK_ACT_CLOCK_WAS_SET);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	clock_was_set();
	return ret;
}

int sys_tz_minuteswest;

void timekeeping_warp_clock(void)
{
	if (sys_tz_minuteswest != 0) {
		persistent_clock_is_local = 1;
		timespec64 adjust = {static_cast<time64_t>(sys_tz_minuteswest) * 60, 0};
		timekeeping_inject_offset(&adjust);
	}
}

static int change_clocksource(void *data)
{
	clocksource *new_cs = static_cast<clocksource *>(data);
	timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;
	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	timekeeping_forward_now(tk);
	// Built-in clocksources always have their module reference.
	if (!new_cs->enable || new_cs->enable(new_cs) == 0) {
		clocksource *old = tk->tkr_mono.clock;
		tk_setup_internals(tk, new_cs);
		if (old && old->disable)
			old->disable(old);
	}
	timekeeping_update(tk, TK_ACT_CLEAR_NTP | TK_ACT_MIRROR | TK_ACT_CLOCK_WAS_SET);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	return 0;
}

int timekeeping_notify(clocksource *clock)
{
	timekeeper *tk = &tk_core.timekeeper;
	if (tk->tkr_mono.clock == clock)
		return 0;
	// No CPU may be reading the old counter while it is switched off.
	stop_machine(change_clocksource, clock, nullptr);
	tick_clock_notify();
	return tk->tkr_mono.clock == clock ? 0 : -1;
}

// Accumulation.

static void timekeeping_apply_adjustment(timekeeper *tk, s64 offset, s32 mult_adj)
{
	s64 interval = static_cast<s64>(tk->cycle_interval);
	if (mult_adj == 0) {
		return;
	} else if (mult_adj == -1) {
		interval = -interval;
		offset = -offset;
	} else if (mult_adj != 1) {
		interval *= mult_adj;
		offset *= mult_adj;
	}
	if (mult_adj > 0 && static_cast<u64>(tk->tkr_mono.mult) + static_cast<u64>(mult_adj) > 0xffffffffULL) {
		WARN_ON_ONCE(1);
		return;
	}
	tk->tkr_mono.mult = static_cast<u32>(static_cast<s64>(tk->tkr_mono.mult) + mult_adj);
	tk->xtime_interval = static_cast<u64>(static_cast<s64>(tk->xtime_interval) + interval);
	tk->tkr_mono.xtime_nsec = static_cast<u64>(static_cast<s64>(tk->tkr_mono.xtime_nsec) - offset);
}

static void timekeeping_adjust(timekeeper *tk, s64 offset)
{
	u32 mult;
	if (likely(tk->ntp_tick == ntp_tick_length())) {
		mult = tk->tkr_mono.mult - tk->ntp_err_mult;
	} else {
		tk->ntp_tick = ntp_tick_length();
		mult = static_cast<u32>(
			static_cast<u64>(static_cast<s64>(tk->ntp_tick >> tk->ntp_error_shift) - tk->xtime_remainder) /
			tk->cycle_interval);
	}
	tk->ntp_err_mult = tk->ntp_error > 0 ? 1 : 0;
	mult += tk->ntp_err_mult;
	timekeeping_apply_adjustment(tk, offset, static_cast<s32>(mult - tk->tkr_mono.mult));

	clocksource *clock = tk->tkr_mono.clock;
	static bool adjust_warned;
	if (clock->maxadj && !adjust_warned) {
		s64 diff = static_cast<s64>(tk->tkr_mono.mult) - static_cast<s64>(clock->mult);
		if (diff > clock->maxadj || -diff > clock->maxadj) {
			adjust_warned = true;
			pr_warn("Adjusting %s more than 11%% (%ld vs %ld)\n", clock->name,
				static_cast<long>(tk->tkr_mono.mult), static_cast<long>(clock->mult) + clock->maxadj);
		}
	}
	// Taking time back may leave the current second negative: borrow one
	// and make sure NTP does not see that second twice.
	if (unlikely(static_cast<s64>(tk->tkr_mono.xtime_nsec) < 0)) {
		tk->tkr_mono.xtime_nsec += static_cast<u64>(NSEC_PER_SEC) << tk->tkr_mono.shift;
		tk->xtime_sec--;
		tk->skip_second_overflow = 1;
	}
}

static unsigned int accumulate_nsecs_to_secs(timekeeper *tk)
{
	u64 nsecps = static_cast<u64>(NSEC_PER_SEC) << tk->tkr_mono.shift;
	unsigned int clock_set = 0;
	while (tk->tkr_mono.xtime_nsec >= nsecps) {
		tk->tkr_mono.xtime_nsec -= nsecps;
		tk->xtime_sec++;
		if (unlikely(tk->skip_second_overflow)) {
			tk->skip_second_overflow = 0;
			continue;
		}
		int leap = second_overflow(static_cast<time64_t>(tk->xtime_sec));
		if (unlikely(leap)) {
			tk->xtime_sec += static_cast<u64>(static_cast<s64>(leap));
			timespec64 ts = {leap, 0};
			timespec64 wtm;
			set_normalized_timespec64(&wtm, tk->wall_to_monotonic.tv_sec - ts.tv_sec,
						  tk->wall_to_monotonic.tv_nsec);
			tk_set_wall_to_mono(tk, wtm);
			tk->tai_offset -= leap;
			tk->offs_tai = ktime_add_safe(tk->offs_real, ktime_set(tk->tai_offset, 0));
			clock_set = TK_ACT_CLOCK_WAS_SET;
		}
	}
	return clock_set;
}

static u64 logarithmic_accumulation(timekeeper *tk, u64 offset, u32 shift, unsigned int *clock_set)
{
	u64 interval = tk->cycle_interval << shift;
	if (offset < interval)
		return offset;
	offset -= interval;
	tk->tkr_mono.cycle_last += interval;
	tk->tkr_raw.cycle_last += interval;
	tk->tkr_mono.xtime_nsec += tk->xtime_interval << shift;
	*clock_set |= accumulate_nsecs_to_secs(tk);

	tk->tkr_raw.xtime_nsec += tk->raw_interval << shift;
	u64 snsec_per_sec = static_cast<u64>(NSEC_PER_SEC) << tk->tkr_raw.shift;
	while (tk->tkr_raw.xtime_nsec >= snsec_per_sec) {
		tk->tkr_raw.xtime_nsec -= snsec_per_sec;
		tk->raw_sec++;
	}
	tk->ntp_error += static_cast<s64>(tk->ntp_tick << shift);
	tk->ntp_error -= static_cast<s64>((tk->xtime_interval + static_cast<u64>(tk->xtime_remainder))
					  << (tk->ntp_error_shift + shift));
	return offset;
}

static int ilog2_u64(u64 v) { return v ? 63 - __builtin_clzll(v) : -1; }

static void timekeeping_advance_locked(timekeeping_adv_mode mode, unsigned int *clock_set)
{
	timekeeper *real_tk = &tk_core.timekeeper;
	timekeeper *tk = &shadow_timekeeper;
	if (unlikely(timekeeping_suspended))
		return;
	u64 offset = clocksource_delta(tk_clock_read(&tk->tkr_mono), tk->tkr_mono.cycle_last, tk->tkr_mono.mask);
	if (offset < real_tk->cycle_interval && mode == TK_ADV_TICK)
		return;

	int shift = ilog2_u64(offset) - ilog2_u64(tk->cycle_interval);
	if (shift < 0)
		shift = 0;
	int maxshift = (64 - (ilog2_u64(ntp_tick_length()) + 1)) - 1;
	if (shift > maxshift)
		shift = maxshift;
	while (offset >= tk->cycle_interval) {
		offset = logarithmic_accumulation(tk, offset, static_cast<u32>(shift), clock_set);
		if (offset < tk->cycle_interval << shift)
			shift--;
	}
	timekeeping_adjust(tk, static_cast<s64>(offset));
	*clock_set |= accumulate_nsecs_to_secs(tk);

	write_seqcount_begin(&tk_core.seq);
	timekeeping_update(tk, *clock_set);
	memcpy(real_tk, tk, sizeof(*tk));
	write_seqcount_end(&tk_core.seq);
}

void timekeeping_advance(int mode)
{
	unsigned int clock_set = 0;
	unsigned long flags;
	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	timekeeping_advance_locked(static_cast<timekeeping_adv_mode>(mode), &clock_set);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	if (clock_set)
		clock_was_set_delayed();
}

void update_wall_time(void) { timekeeping_advance(TK_ADV_TICK); }

void do_timer(unsigned long ticks)
{
	jiffies_64 += ticks;
	calc_global_load(ticks);
}

void xtime_update(unsigned long ticks)
{
	raw_spin_lock(&jiffies_lock);
	write_seqcount_begin(&jiffies_seq);
	do_timer(ticks);
	write_seqcount_end(&jiffies_seq);
	raw_spin_unlock(&jiffies_lock);
	update_wall_time();
}

int do_adjtimex(timex *txc)
{
	if (txc->modes & TXM_ADJTIME) {
		if (!(txc->modes & TXM_OFFSET))
			return -EINVAL;
		if (!(txc->modes & TXM_NANO) && !capable(CAP_SYS_TIME))
			return -EPERM;
	} else {
		if (txc->modes && !capable(CAP_SYS_TIME))
			return -EPERM;
		if ((txc->modes & TXM_TICK) && (txc->tick < static_cast<long>(900000 / USER_HZ) || txc->tick > static_cast<long>(1100000 / USER_HZ)))
			return -EINVAL;
	}
	if (txc->modes & TXM_SETOFFSET) {
		if (!capable(CAP_SYS_TIME))
			return -EPERM;
		if (txc->time.tv_usec < 0)
			return -EINVAL;
		if ((txc->modes & TXM_NANO) ? txc->time.tv_usec >= NSEC_PER_SEC : txc->time.tv_usec >= USEC_PER_SEC)
			return -EINVAL;
	}
	if ((txc->modes & TXM_FREQUENCY) && (txc->freq > ADJTIMEX_FREQ_MAX || txc->freq < -ADJTIMEX_FREQ_MAX))
		return -EINVAL;

	if (txc->modes & TXM_SETOFFSET) {
		timespec64 delta = {txc->time.tv_sec, txc->time.tv_usec};
		if (!(txc->modes & TXM_NANO))
			delta.tv_nsec *= 1000;
		int ret = timekeeping_inject_offset(&delta);
		if (ret)
			return ret;
	}

	timespec64 ts;
	ktime_get_real_ts64(&ts);
	timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;
	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	s32 orig_tai = tk->tai_offset, tai = orig_tai;
	int ret = __do_adjtimex(txc, &ts, &tai);
	if (tai != orig_tai) {
		tk->tai_offset = tai;
		tk->offs_tai = ktime_add_safe(tk->offs_real, ktime_set(tai, 0));
		timekeeping_update(tk, TK_ACT_MIRROR | TK_ACT_CLOCK_WAS_SET);
	}
	tk_update_leap_state(tk);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	if (txc->modes & (TXM_FREQUENCY | TXM_TICK))
		timekeeping_advance(TK_ADV_FREQ);
	if (tai != orig_tai)
		clock_was_set();
	ntp_notify_cmos_timer();
	return ret;
}

void timekeeping_init(void)
{
	timespec64 wall_time, boot_offset;
	read_persistent_clock64(&wall_time);
	// Time already spent since the scheduler clock began.
	boot_offset = ns_to_timespec64(static_cast<s64>(local_clock()));
	if (timespec64_valid_settod(&wall_time) && timespec64_to_ns(&wall_time) > 0) {
		persistent_clock_exists = true;
	} else if (timespec64_to_ns(&wall_time) != 0) {
		pr_warn("Persistent clock returned invalid value");
		wall_time = {0, 0};
	}
	if (timespec64_compare(&wall_time, &boot_offset) < 0)
		boot_offset = {0, 0};
	timespec64 wall_to_mono;
	set_normalized_timespec64(&wall_to_mono, boot_offset.tv_sec - wall_time.tv_sec,
				  boot_offset.tv_nsec - wall_time.tv_nsec);

	timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;
	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	ntp_init();
	clocksource *clock = clocksource_default_clock();
	if (clock->enable)
		clock->enable(clock);
	tk_setup_internals(tk, clock);
	tk_set_xtime(tk, &wall_time);
	tk->raw_sec = 0;
	tk_set_wall_to_mono(tk, wall_to_mono);
	timekeeping_update(tk, TK_ACT_MIRROR | TK_ACT_CLOCK_WAS_SET);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
}

int pvclock_gtod_register_notifier(notifier_block *nb)
{
	timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;
	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	int ret = raw_notifier_chain_register(&pvclock_gtod_chain, nb);
	raw_notifier_call_chain(&pvclock_gtod_chain, 1, tk);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	return ret;
}

int pvclock_gtod_unregister_notifier(notifier_block *nb)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	int ret = raw_notifier_chain_unregister(&pvclock_gtod_chain, nb);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	return ret;
}
