// The ChaCha20 block function: ten double rounds over a copy of the state,
// the input added back, the words stored little-endian.
#include <korva/bitops.h>
#include <korva/chacha20.h>
#include <korva/unaligned.h>

namespace {
__always_inline void quarter_round(u32 *x, int a, int b, int c, int d)
{
	x[a] += x[b];
	x[d] = rol32(x[d] ^ x[a], 16);
	x[c] += x[d];
	x[b] = rol32(x[b] ^ x[c], 12);
	x[a] += x[b];
	x[d] = rol32(x[d] ^ x[a], 8);
	x[c] += x[d];
	x[b] = rol32(x[b] ^ x[c], 7);
}
} // namespace

void chacha20_block(u32 *state, u8 *stream)
{
	u32 x[CHACHA20_STATE_WORDS];
	for (unsigned i = 0; i < CHACHA20_STATE_WORDS; i++)
		x[i] = state[i];
	for (int i = 0; i < 10; i++) {
		quarter_round(x, 0, 4, 8, 12);
		quarter_round(x, 1, 5, 9, 13);
		quarter_round(x, 2, 6, 10, 14);
		quarter_round(x, 3, 7, 11, 15);
		quarter_round(x, 0, 5, 10, 15);
		quarter_round(x, 1, 6, 11, 12);
		quarter_round(x, 2, 7, 8, 13);
		quarter_round(x, 3, 4, 9, 14);
	}
	for (unsigned i = 0; i < CHACHA20_STATE_WORDS; i++)
		put_unaligned_le32(x[i] + state[i], stream + 4 * i);
	state[12]++;
}
