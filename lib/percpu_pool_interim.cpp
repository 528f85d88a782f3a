// INTERIM (docs/interim.md): a first-fit allocator over one static per-CPU
// area in 8-byte units, standing in for the per-CPU allocator.
#include <korva/bitmap.h>
#include <korva/cpumask.h>
#include <korva/percpu.h>
#include <korva/percpu_pool_interim.h>
#include <korva/spinlock.h>
#include <korva/string.h>

namespace {
constexpr size_t POOL_BYTES = 16384;
constexpr size_t UNIT = 8;
constexpr size_t UNITS = POOL_BYTES / UNIT;

struct pool_area {
	alignas(64) char bytes[POOL_BYTES];
};
DEFINE_PER_CPU_ALIGNED(pool_area, percpu_pool_area);

DEFINE_RAW_SPINLOCK(pool_lock);
unsigned long used_map[BITS_TO_LONGS(UNITS)];
// Length in units of the allocation starting at each unit.
u16 alloc_units[UNITS];
} // namespace

void *percpu_pool_alloc_interim(size_t size, size_t align)
{
	if (!size || size > POOL_BYTES || align > 64)
		return nullptr;
	size_t units = (size + UNIT - 1) / UNIT;
	size_t align_units = align > UNIT ? align / UNIT : 1;
	unsigned long start;
	{
		raw_spin_irqsave_guard g(&pool_lock);
		start = bitmap_find_next_zero_area(used_map, UNITS, 0, units, align_units - 1);
		if (start >= UNITS)
			return nullptr;
		bitmap_set(used_map, start, static_cast<unsigned int>(units));
		alloc_units[start] = static_cast<u16>(units);
	}
	char *ptr = &percpu_pool_area.bytes[start * UNIT];
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		memset(per_cpu_ptr(ptr, cpu), 0, units * UNIT);
	return ptr;
}

void percpu_pool_free_interim(void *ptr)
{
	if (!ptr)
		return;
	size_t start = static_cast<size_t>(static_cast<char *>(ptr) - percpu_pool_area.bytes) / UNIT;
	raw_spin_irqsave_guard g(&pool_lock);
	bitmap_clear(used_map, static_cast<unsigned int>(start), alloc_units[start]);
	alloc_units[start] = 0;
}
