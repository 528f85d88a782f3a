// Clock discipline: the length of each tick in scaled nanoseconds (from the
// user tick length, the boot-time correction, the frequency offset and the
// phase being slewed), the once-per-second bookkeeping with the leap-second
// state machine, adjtimex processing, and the copy of system time into the
// hardware clock while synchronised. All state changes happen under the
// timekeeper lock.
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/jiffies.h>
#include <korva/kstrtox.h>
#include <korva/printk.h>
#include <korva/timekeeping.h>
#include <korva/timer.h>
#include <korva/timex.h>

constexpr unsigned long USER_TICK_USEC = (1000000UL + USER_HZ / 2) / USER_HZ;
constexpr unsigned int SHIFT_PLL = 2;
constexpr unsigned int SHIFT_FLL = 2;
constexpr unsigned int SHIFT_USEC = 16;
constexpr u64 NTP_INTERVAL_FREQ = HZ;
constexpr u64 NTP_INTERVAL_LENGTH = NSEC_PER_SEC / NTP_INTERVAL_FREQ;
constexpr long MAXTC_INTERNAL = MAXTC;
constexpr time64_t TIME64_NONE = TIME64_MAX;
// User frequencies are ppm with 16 fraction bits; internally scaled ns/s.
constexpr s64 PPM_SCALE_FACTOR = 65536000;
constexpr s64 PPM_SCALE_INV = 34359739;
constexpr unsigned int PPM_SCALE_INV_SHIFT = 32;
constexpr long MAXFREQ_SCALED_USER = 32768000; // 500 ppm

unsigned long tick_usec = USER_TICK_USEC;
unsigned long tick_nsec;

static u64 tick_length;
static u64 tick_length_base;
static int time_state = CLK_STATE_OK;
static int time_status = TXS_UNSYNC;
static s64 time_offset;
static long time_constant = 2;
static long time_maxerror = NTP_PHASE_LIMIT;
static long time_esterror = NTP_PHASE_LIMIT;
static s64 time_freq;
static time64_t time_reftime;
static long time_adjust;
static s64 ntp_tick_adj;
static time64_t ntp_next_leap_sec = TIME64_NONE;

bool ntp_synced(void) { return !(time_status & TXS_UNSYNC); }

// Arithmetic shift that rounds towards zero for negative values.
static s64 shift_right_towards_zero(s64 v, unsigned int s)
{
	return v < 0 ? -static_cast<s64>(static_cast<u64>(-v) >> s) : static_cast<s64>(static_cast<u64>(v) >> s);
}

static s64 clamp_s64(s64 v, s64 lo, s64 hi) { return v < lo ? lo : v > hi ? hi : v; }

void ntp_update_frequency(void)
{
	u64 second_length = static_cast<u64>(tick_usec) * NSEC_PER_USEC * USER_HZ << NTP_SCALE_SHIFT;
	second_length += static_cast<u64>(ntp_tick_adj);
	second_length += static_cast<u64>(time_freq);
	tick_nsec = static_cast<unsigned long>(second_length / HZ >> NTP_SCALE_SHIFT);
	u64 new_base = second_length / NTP_INTERVAL_FREQ;
	// The change applies at once, not at the next second.
	tick_length += new_base - tick_length_base;
	tick_length_base = new_base;
}

u64 ntp_tick_length(void) { return tick_length; }

void ntp_clear(void)
{
	time_adjust = 0;
	time_status |= TXS_UNSYNC;
	time_maxerror = NTP_PHASE_LIMIT;
	time_esterror = NTP_PHASE_LIMIT;
	ntp_update_frequency();
	tick_length = tick_length_base;
	time_offset = 0;
	ntp_next_leap_sec = TIME64_NONE;
}

void ntp_init(void) { ntp_clear(); }

ktime_t ntp_get_next_leap(void)
{
	if (time_state == CLK_STATE_INS && (time_status & TXS_INS))
		return ntp_next_leap_sec > KTIME_MAX_SECONDS ? KTIME_LIMIT : ntp_next_leap_sec * NSEC_PER_SEC;
	return KTIME_LIMIT;
}

constexpr time64_t SECS_PER_DAY = 86400;

