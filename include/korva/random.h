#pragma once
// Random numbers from the entropy pool.
#include <korva/types.h>

void get_random_bytes(void *buf, size_t nbytes);
u32 get_random_u32();
u64 get_random_u64();
// Stirs caller-supplied bytes (device serial numbers, time stamps) into the
// pool without crediting entropy.
void add_device_randomness(const void *buf, size_t size);
// Fills buf from the processor's random-number instruction; returns how many
// bytes it could fill.
int get_random_bytes_arch(void *buf, int nbytes);
