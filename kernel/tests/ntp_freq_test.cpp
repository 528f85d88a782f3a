// Tick length from the clock discipline's frequency settings.
#include <korva/jiffies.h>
#include <korva/ktest.h>
#include <korva/timex.h>

KTEST(ntp_freq, default_tick_length)
{
	ntp_update_frequency();
	KEXPECT_EQ(tick_usec, 10000UL);
	KEXPECT_EQ(ntp_tick_length(), 4000000ULL << 32);
	KEXPECT_EQ(tick_nsec, 4000000UL);

	// A longer user tick lengthens every tick at once.
	tick_usec = 10001;
	ntp_update_frequency();
	KEXPECT_EQ(ntp_tick_length(), 4000400ULL << 32);
	KEXPECT_EQ(tick_nsec, 4000400UL);
	tick_usec = 10000;
	ntp_update_frequency();
	KEXPECT_EQ(ntp_tick_length(), 4000000ULL << 32);
}