int second_overflow(time64_t secs)
{
	int leap = 0;
	switch (time_state) {
	case CLK_STATE_OK:
		if (time_status & TXS_INS) {
			time_state = CLK_STATE_INS;
			ntp_next_leap_sec = secs + SECS_PER_DAY - secs % SECS_PER_DAY;
		} else if (time_status & TXS_DEL) {
			time_state = CLK_STATE_DEL;
			ntp_next_leap_sec = (secs + 1) - (secs + 1) % SECS_PER_DAY + SECS_PER_DAY - 1;
		}
		break;
	case CLK_STATE_INS:
		if (!(time_status & TXS_INS)) {
			ntp_next_leap_sec = TIME64_NONE;
			time_state = CLK_STATE_OK;
		} else if (secs == ntp_next_leap_sec) {
			leap = -1;
			time_state = CLK_STATE_OOP;
			printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
		}
		break;
	case CLK_STATE_DEL:
		if (!(time_status & TXS_DEL)) {
			ntp_next_leap_sec = TIME64_NONE;
			time_state = CLK_STATE_OK;
		} else if (secs == ntp_next_leap_sec) {
			leap = 1;
			ntp_next_leap_sec = TIME64_NONE;
			time_state = CLK_STATE_WAIT;
			printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
		}
		break;
	case CLK_STATE_OOP:
		ntp_next_leap_sec = TIME64_NONE;
		time_state = CLK_STATE_WAIT;
		break;
	case CLK_STATE_WAIT:
		if (!(time_status & (TXS_INS | TXS_DEL)))
			time_state = CLK_STATE_OK;
		break;
	}

	time_maxerror += MAX_TICKADJ;
	if (time_maxerror > NTP_PHASE_LIMIT) {
		time_maxerror = NTP_PHASE_LIMIT;
		time_status |= TXS_UNSYNC;
	}

	// Slew a part of the remaining phase over the next second.
	tick_length = tick_length_base;
	s64 delta = shift_right_towards_zero(time_offset, SHIFT_PLL + static_cast<unsigned int>(time_constant));
	time_offset -= delta;
	tick_length += static_cast<u64>(delta);

	if (!time_adjust)
		return leap;
	if (time_adjust > MAX_TICKADJ) {
		time_adjust -= MAX_TICKADJ;
		tick_length += static_cast<u64>(MAX_TICKADJ * NSEC_PER_USEC / NTP_INTERVAL_FREQ) << NTP_SCALE_SHIFT;
		return leap;
	}
	if (time_adjust < -MAX_TICKADJ) {
		time_adjust += MAX_TICKADJ;
		tick_length -= static_cast<u64>(MAX_TICKADJ * NSEC_PER_USEC / NTP_INTERVAL_FREQ) << NTP_SCALE_SHIFT;
		return leap;
	}
	tick_length += static_cast<u64>(static_cast<s64>(time_adjust) * NSEC_PER_USEC /
					static_cast<s64>(NTP_INTERVAL_FREQ))
		       << NTP_SCALE_SHIFT;
	time_adjust = 0;
	return leap;
}

static s64 ntp_update_offset_fll(s64 offset64, long secs)
{
	time_status &= ~TXS_MODE;
	if (secs < MINSEC)
		return 0;
	if (!(time_status & TXS_FLL) && secs <= MAXSEC)
		return 0;
	time_status |= TXS_MODE;
	return (offset64 << (NTP_SCALE_SHIFT - SHIFT_FLL)) / secs;
}

static void ntp_update_offset(long offset)
{
	if (!(time_status & TXS_PLL))
		return;
	if (!(time_status & TXS_NANO)) {
		offset = static_cast<long>(clamp_s64(offset, -USEC_PER_SEC, USEC_PER_SEC));
		offset *= NSEC_PER_USEC;
	}
	offset = static_cast<long>(clamp_s64(offset, -MAXPHASE, MAXPHASE));

	time64_t now = __ktime_get_real_seconds();
	long secs = static_cast<long>(now - time_reftime);
	if (time_status & TXS_FREQHOLD)
		secs = 0;
	time_reftime = now;

	s64 offset64 = offset;
	s64 freq_adj = ntp_update_offset_fll(offset64, secs);
	if (secs > (1L << (SHIFT_PLL + 1 + time_constant)))
		secs = 1L << (SHIFT_PLL + 1 + time_constant);
	freq_adj += (offset64 * secs) << (NTP_SCALE_SHIFT - 2 * (SHIFT_PLL + 2) - static_cast<unsigned int>(2 * time_constant));
	time_freq = clamp_s64(freq_adj + time_freq, -MAXFREQ_SCALED, MAXFREQ_SCALED);
	time_offset = static_cast<s64>((offset64 << NTP_SCALE_SHIFT) / static_cast<s64>(NTP_INTERVAL_FREQ));
}

static void process_adj_status(const timex *txc)
{
	if ((time_status & TXS_PLL) && !(txc->status & TXS_PLL)) {
		time_state = CLK_STATE_OK;
		time_status = TXS_UNSYNC;
		ntp_next_leap_sec = TIME64_NONE;
	}
	if (!(time_status & TXS_PLL) && (txc->status & TXS_PLL))
		time_reftime = __ktime_get_real_seconds();
	time_status &= TXS_RONLY;
	time_status |= txc->status & ~TXS_RONLY;
}

