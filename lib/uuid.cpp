// UUID text parsing and generation.
#include <korva/ctype.h>
#include <korva/errno.h>
#include <korva/hexdump.h>
#include <korva/uuid.h>

#include <korva/prandom.h>
#include <korva/random.h>

const uuid_t uuid_null = {};
const guid_t guid_null = {};
const u8 uuid_index[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const u8 guid_index[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

// Where each of the 16 hex pairs starts in the 36-character text.
static const u8 si[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

void generate_random_uuid(unsigned char uuid[16])
{
	get_random_bytes(uuid, 16);
	uuid[6] = (uuid[6] & 0x0F) | 0x40;
	uuid[8] = (uuid[8] & 0x3F) | 0x80;
}

void uuid_gen(uuid_t *u)
{
	prandom_bytes(u, sizeof(*u));
	u->b[6] = (u->b[6] & 0x0F) | 0x40;
	u->b[8] = (u->b[8] & 0x3F) | 0x80;
}

void guid_gen(guid_t *g)
{
	prandom_bytes(g, sizeof(*g));
	g->b[7] = (g->b[7] & 0x0F) | 0x40;
	g->b[8] = (g->b[8] & 0x3F) | 0x80;
}

bool uuid_is_valid(const char *uuid)
{
	for (unsigned i = 0; i < UUID_STRING_LEN; i++) {
		if (i == 8 || i == 13 || i == 18 || i == 23) {
			if (uuid[i] != '-')
				return false;
		} else if (!isxdigit(uuid[i])) {
			return false;
		}
	}
	return true;
}

static int __uuid_parse(const char *uuid, u8 b[16], const u8 ei[16])
{
	if (!uuid_is_valid(uuid))
		return -EINVAL;
	for (int i = 0; i < 16; i++) {
		int hi = hex_to_bin(uuid[si[i] + 0]);
		int lo = hex_to_bin(uuid[si[i] + 1]);
		b[ei[i]] = static_cast<u8>((hi << 4) | lo);
	}
	return 0;
}

int guid_parse(const char *uuid, guid_t *u) { return __uuid_parse(uuid, u->b, guid_index); }
int uuid_parse(const char *uuid, uuid_t *u) { return __uuid_parse(uuid, u->b, uuid_index); }
