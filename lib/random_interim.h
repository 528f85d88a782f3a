#pragma once
// INTERIM (docs/interim.md): the random pool and the pseudo-random generator
// are declared here until their own code exists.
#include <korva/types.h>

void get_random_bytes(void *buf, int nbytes);
// Fills buf from the processor's random-number instruction; returns how many
// bytes it could fill.
int get_random_bytes_arch(void *buf, int nbytes);
void prandom_bytes(void *buf, size_t nbytes);
