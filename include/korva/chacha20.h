#pragma once
// One ChaCha20 block: state words 0-3 constants, 4-11 key, 12 block counter,
// 13-15 nonce.
#include <korva/types.h>

constexpr unsigned CHACHA20_BLOCK_SIZE = 64;
constexpr unsigned CHACHA20_STATE_WORDS = 16;

// Writes 64 bytes of key stream and advances the 32-bit counter in word 12;
// it wraps without carrying into word 13.
void chacha20_block(u32 *state, u8 *stream);
