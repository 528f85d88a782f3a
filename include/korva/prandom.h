#pragma once
// Fast pseudo-random numbers that are not for secrets: a per-processor
// SipHash-based generator, and the Tausworthe generator for callers that
// keep their own state.
#include <korva/types.h>

struct rnd_state {
	u32 s1, s2, s3, s4;
};
struct siprand_state {
	unsigned long v0, v1, v2, v3;
};

u32 prandom_u32();
void prandom_bytes(void *buf, size_t nbytes);
void prandom_seed(u32 entropy);

u32 prandom_u32_state(rnd_state *state);
void prandom_bytes_state(rnd_state *state, void *buf, size_t nbytes);
// Seeds every possible processor's copy of the per-CPU pcpu_state from
// the entropy pool.
void prandom_seed_full_state(rnd_state *pcpu_state);

// Raises a Tausworthe seed word into the component's valid range: a word
// below m would let the component degenerate.
constexpr u32 __seed(u32 x, u32 m) { return x < m ? x + m : x; }

// Start-up seeding of the per-processor generator.
int prandom_init_early();

// The per-processor state (exposed for the generator's tests).
siprand_state *prandom_cpu_state(unsigned int cpu);
