// Per-CPU memory allocator. An area exists once per possible CPU at the same
// offset inside each CPU's unit, so a handle plus the CPU's per-CPU offset is
// that CPU's copy. Space is counted in 4-byte granules: alloc_map has one
// bit per granule in use, bound_map marks the first granule of every area
// and the granule just past its end.
//
// INTERIM (docs/interim.md): one first chunk only, its dynamic region a
// block of the static per-CPU section; no reserved chunk, no chunks made
// from kernel virtual areas, no population or balance work, no statistics
// file or trace events.
#include <korva/bitmap.h>
#include <korva/bitops.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/percpu.h>
#include <korva/percpu_alloc.h>
#include <korva/printk.h>
#include <korva/spinlock.h>
#include <korva/string.h>

#undef pr_fmt
#define pr_fmt(fmt) "percpu: " fmt

constexpr unsigned long PCPU_DYN_BITS = PERCPU_DYNAMIC_AREA_SIZE / PCPU_MIN_ALLOC_SIZE;

// The first chunk's dynamic region: every CPU's copy of the section holds
// its own.
static __section(PER_CPU_SECTION) __aligned(PAGE_SIZE_PCPU) char pcpu_first_chunk_area[PERCPU_DYNAMIC_AREA_SIZE];

namespace {
DEFINE_RAW_SPINLOCK(pcpu_lock);
unsigned long alloc_map[BITS_TO_LONGS(PCPU_DYN_BITS)];
unsigned long bound_map[BITS_TO_LONGS(PCPU_DYN_BITS + 1)];
int pcpu_warn_limit = 10;
int free_bytes = PERCPU_DYNAMIC_AREA_SIZE;

// First run of bits clear granules starting at a multiple of align.
long find_area(unsigned long bits, unsigned long align)
{
	unsigned long start = 0;
	while (start + bits <= PCPU_DYN_BITS) {
		start = find_next_zero_bit(alloc_map, PCPU_DYN_BITS, start);
		start = ALIGN_UP(start, align);
		if (start + bits > PCPU_DYN_BITS)
			return -1;
		unsigned long used = find_next_bit(alloc_map, start + bits, start);
		if (used >= start + bits)
			return static_cast<long>(start);
		start = used + 1;
	}
	return -1;
}
} // namespace

void pcpu_reset_for_test(void)
{
	memset(alloc_map, 0, sizeof(alloc_map));
	memset(bound_map, 0, sizeof(bound_map));
	pcpu_warn_limit = 10;
	free_bytes = PERCPU_DYNAMIC_AREA_SIZE;
}

static void *pcpu_alloc(size_t size, size_t align, bool reserved, gfp_t gfp)
{
	(void)reserved;
	bool do_warn = !(gfp & __GFP_NOWARN);
	bool is_atomic = (gfp & GFP_KERNEL) != GFP_KERNEL;
	if (unlikely(align < PCPU_MIN_ALLOC_SIZE))
		align = PCPU_MIN_ALLOC_SIZE;
	size = ALIGN_UP(size, PCPU_MIN_ALLOC_SIZE);
	if (unlikely(!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE_PCPU ||
		     !is_power_of_2(align))) {
		WARN(do_warn, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
		return nullptr;
	}
	unsigned long bits = size / PCPU_MIN_ALLOC_SIZE, bit_align = align / PCPU_MIN_ALLOC_SIZE;
	unsigned long flags;
	raw_spin_lock_irqsave(&pcpu_lock, flags);
	long off = find_area(bits, bit_align);
	if (off >= 0) {
		__bitmap_set(alloc_map, static_cast<unsigned>(off), static_cast<int>(bits));
		__set_bit(static_cast<unsigned long>(off), bound_map);
		__set_bit(static_cast<unsigned long>(off) + bits, bound_map);
		free_bytes -= static_cast<int>(size);
	}
	raw_spin_unlock_irqrestore(&pcpu_lock, flags);
	if (off < 0) {
		const char *err = is_atomic ? "atomic alloc failed, no space left" : "failed to allocate new chunk";
		if (!is_atomic && do_warn && pcpu_warn_limit) {
			pr_warn("allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align,
				0, err);
			dump_stack();
			if (!--pcpu_warn_limit)
				pr_info("limit reached, disable warning\n");
		}
		return nullptr;
	}
	char *handle = pcpu_first_chunk_area + off * PCPU_MIN_ALLOC_SIZE;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		memset(per_cpu_ptr(handle, cpu), 0, size);
	return handle;
}

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp) { return pcpu_alloc(size, align, false, gfp); }
void *__alloc_percpu(size_t size, size_t align) { return pcpu_alloc(size, align, false, GFP_KERNEL); }
void *__alloc_reserved_percpu(size_t size, size_t align) { return pcpu_alloc(size, align, true, GFP_KERNEL); }

void free_percpu(void *ptr)
{
	if (!ptr)
		return;
	auto off = static_cast<unsigned long>(static_cast<char *>(ptr) - pcpu_first_chunk_area);
	BUG_ON(off >= PERCPU_DYNAMIC_AREA_SIZE || off % PCPU_MIN_ALLOC_SIZE);
	unsigned long bit = off / PCPU_MIN_ALLOC_SIZE;
	unsigned long flags;
	raw_spin_lock_irqsave(&pcpu_lock, flags);
	BUG_ON(!test_bit(bit, bound_map));
	unsigned long end = find_next_bit(bound_map, PCPU_DYN_BITS + 1, bit + 1);
	__bitmap_clear(alloc_map, static_cast<unsigned>(bit), static_cast<int>(end - bit));
	// A start mark that is also the end mark of the area below stays, and
	// so does an end mark where another area starts.
	if (!(bit > 0 && test_bit(bit - 1, alloc_map)))
		__clear_bit(bit, bound_map);
	if (end < PCPU_DYN_BITS && !test_bit(end, alloc_map))
		__clear_bit(end, bound_map);
	free_bytes += static_cast<int>((end - bit) * PCPU_MIN_ALLOC_SIZE);
	raw_spin_unlock_irqrestore(&pcpu_lock, flags);
}

bool is_dynamic_percpu_handle(const void *ptr)
{
	auto p = static_cast<const char *>(ptr);
	return p >= pcpu_first_chunk_area && p < pcpu_first_chunk_area + PERCPU_DYNAMIC_AREA_SIZE;
}
