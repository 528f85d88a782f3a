// INTERIM (docs/interim.md): stand-ins for the random pool and the fast
// pseudo-random generator, weak so that the real ones replace them when
// linked. Not of cryptographic quality: a xorshift generator seeded from the
// time-stamp counter; the processor's random instruction is not used, so
// get_random_bytes_arch reports that it filled nothing.
#include "random_interim.h"

#include <korva/string.h>

static u64 interim_state;

static u64 interim_next()
{
	if (!interim_state) {
		u32 lo, hi;
		asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
		interim_state = ((static_cast<u64>(hi) << 32) | lo) ^ 0x9e3779b97f4a7c15ull;
		if (!interim_state)
			interim_state = 1;
	}
	u64 x = interim_state;
	x ^= x << 13;
	x ^= x >> 7;
	x ^= x << 17;
	interim_state = x;
	return x * 0x2545f4914f6cdd1dull;
}

static void interim_fill(void *buf, size_t n)
{
	u8 *p = static_cast<u8 *>(buf);
	while (n) {
		u64 v = interim_next();
		size_t k = n < 8 ? n : 8;
		memcpy(p, &v, k);
		p += k;
		n -= k;
	}
}

__weak void get_random_bytes(void *buf, int nbytes)
{
	if (nbytes > 0)
		interim_fill(buf, nbytes);
}

__weak int get_random_bytes_arch(void *, int) { return 0; }

__weak void prandom_bytes(void *buf, size_t nbytes) { interim_fill(buf, nbytes); }
