#pragma once
// Integer helpers for configuration arithmetic.
#include <korva/types.h>

unsigned long gcd(unsigned long a, unsigned long b);
// Wraps on overflow.
unsigned long lcm(unsigned long a, unsigned long b);
unsigned long lcm_not_zero(unsigned long a, unsigned long b);
unsigned long int_sqrt(unsigned long x);
// The last continued-fraction convergent of given_numerator /
// given_denominator whose terms stay within the maxima.
void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
				 unsigned long max_numerator, unsigned long max_denominator,
				 unsigned long *best_numerator, unsigned long *best_denominator);
