// Clock discipline: the length of each tick in scaled nanoseconds, from the
// user tick length, the boot-time correction and the frequency offset.
#include <korva/jiffies.h>
#include <korva/timex.h>

constexpr unsigned long USER_TICK_USEC = (1000000UL + USER_HZ / 2) / USER_HZ;

unsigned long tick_usec = USER_TICK_USEC;
unsigned long tick_nsec;

static u64 tick_length;
static u64 tick_length_base;
static s64 ntp_tick_adj;
static s64 time_freq;

// INTERIM (docs/interim.md): only the frequency part of the discipline;
// adjtimex, the per-second slew and leap seconds come with timekeeping.
void ntp_update_frequency(void)
{
	u64 second_length = static_cast<u64>(tick_usec) * NSEC_PER_USEC * USER_HZ << NTP_SCALE_SHIFT;
	second_length += static_cast<u64>(ntp_tick_adj);
	second_length += static_cast<u64>(time_freq);
	tick_nsec = static_cast<unsigned long>(second_length / HZ >> NTP_SCALE_SHIFT);
	u64 new_base = second_length / HZ;
	// The change applies at once, not at the next second.
	tick_length += new_base - tick_length_base;
	tick_length_base = new_base;
}

u64 ntp_tick_length(void) { return tick_length; }
