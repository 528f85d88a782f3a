// Pseudo-random numbers: the per-processor SipHash-round generator and the
// combined Tausworthe generator (L'Ecuyer's LFSR113).
#include <asm/archrandom.h>
#include <asm/processor.h>
#include <korva/init.h>
#include <korva/jiffies.h>
#include <korva/percpu.h>
#include <korva/preempt.h>
#include <korva/cpumask.h>
#include <korva/prandom.h>
#include <korva/random.h>
#include <korva/siphash.h>
#include <korva/unaligned.h>

// Each processor's generator. It starts from a fixed non-zero value, so
// that draws before seeding do not get stuck at the all-zero fixed point.
DEFINE_PER_CPU(siprand_state, net_rand_state) = {SIPHASH_CONST_0, SIPHASH_CONST_1, SIPHASH_CONST_2,
						 SIPHASH_CONST_3};

namespace {
// XORing these into v2 and v3 reproduces SipHash's own initialisation.
constexpr unsigned long K0 = SIPHASH_CONST_0 ^ SIPHASH_CONST_2;
constexpr unsigned long K1 = SIPHASH_CONST_1 ^ SIPHASH_CONST_3;

__always_inline void two_rounds(unsigned long &v0, unsigned long &v1, unsigned long &v2,
				unsigned long &v3)
{
	u64 a = v0, b = v1, c = v2, d = v3;
	siphash_round(a, b, c, d);
	siphash_round(a, b, c, d);
	v0 = a;
	v1 = b;
	v2 = c;
	v3 = d;
}

u32 siprand_u32(siprand_state *s)
{
	unsigned long v0 = s->v0, v1 = s->v1, v2 = s->v2, v3 = s->v3;
	two_rounds(v0, v1, v2, v3);
	s->v0 = v0;
	s->v1 = v1;
	s->v2 = v2;
	s->v3 = v3;
	return static_cast<u32>(v1 + v3);
}

template <typename Gen> void fill_bytes(void *buf, size_t bytes, Gen gen)
{
	u8 *ptr = static_cast<u8 *>(buf);
	for (; bytes >= sizeof(u32); bytes -= sizeof(u32), ptr += sizeof(u32))
		put_unaligned_le32(gen(), ptr);
	if (bytes) {
		u32 rem = gen();
		do {
			*ptr++ = static_cast<u8>(rem);
			rem >>= 8;
		} while (--bytes);
	}
}
} // namespace

siprand_state *prandom_cpu_state(unsigned int cpu) { return per_cpu_ptr(&net_rand_state, cpu); }

u32 prandom_u32()
{
	preempt_disable();
	u32 res = siprand_u32(this_cpu_ptr(&net_rand_state));
	preempt_enable();
	return res;
}

void prandom_bytes(void *buf, size_t nbytes)
{
	fill_bytes(buf, nbytes, [] { return prandom_u32(); });
}

void prandom_seed(u32 entropy)
{
	add_device_randomness(&entropy, sizeof(entropy));
	unsigned int i;
	for_each_possible_cpu(i) {
		siprand_state *state = prandom_cpu_state(i);
		unsigned long v0 = state->v0, v1 = state->v1, v2 = state->v2, v3 = state->v3;
		// A zero word could leave a concurrent reader on a weak state.
		do {
			v3 ^= entropy;
			two_rounds(v0, v1, v2, v3);
			v0 ^= entropy;
		} while (!v0 || !v1 || !v2 || !v3);
		WRITE_ONCE(state->v0, v0);
		WRITE_ONCE(state->v1, v1);
		WRITE_ONCE(state->v2, v2);
		WRITE_ONCE(state->v3, v3);
	}
}

int prandom_init_early()
{
	unsigned long v0, v1;
	if (!arch_get_random_long(&v0))
		v0 = jiffies;
	if (!arch_get_random_long(&v1))
		v1 = rdtsc();
	unsigned long v2 = v0 ^ K0, v3 = v1 ^ K1;

	unsigned int i;
	for_each_possible_cpu(i) {
		v3 ^= i;
		two_rounds(v0, v1, v2, v3);
		v0 ^= i;
		siprand_state *state = prandom_cpu_state(i);
		state->v0 = v0;
		state->v1 = v1;
		state->v2 = v2;
		state->v3 = v3;
	}
	return 0;
}
core_initcall(prandom_init_early);

u32 prandom_u32_state(rnd_state *state)
{
	auto taus = [](u32 s, unsigned a, unsigned b, u32 c, unsigned d) {
		return ((s & c) << d) ^ (((s << a) ^ s) >> b);
	};
	state->s1 = taus(state->s1, 6, 13, 0xfffffffeu, 18);
	state->s2 = taus(state->s2, 2, 27, 0xfffffff8u, 2);
	state->s3 = taus(state->s3, 13, 21, 0xfffffff0u, 7);
	state->s4 = taus(state->s4, 3, 12, 0xffffff80u, 13);
	return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

void prandom_bytes_state(rnd_state *state, void *buf, size_t nbytes)
{
	fill_bytes(buf, nbytes, [state] { return prandom_u32_state(state); });
}

void prandom_seed_full_state(rnd_state *pcpu_state)
{
	unsigned int i;
	for_each_possible_cpu(i) {
		rnd_state *state = per_cpu_ptr(pcpu_state, i);
		u32 seeds[4];
		get_random_bytes(seeds, sizeof(seeds));
		state->s1 = __seed(seeds[0], 2);
		state->s2 = __seed(seeds[1], 8);
		state->s3 = __seed(seeds[2], 16);
		state->s4 = __seed(seeds[3], 128);
		for (int k = 0; k < 10; k++)
			prandom_u32_state(state);
	}
}
