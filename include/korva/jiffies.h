#pragma once
// The tick counter.
#include <korva/types.h>

constexpr unsigned long HZ = 250;

// INTERIM (docs/interim.md): a plain variable that nothing advances until the
// time-keeping code exists; tests set it directly.
extern unsigned long jiffies;

// Wrap-safe comparisons of tick values.
inline bool time_after(unsigned long a, unsigned long b) { return static_cast<long>(b - a) < 0; }
inline bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
inline bool time_is_before_jiffies(unsigned long a) { return time_after(jiffies, a); }
