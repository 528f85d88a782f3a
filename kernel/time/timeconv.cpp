// Seconds since the epoch to a broken-down calendar date (proleptic
// Gregorian, any year the 64-bit seconds can reach).
#include <korva/time64.h>

static constexpr long SECS_PER_HOUR = 60 * 60;
static constexpr long SECS_PER_DAY = SECS_PER_HOUR * 24;

static constexpr unsigned short days_before_month[2][13] = {
	{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
	{0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

static bool is_leap(long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Division rounding towards minus infinity.
static long floor_div(long a, long b) { return a / b - (a % b < 0); }

static long leaps_through(long year) { return floor_div(year, 4) - floor_div(year, 100) + floor_div(year, 400); }

void time64_to_tm(time64_t totalsecs, int offset, tm *result)
{
	long days = totalsecs / SECS_PER_DAY;
	long rem = totalsecs % SECS_PER_DAY + offset;
	while (rem < 0) {
		rem += SECS_PER_DAY;
		--days;
	}
	while (rem >= SECS_PER_DAY) {
		rem -= SECS_PER_DAY;
		++days;
	}
	result->tm_hour = static_cast<int>(rem / SECS_PER_HOUR);
	rem %= SECS_PER_HOUR;
	result->tm_min = static_cast<int>(rem / 60);
	result->tm_sec = static_cast<int>(rem % 60);

	// 1970-01-01 was a Thursday.
	result->tm_wday = static_cast<int>((4 + days) % 7);
	if (result->tm_wday < 0)
		result->tm_wday += 7;

	long y = 1970;
	while (days < 0 || days >= (is_leap(y) ? 366 : 365)) {
		long yg = y + floor_div(days, 365);
		days -= (yg - y) * 365 + leaps_through(yg - 1) - leaps_through(y - 1);
		y = yg;
	}
	result->tm_year = y - 1900;
	result->tm_yday = static_cast<int>(days);

	const unsigned short *ip = days_before_month[is_leap(y)];
	int mon = 11;
	while (days < ip[mon])
		--mon;
	result->tm_mon = mon;
	result->tm_mday = static_cast<int>(days - ip[mon] + 1);
}
