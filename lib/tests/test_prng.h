#pragma once
// A small deterministic generator for randomized container tests.
#include <korva/types.h>

struct test_prng {
	u64 state;
	explicit test_prng(u64 seed) : state(seed ? seed : 0x9e3779b97f4a7c15ull) {}
	u64 next()
	{
		// xorshift64*
		state ^= state >> 12;
		state ^= state << 25;
		state ^= state >> 27;
		return state * 0x2545f4914f6cdd1dull;
	}
	u64 below(u64 n) { return next() % n; }
};

// Iteration counts: generous on the host, small under emulation.
#ifdef KORVA_HOST
constexpr int TEST_SCALE = 8;
#else
constexpr int TEST_SCALE = 1;
#endif