static void process_adjtimex_modes(const timex *txc, s32 *time_tai)
{
	if (txc->modes & TXM_STATUS)
		process_adj_status(txc);
	if (txc->modes & TXM_NANO)
		time_status |= TXS_NANO;
	if (txc->modes & TXM_MICRO)
		time_status &= ~TXS_NANO;
	if (txc->modes & TXM_FREQUENCY) {
		time_freq = txc->freq * static_cast<s64>(PPM_SCALE_FACTOR);
		time_freq = clamp_s64(time_freq, -MAXFREQ_SCALED, MAXFREQ_SCALED);
	}
	if (txc->modes & TXM_MAXERROR)
		time_maxerror = txc->maxerror;
	if (txc->modes & TXM_ESTERROR)
		time_esterror = txc->esterror;
	if (txc->modes & TXM_TIMECONST) {
		time_constant = txc->constant;
		if (!(time_status & TXS_NANO))
			time_constant += 4;
		time_constant = static_cast<long>(clamp_s64(time_constant, 0, MAXTC_INTERNAL));
	}
	if ((txc->modes & TXM_TAI) && txc->constant >= 0 && txc->constant <= MAX_TAI_OFFSET)
		*time_tai = static_cast<s32>(txc->constant);
	if (txc->modes & TXM_OFFSET)
		ntp_update_offset(txc->offset);
	if (txc->modes & TXM_TICK)
		tick_usec = static_cast<unsigned long>(txc->tick);
	if (txc->modes & (TXM_TICK | TXM_FREQUENCY | TXM_OFFSET))
		ntp_update_frequency();
}

int __do_adjtimex(timex *txc, const timespec64 *ts, s32 *time_tai)
{
	if (txc->modes & TXM_ADJTIME) {
		long save_adjust = time_adjust;
		if (!(txc->modes & TXM_NANO)) {
			time_adjust = txc->offset;
			ntp_update_frequency();
		}
		txc->offset = save_adjust;
	} else {
		if (txc->modes)
			process_adjtimex_modes(txc, time_tai);
		txc->offset = static_cast<long>(
			shift_right_towards_zero(time_offset * static_cast<s64>(NTP_INTERVAL_FREQ), NTP_SCALE_SHIFT));
		if (!(time_status & TXS_NANO))
			txc->offset /= NSEC_PER_USEC;
	}

	int result = time_state;
	if (time_status & (TXS_UNSYNC | TXS_CLOCKERR))
		result = CLK_STATE_ERROR;

	// Scaled back to parts per million with 16 fraction bits.
	s64 prod = (time_freq >> 19) * PPM_SCALE_INV;
	txc->freq = static_cast<long>(shift_right_towards_zero(prod, PPM_SCALE_INV_SHIFT));
	txc->maxerror = time_maxerror;
	txc->esterror = time_esterror;
	txc->status = time_status;
	txc->constant = time_constant;
	txc->precision = 1;
	txc->tolerance = MAXFREQ_SCALED_USER;
	txc->tick = static_cast<long>(tick_usec);
	txc->tai = *time_tai;
	txc->ppsfreq = txc->jitter = txc->stabil = txc->jitcnt = txc->calcnt = txc->errcnt = txc->stbcnt = 0;
	txc->shift = 0;
	txc->time.tv_sec = ts->tv_sec;
	txc->time.tv_usec = ts->tv_nsec;
	if (!(time_status & TXS_NANO))
		txc->time.tv_usec = ts->tv_nsec / NSEC_PER_USEC;

	// The leap second is reported from the moment it is due, before the
	// tick that applies it.
	if (ts->tv_sec >= ntp_next_leap_sec) {
		if (time_state == CLK_STATE_INS && (time_status & TXS_INS)) {
			result = CLK_STATE_OOP;
			txc->tai++;
			txc->time.tv_sec--;
		}
		if (time_state == CLK_STATE_DEL && (time_status & TXS_DEL)) {
			result = CLK_STATE_WAIT;
			txc->tai--;
			txc->time.tv_sec++;
		}
		if (time_state == CLK_STATE_OOP && ts->tv_sec == ntp_next_leap_sec)
			result = CLK_STATE_WAIT;
	}
	return result;
}

static int ntp_tick_adj_setup(char *str)
{
	long long v;
	if (kstrtoll(str, 0, &v))
		return 1;
	ntp_tick_adj = v << NTP_SCALE_SHIFT;
	return 1;
}
__setup("ntp_tick_adj=", ntp_tick_adj_setup);
