#pragma once
// The SHA-1 compression function on one 64-byte block. Callers pad and
// finalise messages themselves.
#include <korva/types.h>

constexpr unsigned SHA_DIGEST_WORDS = 5;
constexpr unsigned SHA_MESSAGE_BYTES = 64;
constexpr unsigned SHA_WORKSPACE_WORDS = 16;

void sha_init(u32 *digest);
// Adds one block into digest. The workspace is left holding words derived
// from the message: callers that care clear it.
void sha_transform(u32 *digest, const char *data, u32 *workspace);
