#pragma once
// Clock discipline: the state a time daemon sets through adjtimex, and what
// the timekeeping core reads of it.
#include <korva/ktime.h>
#include <korva/time64.h>
#include <korva/types.h>

// Scaled nanoseconds: nanoseconds shifted left by this.
constexpr unsigned int NTP_SCALE_SHIFT = 32;

struct timex {
	unsigned int modes;
	long offset;
	long freq;
	long maxerror;
	long esterror;
	int status;
	long constant;
	long precision;
	long tolerance;
	timeval time;
	long tick;
	long ppsfreq;
	long jitter;
	int shift;
	long stabil;
	long jitcnt;
	long calcnt;
	long errcnt;
	long stbcnt;
	int tai;
	int reserved[11];
};
static_assert(sizeof(timex) == 208);

constexpr unsigned int TXM_OFFSET = 0x0001;
constexpr unsigned int TXM_FREQUENCY = 0x0002;
constexpr unsigned int TXM_MAXERROR = 0x0004;
constexpr unsigned int TXM_ESTERROR = 0x0008;
constexpr unsigned int TXM_STATUS = 0x0010;
constexpr unsigned int TXM_TIMECONST = 0x0020;
constexpr unsigned int TXM_TAI = 0x0080;
constexpr unsigned int TXM_SETOFFSET = 0x0100;
constexpr unsigned int TXM_MICRO = 0x1000;
constexpr unsigned int TXM_NANO = 0x2000;
constexpr unsigned int TXM_TICK = 0x4000;
constexpr unsigned int TXM_ADJTIME = 0x8000;
constexpr unsigned int TXM_ADJTIME_SINGLESHOT = 0x8001;
constexpr unsigned int TXM_ADJTIME_READONLY = 0xa001;

constexpr int TXS_PLL = 0x0001;
constexpr int TXS_PPSFREQ = 0x0002;
constexpr int TXS_PPSTIME = 0x0004;
constexpr int TXS_FLL = 0x0008;
constexpr int TXS_INS = 0x0010;
constexpr int TXS_DEL = 0x0020;
constexpr int TXS_UNSYNC = 0x0040;
constexpr int TXS_FREQHOLD = 0x0080;
constexpr int TXS_PPSSIGNAL = 0x0100;
constexpr int TXS_PPSJITTER = 0x0200;
constexpr int TXS_PPSWANDER = 0x0400;
constexpr int TXS_PPSERROR = 0x0800;
constexpr int TXS_CLOCKERR = 0x1000;
constexpr int TXS_NANO = 0x2000;
constexpr int TXS_MODE = 0x4000;
constexpr int TXS_CLK = 0x8000;
constexpr int TXS_RONLY = 0xff00;

enum clk_state { CLK_STATE_OK, CLK_STATE_INS, CLK_STATE_DEL, CLK_STATE_OOP, CLK_STATE_WAIT, CLK_STATE_ERROR };

constexpr long NTP_PHASE_LIMIT = 16000000;
constexpr long MAXFREQ = 500000;
constexpr s64 MAXFREQ_SCALED = static_cast<s64>(MAXFREQ) << NTP_SCALE_SHIFT;
constexpr long MAXPHASE = 500000000;
constexpr long MAXTC = 10;
constexpr long MAXSEC = 2048;
constexpr long MINSEC = 256;
constexpr long MAX_TICKADJ = 500;
constexpr long MAX_TAI_OFFSET = 100000;
constexpr unsigned int CAP_SYS_TIME = 25;
// Largest user frequency that the internal scaling keeps in 64 bits.
constexpr s64 ADJTIMEX_FREQ_MAX = 0x7FFFFFFFFFFFFFFFLL / 65536000;
static_assert(ADJTIMEX_FREQ_MAX == 140737488355LL);

extern unsigned long tick_usec;
extern unsigned long tick_nsec;

void ntp_update_frequency(void);
u64 ntp_tick_length(void);
int second_overflow(time64_t secs);
ktime_t ntp_get_next_leap(void);
void ntp_clear(void);
void ntp_init(void);
int __do_adjtimex(timex *txc, const timespec64 *ts, s32 *time_tai);
bool ntp_synced(void);
void ntp_notify_cmos_timer(void);
