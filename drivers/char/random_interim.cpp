// INTERIM (docs/interim.md): a stand-in for the entropy pool until the
// random-number driver exists. A ChaCha20 key is taken from RDRAND when the
// processor has it and from time-stamp counter readings otherwise; output is
// ChaCha20 key stream. No entropy accounting, no reseeding schedule.
#include <asm/archrandom.h>
#include <asm/processor.h>
#include <korva/chacha20.h>
#include <korva/kernel.h>
#include <korva/random.h>
#include <korva/spinlock.h>
#include <korva/string.h>

namespace {
u32 pool_state[CHACHA20_STATE_WORDS];
bool pool_ready;
// Two processors drawing at once must not both get the same key stream block.
DEFINE_RAW_SPINLOCK(pool_lock);

void pool_init()
{
	pool_state[0] = 0x61707865;
	pool_state[1] = 0x3320646e;
	pool_state[2] = 0x79622d32;
	pool_state[3] = 0x6b206574;
	for (int i = 4; i < 16; i += 2) {
		unsigned long v;
		if (!arch_get_random_long(&v))
			v = rdtsc() * 0x9e3779b97f4a7c15ULL;
		pool_state[i] ^= static_cast<u32>(v);
		pool_state[i + 1] ^= static_cast<u32>(v >> 32);
	}
	pool_ready = true;
}
} // namespace

void get_random_bytes(void *buf, size_t nbytes)
{
	raw_spin_irqsave_guard g(&pool_lock);
	if (!pool_ready)
		pool_init();
	u8 *p = static_cast<u8 *>(buf);
	while (nbytes) {
		u8 block[CHACHA20_BLOCK_SIZE];
		chacha20_block(pool_state, block);
		size_t n = nbytes < sizeof(block) ? nbytes : sizeof(block);
		memcpy(p, block, n);
		memset(block, 0, sizeof(block));
		p += n;
		nbytes -= n;
	}
}

u32 get_random_u32()
{
	u32 v;
	get_random_bytes(&v, sizeof(v));
	return v;
}

u64 get_random_u64()
{
	u64 v;
	get_random_bytes(&v, sizeof(v));
	return v;
}

void add_device_randomness(const void *buf, size_t size)
{
	raw_spin_irqsave_guard g(&pool_lock);
	if (!pool_ready)
		pool_init();
	const u8 *p = static_cast<const u8 *>(buf);
	for (size_t i = 0; i < size; i++)
		pool_state[4 + i % 8] ^= static_cast<u32>(p[i]) << (8 * (i / 8 % 4));
}

int get_random_bytes_arch(void *buf, int nbytes)
{
	u8 *p = static_cast<u8 *>(buf);
	int left = nbytes;
	while (left > 0) {
		unsigned long v;
		if (!arch_get_random_long(&v))
			break;
		int chunk = left < static_cast<int>(sizeof(v)) ? left : static_cast<int>(sizeof(v));
		memcpy(p, &v, chunk);
		p += chunk;
		left -= chunk;
	}
	return nbytes - left;
}
