#pragma once
// Kernel time values: signed 64-bit nanoseconds.
#include <korva/types.h>

typedef s64 ktime_t;
