#pragma once
// Processor masks: bitmaps with room for every processor number. Searches
// run over all NR_CPUS bits; "none" is a result >= nr_cpu_ids.
#include <korva/bitmap.h>

constexpr unsigned int NR_CPUS = 8192;
constexpr unsigned int nr_cpumask_bits = NR_CPUS;

struct cpumask {
	unsigned long bits[BITS_TO_LONGS(NR_CPUS)];
};
typedef cpumask cpumask_t;
static_assert(sizeof(cpumask) == 1024);

// The number of processor ids that may ever be used (highest possible + 1).
extern unsigned int nr_cpu_ids;

extern cpumask __cpu_possible_mask;
extern cpumask __cpu_online_mask;
extern cpumask __cpu_present_mask;
extern cpumask __cpu_active_mask;
#define cpu_possible_mask (static_cast<const cpumask *>(&__cpu_possible_mask))
extern const cpumask cpu_all_bits;
#define cpu_all_mask (&cpu_all_bits)
#define cpu_online_mask (static_cast<const cpumask *>(&__cpu_online_mask))
#define cpu_present_mask (static_cast<const cpumask *>(&__cpu_present_mask))
#define cpu_active_mask (static_cast<const cpumask *>(&__cpu_active_mask))

inline unsigned long *cpumask_bits(cpumask *m) { return m->bits; }
inline const unsigned long *cpumask_bits(const cpumask *m) { return m->bits; }

unsigned int cpumask_next(int n, const cpumask *srcp);
unsigned int cpumask_next_and(int n, const cpumask *src1p, const cpumask *src2p);
unsigned int cpumask_any_but(const cpumask *mask, unsigned int cpu);
unsigned int cpumask_next_wrap(int n, const cpumask *mask, int start, bool wrap);
unsigned int cpumask_local_spread(unsigned int i, int node);

inline unsigned int cpumask_first(const cpumask *srcp)
{
	return find_first_bit(srcp->bits, nr_cpumask_bits);
}
inline void cpumask_set_cpu(unsigned int cpu, cpumask *dstp) { set_bit(cpu, dstp->bits); }
inline void cpumask_clear_cpu(unsigned int cpu, cpumask *dstp) { clear_bit(cpu, dstp->bits); }
inline bool cpumask_test_cpu(unsigned int cpu, const cpumask *m) { return test_bit(cpu, m->bits); }
inline void cpumask_clear(cpumask *dstp) { bitmap_zero(dstp->bits, nr_cpumask_bits); }
inline void cpumask_copy(cpumask *dstp, const cpumask *srcp)
{
	bitmap_copy(dstp->bits, srcp->bits, nr_cpumask_bits);
}
inline unsigned int cpumask_weight(const cpumask *srcp)
{
	return bitmap_weight(srcp->bits, nr_cpumask_bits);
}
inline bool cpumask_empty(const cpumask *srcp) { return bitmap_empty(srcp->bits, nr_cpumask_bits); }
inline bool cpumask_and(cpumask *dstp, const cpumask *a, const cpumask *b)
{
	return bitmap_and(dstp->bits, a->bits, b->bits, nr_cpumask_bits);
}
inline void cpumask_or(cpumask *dstp, const cpumask *a, const cpumask *b)
{
	bitmap_or(dstp->bits, a->bits, b->bits, nr_cpumask_bits);
}
inline bool cpumask_equal(const cpumask *a, const cpumask *b)
{
	return bitmap_equal(a->bits, b->bits, nr_cpumask_bits);
}
inline unsigned int num_online_cpus() { return cpumask_weight(cpu_online_mask); }
inline bool cpu_online(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_online_mask); }
inline bool cpu_possible(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_possible_mask); }
inline bool cpu_present(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_present_mask); }
inline bool cpu_active(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_active_mask); }
inline void set_mask_bit(cpumask *m, unsigned int cpu, bool on)
{
	if (on)
		cpumask_set_cpu(cpu, m);
	else
		cpumask_clear_cpu(cpu, m);
}
inline void set_cpu_possible(unsigned int cpu, bool on) { set_mask_bit(&__cpu_possible_mask, cpu, on); }
inline void set_cpu_present(unsigned int cpu, bool on) { set_mask_bit(&__cpu_present_mask, cpu, on); }
inline void set_cpu_online(unsigned int cpu, bool on) { set_mask_bit(&__cpu_online_mask, cpu, on); }
inline void set_cpu_active(unsigned int cpu, bool on) { set_mask_bit(&__cpu_active_mask, cpu, on); }

// Walks stop at nr_cpu_ids: no processor above it exists.
#define for_each_cpu(cpu, mask)                                                                  \
	for ((cpu) = -1; (cpu) = cpumask_next((cpu), (mask)), (cpu) < nr_cpu_ids;)
#define for_each_cpu_and(cpu, mask1, mask2)                                                      \
	for ((cpu) = -1; (cpu) = cpumask_next_and((cpu), (mask1), (mask2)), (cpu) < nr_cpu_ids;)
#define for_each_possible_cpu(cpu) for_each_cpu((cpu), cpu_possible_mask)
#define for_each_online_cpu(cpu) for_each_cpu((cpu), cpu_online_mask)
#define for_each_present_cpu(cpu) for_each_cpu((cpu), cpu_present_mask)

// Text forms for sysfs and mask-valued parameters.
inline int cpumask_parse_user(user_ptr<const char> buf, int len, cpumask *dstp)
{
	return bitmap_parse_user(buf, len, dstp->bits, nr_cpu_ids);
}
inline int cpulist_parse(const char *buf, cpumask *dstp)
{
	return bitmap_parselist(buf, dstp->bits, nr_cpu_ids);
}
inline int cpumap_print_to_pagebuf(bool list, char *buf, const cpumask *mask)
{
	return bitmap_print_to_pagebuf(list, buf, mask->bits, nr_cpu_ids);
}
