#pragma once
// Clock discipline state read by the timekeeping core.
#include <korva/types.h>

// Scaled nanoseconds: nanoseconds shifted left by this.
constexpr unsigned int NTP_SCALE_SHIFT = 32;

extern unsigned long tick_usec;
extern unsigned long tick_nsec;

void ntp_update_frequency(void);
u64 ntp_tick_length(void);
