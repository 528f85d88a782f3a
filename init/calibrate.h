#pragma once
// Delay-loop calibration and the timer services it relies on.
#include <korva/types.h>

extern unsigned long loops_per_jiffy;
extern unsigned long preset_lpj;
// Loops per jiffy from the measured timer frequency, 0 when unknown (time).
extern unsigned long lpj_fine;

void calibrate_delay(void);
// "%lu.%02lu BogoMIPS (lpj=%lu)\n" for lpj.
int format_bogomips(char *buf, size_t size, unsigned long lpj);

// Provided by the delay and TSC code.
int read_current_timer(unsigned long *timer_val);
unsigned long calibrate_delay_is_known(void);
void __delay(unsigned long loops);
void calibration_delay_done(void);
