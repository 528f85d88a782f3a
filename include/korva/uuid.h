#pragma once
// 128-bit UUIDs: uuid_t in big-endian byte order, guid_t in the firmware's
// order with the first three fields byte-reversed.
#include <korva/string.h>
#include <korva/types.h>

constexpr int UUID_SIZE = 16;
constexpr int UUID_STRING_LEN = 36;

struct uuid_t {
	u8 b[UUID_SIZE];
};
struct guid_t {
	u8 b[UUID_SIZE];
};
static_assert(sizeof(uuid_t) == 16 && sizeof(guid_t) == 16);

extern const uuid_t uuid_null;
extern const guid_t guid_null;
// For the i-th byte in text order, its position in the binary value.
extern const u8 uuid_index[16];
extern const u8 guid_index[16];

bool uuid_is_valid(const char *uuid);
int uuid_parse(const char *uuid, uuid_t *u);
int guid_parse(const char *uuid, guid_t *u);
void generate_random_uuid(unsigned char uuid[16]);
void uuid_gen(uuid_t *u);
void guid_gen(guid_t *u);

inline bool uuid_equal(const uuid_t *a, const uuid_t *b) { return !memcmp(a, b, sizeof(uuid_t)); }
inline bool guid_equal(const guid_t *a, const guid_t *b) { return !memcmp(a, b, sizeof(guid_t)); }
inline bool uuid_is_null(const uuid_t *u) { return uuid_equal(u, &uuid_null); }
inline bool guid_is_null(const guid_t *g) { return guid_equal(g, &guid_null); }
