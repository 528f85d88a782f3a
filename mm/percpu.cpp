// Per-CPU memory allocator. An area exists once per possible CPU at the same
// offset inside each CPU's unit, so a handle plus the CPU's per-CPU offset is
// that CPU's copy. Space is counted in 4-byte granules: alloc_map has one
// bit per granule in use, bound_map marks the first granule of every area
// and the granule just past its end. Each page of a chunk has a block
// record with its longest free run and its free edges, so that the fit
// search skips pages that cannot help; chunks sit on slot lists by free
// space, entirely free chunks last.
//
// INTERIM (docs/interim.md): block hints are recomputed by rescanning the
// touched blocks instead of being updated step by step; no trace events; the
// "percpu_stats" body is written by percpu_stats_show, with no debugfs file.
#include <asm/setup.h>
#include <korva/bitmap.h>
#include <korva/smp.h>
#include <korva/bitops.h>
#include <korva/bug.h>
#include <korva/cpumask.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/kstd.h>
#include <korva/memblock.h>
#include <korva/mm_types.h>
#include <korva/mutex.h>
#include <korva/percpu.h>
#include <korva/percpu_alloc.h>
#include <korva/printk.h>
#include <korva/slab.h>
#include <korva/spinlock.h>
#include <korva/string.h>
#include <korva/vmalloc.h>

#undef pr_fmt
#define pr_fmt(fmt) "percpu: " fmt

using kstd::max;
using kstd::min;

#ifdef KORVA_HOST
// Host programs have no image section symbols; their first chunk is set up
// by pcpu_reset_for_test.
extern "C" char __per_cpu_load[] __attribute__((weak)), __per_cpu_start[] __attribute__((weak)),
	__per_cpu_end[] __attribute__((weak));
#else
extern "C" char __per_cpu_load[], __per_cpu_start[], __per_cpu_end[];
#endif

namespace {
constexpr size_t PCPU_BOOT_ALIGN = 64;
template <typename T> constexpr bool offset_in_page(T v)
{
	return (reinterpret_cast<unsigned long>(v) & (PAGE_SIZE_PCPU - 1)) != 0;
}
constexpr bool offset_in_page(size_t v) { return (v & (PAGE_SIZE_PCPU - 1)) != 0; }
constexpr int roundup(int v, int m) { return (v + m - 1) / m * m; }
// Handle = chunk address - delta; delta = pcpu_base_addr minus the static
// section's start (0 on the host, whose handles are addresses).
unsigned long handle_delta()
{
#ifdef KORVA_HOST
	return 0;
#else
	return reinterpret_cast<unsigned long>(pcpu_base_addr) - reinterpret_cast<unsigned long>(__per_cpu_start);
#endif
}
} // namespace

int pcpu_unit_pages, pcpu_unit_size, pcpu_nr_units, pcpu_nr_slots;
int pcpu_atom_size;
static size_t pcpu_chunk_struct_size;
static unsigned int pcpu_low_unit_cpu, pcpu_high_unit_cpu;
void *pcpu_base_addr;
static const int *pcpu_unit_map;
int pcpu_unit_of_cpu(unsigned int cpu) { return pcpu_unit_map[cpu]; }
const unsigned long *pcpu_unit_offsets;
int pcpu_nr_groups;
const unsigned long *pcpu_group_offsets;
const size_t *pcpu_group_sizes;
pcpu_chunk *pcpu_first_chunk, *pcpu_reserved_chunk;
list_head *pcpu_slot;
int pcpu_nr_empty_pop_pages;
static unsigned long pcpu_nr_populated;
bool pcpu_async_enabled;
bool pcpu_atomic_alloc_failed;
percpu_stats pcpu_stats;
pcpu_alloc_info pcpu_stats_ai;

// Interrupts stay off while it is held: atomic requests come from any
// context, and the lock covers only bitmap work.
DEFINE_RAW_SPINLOCK(pcpu_lock);
DEFINE_MUTEX(pcpu_alloc_mutex);

pcpu_fc pcpu_chosen_fc = PCPU_FC_AUTO;
const char *const pcpu_fc_names[PCPU_FC_NR] = {"auto", "embed", "page"};

namespace {
constexpr int BLOCK = PCPU_BITMAP_BLOCK_BITS;
constexpr int PAGE_SZ = 4096;
int pcpu_warn_limit = 10;

int map_bits(const pcpu_chunk *chunk) { return chunk->nr_pages * BLOCK; }

int size_to_slot(int size)
{
	if (size == pcpu_unit_size)
		return pcpu_nr_slots - 1;
	return max(fls(size) - 3, 1);
}

unsigned long next_zero(const unsigned long *map, int size, int off)
{
	return find_next_zero_bit(map, static_cast<unsigned long>(size), static_cast<unsigned long>(off));
}
unsigned long next_set(const unsigned long *map, int size, int off)
{
	return find_next_bit(map, static_cast<unsigned long>(size), static_cast<unsigned long>(off));
}

// Alignment by the lowest set bit: a start of 0 is the best aligned.
bool better_aligned(int candidate, int held)
{
	return candidate == 0 || __builtin_ctz(static_cast<unsigned>(candidate)) >
					 __builtin_ctz(static_cast<unsigned>(held));
}

void pcpu_block_update(pcpu_block_md *block, int start, int end)
{
	int contig = end - start;
	block->first_free = min(block->first_free, start);
	if (start == 0)
		block->left_free = contig;
	if (end == BLOCK)
		block->right_free = contig;
	if (contig > block->contig_hint) {
		block->contig_hint_start = start;
		block->contig_hint = contig;
	} else if (contig == block->contig_hint && block->contig_hint_start &&
		   better_aligned(start, block->contig_hint_start)) {
		block->contig_hint_start = start;
	}
}

void pcpu_block_refresh_hint(pcpu_chunk *chunk, int index)
{
	pcpu_block_md *block = &chunk->md_blocks[index];
	const unsigned long *map = chunk->alloc_map;
	int base = index * BLOCK;
	block->contig_hint = block->left_free = block->right_free = 0;
	block->first_free = BLOCK;
	int pos = base;
	for (;;) {
		int rs = static_cast<int>(next_zero(map, base + BLOCK, pos));
		if (rs >= base + BLOCK)
			break;
		int re = static_cast<int>(next_set(map, base + BLOCK, rs));
		pcpu_block_update(block, rs - base, re - base);
		pos = re;
	}
}

void pcpu_chunk_update(pcpu_chunk *chunk, int bit_off, int bits)
{
	if (bits > chunk->contig_bits) {
		chunk->contig_bits_start = bit_off;
		chunk->contig_bits = bits;
	} else if (bits == chunk->contig_bits && chunk->contig_bits_start &&
		   better_aligned(bit_off, chunk->contig_bits_start)) {
		chunk->contig_bits_start = bit_off;
	}
}

void pcpu_chunk_refresh_hint(pcpu_chunk *chunk)
{
	int bits = map_bits(chunk), nr_empty_pop_pages = 0;
	chunk->contig_bits = 0;
	for (int pos = chunk->first_bit;;) {
		int rs = static_cast<int>(next_zero(chunk->alloc_map, bits, pos));
		if (rs >= bits)
			break;
		int re = static_cast<int>(next_set(chunk->alloc_map, bits, rs));
		pcpu_chunk_update(chunk, rs, re - rs);
		int ps = (rs * 4 + PAGE_SZ - 1) / PAGE_SZ, pe = re * 4 / PAGE_SZ;
		for (int p = ps; p < pe; p++)
			if (test_bit(static_cast<unsigned long>(p), chunk->populated))
				nr_empty_pop_pages++;
		pos = re;
	}
	if (chunk != pcpu_reserved_chunk)
		pcpu_nr_empty_pop_pages += nr_empty_pop_pages - chunk->nr_empty_pop_pages;
	chunk->nr_empty_pop_pages = nr_empty_pop_pages;
}

// Blocks s..e changed; their hints and the chunk's follow.
void pcpu_update_hints(pcpu_chunk *chunk, int bit_off, int bits)
{
	int s = bit_off / BLOCK, e = (bit_off + bits - 1) / BLOCK;
	for (int i = s; i <= e; i++)
		pcpu_block_refresh_hint(chunk, i);
	pcpu_chunk_refresh_hint(chunk);
}

void pcpu_chunk_relocate(pcpu_chunk *chunk, int oslot)
{
	int nslot = pcpu_chunk_slot(chunk);
	if (chunk == pcpu_reserved_chunk || oslot == nslot)
		return;
	if (oslot < nslot)
		list_move(&chunk->list, &pcpu_slot[nslot]);
	else
		list_move_tail(&chunk->list, &pcpu_slot[nslot]);
}

void pcpu_block_init(pcpu_chunk *chunk)
{
	for (int i = 0; i < chunk->nr_pages; i++) {
		pcpu_block_md *b = &chunk->md_blocks[i];
		b->contig_hint = b->left_free = b->right_free = BLOCK;
		b->contig_hint_start = b->first_free = 0;
	}
}

void *pcpu_mem_zalloc(size_t size, gfp_t gfp)
{
	if (WARN_ON_ONCE(!slab_is_available()))
		return nullptr;
	if (size <= static_cast<size_t>(PAGE_SZ))
		return kzalloc(size, gfp);
	return vzalloc(size);
}
} // namespace

int pcpu_chunk_slot(const pcpu_chunk *chunk)
{
	if (chunk->free_bytes < static_cast<int>(PCPU_MIN_ALLOC_SIZE) || chunk->contig_bits == 0)
		return 0;
	return size_to_slot(chunk->free_bytes);
}

int pcpu_find_block_fit(pcpu_chunk *chunk, int alloc_bits, size_t align, bool pop_only)
{
	int a = static_cast<int>(align);
	int pad = ALIGN_UP(chunk->contig_bits_start, a) - chunk->contig_bits_start;
	if (pad + alloc_bits > chunk->contig_bits)
		return -1;
	int bits = map_bits(chunk);
	for (int pos = chunk->first_bit; pos < bits;) {
		// Skip whole blocks without a free granule.
		int blk = pos / BLOCK;
		if (chunk->md_blocks[blk].contig_hint == 0) {
			pos = (blk + 1) * BLOCK;
			continue;
		}
		int rs = static_cast<int>(next_zero(chunk->alloc_map, bits, pos));
		if (rs >= bits)
			return -1;
		int re = static_cast<int>(next_set(chunk->alloc_map, bits, rs));
		int start = ALIGN_UP(rs, a);
		if (start + alloc_bits > re) {
			pos = re;
			continue;
		}
		if (!pop_only)
			return rs;
		int ps = start * 4 / PAGE_SZ, pe = ((start + alloc_bits) * 4 + PAGE_SZ - 1) / PAGE_SZ;
		int unpop = static_cast<int>(find_next_zero_bit(chunk->populated, static_cast<unsigned long>(pe),
								 static_cast<unsigned long>(ps)));
		if (unpop >= pe)
			return rs;
		// Go on after the unpopulated run, with a fresh run.
		int pop = static_cast<int>(find_next_bit(chunk->populated, static_cast<unsigned long>(chunk->nr_pages),
							 static_cast<unsigned long>(unpop)));
		pos = pop * BLOCK;
	}
	return -1;
}

int pcpu_alloc_area(pcpu_chunk *chunk, int alloc_bits, size_t align, int start)
{
	int oslot = pcpu_chunk_slot(chunk);
	int a = static_cast<int>(align);
	int end = min(start + alloc_bits + BLOCK, map_bits(chunk));
	int bit_off = ALIGN_UP(start, a);
	while (bit_off + alloc_bits <= end) {
		int used = static_cast<int>(next_set(chunk->alloc_map, bit_off + alloc_bits, bit_off));
		if (used >= bit_off + alloc_bits)
			break;
		bit_off = ALIGN_UP(used + 1, a);
	}
	if (bit_off + alloc_bits > end)
		return -1;

	__bitmap_set(chunk->alloc_map, static_cast<unsigned>(bit_off), alloc_bits);
	__set_bit(static_cast<unsigned long>(bit_off), chunk->bound_map);
	if (alloc_bits > 1)
		__bitmap_clear(chunk->bound_map, static_cast<unsigned>(bit_off + 1), alloc_bits - 1);
	__set_bit(static_cast<unsigned long>(bit_off + alloc_bits), chunk->bound_map);

	chunk->free_bytes -= alloc_bits * static_cast<int>(PCPU_MIN_ALLOC_SIZE);
	if (bit_off == chunk->first_bit)
		chunk->first_bit = static_cast<int>(next_zero(chunk->alloc_map, map_bits(chunk), bit_off + alloc_bits));
	pcpu_update_hints(chunk, bit_off, alloc_bits);
	pcpu_chunk_relocate(chunk, oslot);
	return bit_off * static_cast<int>(PCPU_MIN_ALLOC_SIZE);
}

void pcpu_free_area(pcpu_chunk *chunk, int off)
{
	pcpu_stats.nr_dealloc++;
	pcpu_stats.nr_cur_alloc--;
	chunk->nr_alloc--;
	int oslot = pcpu_chunk_slot(chunk);
	int bit_off = off / static_cast<int>(PCPU_MIN_ALLOC_SIZE);
	BUG_ON(!test_bit(static_cast<unsigned long>(bit_off), chunk->bound_map));
	int end = static_cast<int>(next_set(chunk->bound_map, map_bits(chunk), bit_off + 1));
	int bits = end - bit_off;
	__bitmap_clear(chunk->alloc_map, static_cast<unsigned>(bit_off), bits);
	chunk->free_bytes += bits * static_cast<int>(PCPU_MIN_ALLOC_SIZE);
	chunk->first_bit = min(chunk->first_bit, bit_off);
	pcpu_update_hints(chunk, bit_off, bits);
	pcpu_chunk_relocate(chunk, oslot);
}

void pcpu_chunk_populated(pcpu_chunk *chunk, int page_start, int page_end, bool for_alloc)
{
	int nr = page_end - page_start;
	__bitmap_set(chunk->populated, static_cast<unsigned>(page_start), nr);
	chunk->nr_populated += nr;
	pcpu_nr_populated += static_cast<unsigned long>(nr);
	if (!for_alloc) {
		chunk->nr_empty_pop_pages += nr;
		pcpu_nr_empty_pop_pages += nr;
	}
}

static void pcpu_chunk_depopulated(pcpu_chunk *chunk, int page_start, int page_end)
{
	int nr = page_end - page_start;
	__bitmap_clear(chunk->populated, static_cast<unsigned>(page_start), nr);
	chunk->nr_populated -= nr;
	chunk->nr_empty_pop_pages -= nr;
	pcpu_nr_empty_pop_pages -= nr;
	pcpu_nr_populated -= static_cast<unsigned long>(nr);
}

// A fresh record for a dynamic chunk, maps included; nothing populated.
pcpu_chunk *pcpu_alloc_chunk_record(gfp_t gfp)
{
	auto *chunk = static_cast<pcpu_chunk *>(pcpu_mem_zalloc(pcpu_chunk_struct_size, gfp));
	if (!chunk)
		return nullptr;
	int bits = pcpu_unit_pages * BLOCK;
	chunk->alloc_map = static_cast<unsigned long *>(
		pcpu_mem_zalloc(BITS_TO_LONGS(bits) * sizeof(unsigned long), gfp));
	chunk->bound_map = static_cast<unsigned long *>(
		pcpu_mem_zalloc(BITS_TO_LONGS(bits + 1) * sizeof(unsigned long), gfp));
	chunk->md_blocks = static_cast<pcpu_block_md *>(
		pcpu_mem_zalloc(static_cast<size_t>(pcpu_unit_pages) * sizeof(pcpu_block_md), gfp));
	if (!chunk->alloc_map || !chunk->bound_map || !chunk->md_blocks) {
		pcpu_free_chunk_record(chunk);
		return nullptr;
	}
	INIT_LIST_HEAD(&chunk->list);
	chunk->nr_pages = pcpu_unit_pages;
	pcpu_block_init(chunk);
	chunk->contig_bits = bits;
	chunk->free_bytes = chunk->nr_pages * PAGE_SZ;
	return chunk;
}

void pcpu_free_chunk_record(pcpu_chunk *chunk)
{
	if (!chunk)
		return;
	kvfree(chunk->md_blocks);
	kvfree(chunk->bound_map);
	kvfree(chunk->alloc_map);
	kvfree(chunk);
}

void pcpu_schedule_balance_work(void);

static void *pcpu_alloc(size_t size, size_t align, bool reserved, gfp_t gfp)
{
	static const char *const errs[] = {"alloc from reserved chunk failed", "atomic alloc failed, no space left",
					   "failed to allocate new chunk", "failed to populate"};
	gfp_t pcpu_gfp = gfp & (GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
	bool is_atomic = (gfp & GFP_KERNEL) != GFP_KERNEL;
	bool do_warn = !(gfp & __GFP_NOWARN);
	const char *err = nullptr;
	pcpu_chunk *chunk = nullptr;
	int off = -1;
	unsigned long flags;

	if (unlikely(align < PCPU_MIN_ALLOC_SIZE))
		align = PCPU_MIN_ALLOC_SIZE;
	size = ALIGN_UP(size, PCPU_MIN_ALLOC_SIZE);
	if (unlikely(!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE_PCPU || !is_power_of_2(align))) {
		WARN(do_warn, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
		return nullptr;
	}
	int bits = static_cast<int>(size / PCPU_MIN_ALLOC_SIZE);
	size_t bit_align = align / PCPU_MIN_ALLOC_SIZE;
#ifdef KORVA_HOST
	if (!pcpu_first_chunk)
		pcpu_reset_for_test();
#endif

	if (!is_atomic) {
		if (gfp & __GFP_NOFAIL)
			mutex_lock(&pcpu_alloc_mutex);
		else if (mutex_lock_killable(&pcpu_alloc_mutex))
			return nullptr;
	}
	raw_spin_lock_irqsave(&pcpu_lock, flags);

	if (reserved && pcpu_reserved_chunk) {
		chunk = pcpu_reserved_chunk;
		int start = pcpu_find_block_fit(chunk, bits, bit_align, is_atomic);
		if (start >= 0)
			off = pcpu_alloc_area(chunk, bits, bit_align, start);
		if (off < 0) {
			raw_spin_unlock_irqrestore(&pcpu_lock, flags);
			err = errs[0];
			goto fail_unlocked;
		}
		goto area_found;
	}

restart:
	for (int slot = size_to_slot(static_cast<int>(size)); slot < pcpu_nr_slots; slot++) {
		list_for_each_entry(chunk, &pcpu_slot[slot], &pcpu_chunk::list) {
			int start = pcpu_find_block_fit(chunk, bits, bit_align, is_atomic);
			if (start < 0)
				continue;
			off = pcpu_alloc_area(chunk, bits, bit_align, start);
			if (off >= 0)
				goto area_found;
		}
	}
	raw_spin_unlock_irqrestore(&pcpu_lock, flags);

	if (is_atomic) {
		err = errs[1];
		goto fail_unlocked;
	}
	if (list_empty(&pcpu_slot[pcpu_nr_slots - 1])) {
		chunk = pcpu_create_chunk(pcpu_gfp);
		if (!chunk) {
			err = errs[2];
			goto fail_unlocked;
		}
		raw_spin_lock_irqsave(&pcpu_lock, flags);
		pcpu_chunk_relocate(chunk, -1);
	} else {
		raw_spin_lock_irqsave(&pcpu_lock, flags);
	}
	goto restart;

area_found:
	pcpu_stats.nr_alloc++;
	pcpu_stats.nr_cur_alloc++;
	pcpu_stats.nr_max_alloc = max(pcpu_stats.nr_max_alloc, pcpu_stats.nr_cur_alloc);
	pcpu_stats.min_alloc_size = min(pcpu_stats.min_alloc_size, size);
	pcpu_stats.max_alloc_size = max(pcpu_stats.max_alloc_size, size);
	chunk->nr_alloc++;
	chunk->max_alloc_size = max(chunk->max_alloc_size, size);
	raw_spin_unlock_irqrestore(&pcpu_lock, flags);

	if (!is_atomic) {
		int page_start = off / PAGE_SZ, page_end = static_cast<int>((off + size + PAGE_SZ - 1) / PAGE_SZ);
		for (int rs = page_start; rs < page_end;) {
			rs = static_cast<int>(find_next_zero_bit(chunk->populated, static_cast<unsigned long>(page_end),
								 static_cast<unsigned long>(rs)));
			if (rs >= page_end)
				break;
			int re = static_cast<int>(find_next_bit(chunk->populated, static_cast<unsigned long>(page_end),
								static_cast<unsigned long>(rs)));
			WARN_ON(chunk->immutable);
			int ret = pcpu_populate_chunk(chunk, rs, re, pcpu_gfp);
			raw_spin_lock_irqsave(&pcpu_lock, flags);
			if (ret) {
				pcpu_free_area(chunk, off);
				raw_spin_unlock_irqrestore(&pcpu_lock, flags);
				err = errs[3];
				goto fail_unlocked;
			}
			pcpu_chunk_populated(chunk, rs, re, true);
			raw_spin_unlock_irqrestore(&pcpu_lock, flags);
			rs = re;
		}
		mutex_unlock(&pcpu_alloc_mutex);
	}

	if (pcpu_nr_empty_pop_pages < PCPU_EMPTY_POP_PAGES_LOW)
		pcpu_schedule_balance_work();

	{
		char *addr = static_cast<char *>(chunk->base_addr) + off;
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			memset(addr + pcpu_unit_offsets[cpu], 0, size);
		return reinterpret_cast<void *>(reinterpret_cast<unsigned long>(addr) - handle_delta());
	}

fail_unlocked:
	if (!is_atomic && do_warn && pcpu_warn_limit) {
		pr_warn("allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, 0, err);
		dump_stack();
		if (!--pcpu_warn_limit)
			pr_info("limit reached, disable warning\n");
	}
	if (is_atomic) {
		pcpu_atomic_alloc_failed = true;
		pcpu_schedule_balance_work();
	} else {
		mutex_unlock(&pcpu_alloc_mutex);
	}
	return nullptr;
}

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp) { return pcpu_alloc(size, align, false, gfp); }
void *__alloc_percpu(size_t size, size_t align) { return pcpu_alloc(size, align, false, GFP_KERNEL); }
void *__alloc_reserved_percpu(size_t size, size_t align) { return pcpu_alloc(size, align, true, GFP_KERNEL); }

static bool chunk_holds(const pcpu_chunk *chunk, const char *addr)
{
	const char *base = static_cast<const char *>(chunk->base_addr);
	return addr >= base + chunk->start_offset && addr < base + chunk->nr_pages * PAGE_SZ - chunk->end_offset;
}

void free_percpu(void *ptr)
{
	if (!ptr)
		return;
	char *addr = reinterpret_cast<char *>(reinterpret_cast<unsigned long>(ptr) + handle_delta());
	bool need_balance = false;
	unsigned long flags;
	raw_spin_lock_irqsave(&pcpu_lock, flags);
	pcpu_chunk *chunk;
	if (chunk_holds(pcpu_first_chunk, addr))
		chunk = pcpu_first_chunk;
	else if (pcpu_reserved_chunk && chunk_holds(pcpu_reserved_chunk, addr))
		chunk = pcpu_reserved_chunk;
	else
		chunk = pcpu_chunk_addr_search(addr);
	BUG_ON(!chunk);
	int off = static_cast<int>(addr - static_cast<char *>(chunk->base_addr));
	pcpu_free_area(chunk, off);
	if (chunk->free_bytes == pcpu_unit_size) {
		pcpu_chunk *pos;
		list_for_each_entry(pos, &pcpu_slot[pcpu_nr_slots - 1], &pcpu_chunk::list)
			if (pos != chunk) {
				need_balance = true;
				break;
			}
	}
	raw_spin_unlock_irqrestore(&pcpu_lock, flags);
	if (need_balance)
		pcpu_schedule_balance_work();
}

bool is_dynamic_percpu_handle(const void *ptr)
{
	auto p = static_cast<const char *>(ptr);
	return p >= __per_cpu_end || p < __per_cpu_start;
}

// The balance work: frees surplus entirely free chunks and tops the stock
// of populated free pages up for atomic requests.
void pcpu_balance_workfn(work_struct *)
{
	LIST_HEAD(to_free);
	list_head *free_head = &pcpu_slot[pcpu_nr_slots - 1];
	pcpu_chunk *chunk, *next;
	unsigned long flags;

	mutex_lock(&pcpu_alloc_mutex);
	raw_spin_lock_irqsave(&pcpu_lock, flags);
	list_for_each_entry_safe(chunk, next, free_head, &pcpu_chunk::list) {
		WARN_ON(chunk->immutable);
		if (chunk == list_first_entry(free_head, &pcpu_chunk::list))
			continue;
		list_move(&chunk->list, &to_free);
	}
	raw_spin_unlock_irqrestore(&pcpu_lock, flags);

	list_for_each_entry_safe(chunk, next, &to_free, &pcpu_chunk::list) {
		for (int rs = 0; rs < chunk->nr_pages;) {
			rs = static_cast<int>(find_next_bit(chunk->populated, static_cast<unsigned long>(chunk->nr_pages),
							    static_cast<unsigned long>(rs)));
			if (rs >= chunk->nr_pages)
				break;
			int re = static_cast<int>(find_next_zero_bit(
				chunk->populated, static_cast<unsigned long>(chunk->nr_pages), static_cast<unsigned long>(rs)));
			pcpu_depopulate_chunk(chunk, rs, re);
			raw_spin_lock_irqsave(&pcpu_lock, flags);
			pcpu_chunk_depopulated(chunk, rs, re);
			raw_spin_unlock_irqrestore(&pcpu_lock, flags);
			rs = re;
		}
		list_del(&chunk->list);
		pcpu_destroy_chunk(chunk);
	}

	const gfp_t gfp = GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN;
	for (;;) {
		int nr_to_pop;
		if (pcpu_atomic_alloc_failed) {
			nr_to_pop = PCPU_EMPTY_POP_PAGES_HIGH;
			pcpu_atomic_alloc_failed = false;
		} else {
			nr_to_pop = kstd::clamp(PCPU_EMPTY_POP_PAGES_HIGH - pcpu_nr_empty_pop_pages, 0,
						PCPU_EMPTY_POP_PAGES_HIGH);
		}
		for (int slot = size_to_slot(PAGE_SZ); slot < pcpu_nr_slots && nr_to_pop > 0; slot++) {
			pcpu_chunk *target = nullptr;
			raw_spin_lock_irqsave(&pcpu_lock, flags);
			list_for_each_entry(chunk, &pcpu_slot[slot], &pcpu_chunk::list) {
				if (!chunk->immutable && chunk->nr_populated != chunk->nr_pages) {
					target = chunk;
					break;
				}
			}
			raw_spin_unlock_irqrestore(&pcpu_lock, flags);
			if (!target)
				continue;
			for (int rs = 0; rs < target->nr_pages && nr_to_pop > 0;) {
				rs = static_cast<int>(find_next_zero_bit(target->populated,
									 static_cast<unsigned long>(target->nr_pages),
									 static_cast<unsigned long>(rs)));
				if (rs >= target->nr_pages)
					break;
				int re = static_cast<int>(find_next_bit(target->populated,
									static_cast<unsigned long>(target->nr_pages),
									static_cast<unsigned long>(rs)));
				int nr = min(re - rs, nr_to_pop);
				if (pcpu_populate_chunk(target, rs, rs + nr, gfp)) {
					nr_to_pop = 0;
					break;
				}
				nr_to_pop -= nr;
				raw_spin_lock_irqsave(&pcpu_lock, flags);
				pcpu_chunk_populated(target, rs, rs + nr, false);
				raw_spin_unlock_irqrestore(&pcpu_lock, flags);
				rs += nr;
			}
		}
		if (nr_to_pop <= 0)
			break;
		chunk = pcpu_create_chunk(gfp);
		if (!chunk)
			break;
		raw_spin_lock_irqsave(&pcpu_lock, flags);
		pcpu_chunk_relocate(chunk, -1);
		raw_spin_unlock_irqrestore(&pcpu_lock, flags);
	}
	mutex_unlock(&pcpu_alloc_mutex);
}

bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr)
{
	unsigned long static_size = static_cast<unsigned long>(__per_cpu_end - __per_cpu_start);
	if (!pcpu_first_chunk || !pcpu_unit_offsets)
		return false;
	void *base = pcpu_base_addr;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		unsigned long start = reinterpret_cast<unsigned long>(base) + pcpu_unit_offsets[cpu];
		if (addr >= start && addr < start + static_size) {
			if (can_addr)
				*can_addr = addr - start + reinterpret_cast<unsigned long>(base) +
					    pcpu_unit_offsets[smp_processor_id()];
			return true;
		}
	}
	return false;
}

bool is_kernel_percpu_address(unsigned long addr) { return __is_kernel_percpu_address(addr, nullptr); }

unsigned long pcpu_nr_pages(void) { return pcpu_nr_populated * static_cast<unsigned long>(pcpu_nr_units); }

// First chunk set-up.

int percpu_alloc_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "embed"))
		pcpu_chosen_fc = PCPU_FC_EMBED;
	else if (!strcmp(str, "page"))
		pcpu_chosen_fc = PCPU_FC_PAGE;
	else
		pr_warn("unknown allocator %s specified\n", str);
	return 0;
}

pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units)
{
	size_t base_size = ALIGN_UP(sizeof(pcpu_alloc_info) + static_cast<size_t>(nr_groups) * sizeof(pcpu_group_info),
				    alignof(unsigned int));
	size_t ai_size = ALIGN_UP(base_size + static_cast<size_t>(nr_units) * sizeof(unsigned int), PAGE_SIZE_PCPU);
	void *ptr = __alloc_bootmem_nopanic(ai_size, PAGE_SIZE_PCPU, 0);
	if (!ptr)
		return nullptr;
	memset(ptr, 0, ai_size);
	auto *ai = static_cast<pcpu_alloc_info *>(ptr);
	auto *map = reinterpret_cast<unsigned int *>(static_cast<char *>(ptr) + base_size);
	ai->groups[0].cpu_map = map;
	for (int unit = 0; unit < nr_units; unit++)
		map[unit] = NR_CPUS;
	ai->nr_groups = nr_groups;
	ai->__ai_size = ai_size;
	return ai;
}

void pcpu_free_alloc_info(pcpu_alloc_info *ai) { free_bootmem(__pa(ai), ai->__ai_size); }

pcpu_alloc_info *pcpu_build_alloc_info(size_t reserved_size, size_t dyn_size, size_t atom_size,
				       pcpu_fc_cpu_distance_fn_t cpu_distance_fn)
{
	static int group_map[NR_CPUS] __initdata;
	static int group_cnt[NR_CPUS] __initdata;
	memset(group_map, 0, sizeof(group_map));
	memset(group_cnt, 0, sizeof(group_cnt));

	size_t static_size = static_cast<size_t>(__per_cpu_end - __per_cpu_start);
	size_t size_sum = ALIGN_UP(static_size + reserved_size + max(dyn_size, PERCPU_DYNAMIC_EARLY_SIZE), PAGE_SIZE_PCPU);
	dyn_size = size_sum - static_size - reserved_size;
	size_t min_unit_size = max(size_sum, PCPU_MIN_UNIT_SIZE);
	size_t alloc_size = ALIGN_UP(min_unit_size, atom_size);
	int upa = static_cast<int>(alloc_size / min_unit_size);
	while (alloc_size % static_cast<size_t>(upa) || (alloc_size / static_cast<size_t>(upa)) % PAGE_SIZE_PCPU)
		upa--;
	int max_upa = upa;

	int nr_groups = 1;
	unsigned int cpu, tcpu;
	for_each_possible_cpu(cpu) {
		int group = 0;
	next_group:
		for_each_possible_cpu(tcpu) {
			if (cpu == tcpu)
				break;
			if (group_map[tcpu] == group && cpu_distance_fn &&
			    (cpu_distance_fn(cpu, tcpu) > 10 || cpu_distance_fn(tcpu, cpu) > 10)) {
				group++;
				nr_groups = max(nr_groups, group + 1);
				goto next_group;
			}
		}
		group_map[cpu] = group;
		group_cnt[group]++;
	}

	int nr_cpus = static_cast<int>(cpumask_weight(cpu_possible_mask));
	int last_allocs = 0x7fffffff, best_upa = 0;
	for (upa = max_upa; upa; upa--) {
		if (alloc_size % static_cast<size_t>(upa) || (alloc_size / static_cast<size_t>(upa)) % PAGE_SIZE_PCPU)
			continue;
		int allocs = 0, wasted = 0;
		for (int group = 0; group < nr_groups; group++) {
			int this_allocs = DIV_ROUND_UP(group_cnt[group], upa);
			allocs += this_allocs;
			wasted += this_allocs * upa - group_cnt[group];
		}
		if (wasted > nr_cpus / 3)
			continue;
		if (allocs > last_allocs)
			break;
		last_allocs = allocs;
		best_upa = upa;
	}
	upa = best_upa;

	int nr_units = 0;
	for (int group = 0; group < nr_groups; group++)
		nr_units += roundup(group_cnt[group], upa);
	pcpu_alloc_info *ai = pcpu_alloc_alloc_info(nr_groups, nr_units);
	if (!ai)
		return static_cast<pcpu_alloc_info *>(ERR_PTR(-ENOMEM));
	unsigned int *cpu_map = ai->groups[0].cpu_map;
	for (int group = 0; group < nr_groups; group++) {
		ai->groups[group].cpu_map = cpu_map;
		cpu_map += roundup(group_cnt[group], upa);
	}
	ai->static_size = static_size;
	ai->reserved_size = reserved_size;
	ai->dyn_size = dyn_size;
	ai->unit_size = alloc_size / static_cast<size_t>(upa);
	ai->atom_size = atom_size;
	ai->alloc_size = alloc_size;

	int unit = 0;
	for (int group = 0; group < nr_groups; group++) {
		pcpu_group_info *gi = &ai->groups[group];
		gi->base_offset = static_cast<unsigned long>(unit) * ai->unit_size;
		for_each_possible_cpu(cpu)
			if (group_map[cpu] == group)
				gi->cpu_map[gi->nr_units++] = cpu;
		gi->nr_units = roundup(gi->nr_units, upa);
		unit += gi->nr_units;
	}
	BUG_ON(unit != nr_units);
	return ai;
}

static int decimal_width(int v)
{
	int w = 1;
	while (v >= 10) {
		v /= 10;
		w++;
	}
	return w;
}

void pcpu_dump_alloc_info(const char *lvl, const pcpu_alloc_info *ai)
{
	int group_width = decimal_width(ai->nr_groups);
	int cpu_width = decimal_width(static_cast<int>(cpumask_weight(cpu_possible_mask)));
	char empty_str[9] = "--------";
	empty_str[min(cpu_width, 8)] = '\0';
	int upa = static_cast<int>(ai->alloc_size / ai->unit_size);
	int width = upa * (cpu_width + 1) + group_width + 3;
	int apl = static_cast<int>(rounddown_pow_of_two(static_cast<unsigned long>(max(60 / width, 1))));

	printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_size, ai->reserved_size,
	       ai->dyn_size, ai->unit_size, ai->alloc_size / ai->atom_size, ai->atom_size);
	int alloc = 0;
	for (int group = 0; group < ai->nr_groups; group++) {
		const pcpu_group_info *gi = &ai->groups[group];
		BUG_ON(gi->nr_units % upa);
		for (int alloc_end = alloc + gi->nr_units / upa, unit = 0; alloc < alloc_end; alloc++) {
			if (!(alloc % apl)) {
				printk(KERN_CONT "\n");
				printk("%spcpu-alloc: ", lvl);
			}
			printk(KERN_CONT "[%0*d] ", group_width, group);
			for (int unit_end = unit + upa; unit < unit_end; unit++) {
				if (gi->cpu_map[unit] != NR_CPUS)
					printk(KERN_CONT "%0*d ", cpu_width, gi->cpu_map[unit]);
				else
					printk(KERN_CONT "%s ", empty_str);
			}
		}
	}
	printk(KERN_CONT "\n");
}

pcpu_chunk *pcpu_alloc_first_chunk(unsigned long tmp_addr, int map_size)
{
	unsigned long aligned_addr = tmp_addr & ~(PAGE_SIZE_PCPU - 1);
	int start_offset = static_cast<int>(tmp_addr - aligned_addr);
	int region_size = ALIGN_UP(start_offset + map_size, PAGE_SZ);
	int nr_pages = region_size / PAGE_SZ;
	int bits = nr_pages * BLOCK;

	size_t alloc_size = sizeof(pcpu_chunk) + BITS_TO_LONGS(nr_pages) * sizeof(unsigned long);
	auto *chunk = static_cast<pcpu_chunk *>(memblock_virt_alloc_try_nid(alloc_size, PCPU_BOOT_ALIGN, 0, 0, -1));
	memset(chunk, 0, alloc_size);
	INIT_LIST_HEAD(&chunk->list);
	chunk->base_addr = reinterpret_cast<void *>(aligned_addr);
	chunk->start_offset = start_offset;
	chunk->end_offset = region_size - chunk->start_offset - map_size;
	chunk->nr_pages = nr_pages;
	chunk->alloc_map = static_cast<unsigned long *>(
		memblock_virt_alloc_try_nid(BITS_TO_LONGS(bits) * sizeof(unsigned long), PCPU_BOOT_ALIGN, 0, 0, -1));
	chunk->bound_map = static_cast<unsigned long *>(
		memblock_virt_alloc_try_nid(BITS_TO_LONGS(bits + 1) * sizeof(unsigned long), PCPU_BOOT_ALIGN, 0, 0, -1));
	chunk->md_blocks = static_cast<pcpu_block_md *>(
		memblock_virt_alloc_try_nid(static_cast<size_t>(nr_pages) * sizeof(pcpu_block_md), PCPU_BOOT_ALIGN, 0, 0, -1));
	memset(chunk->alloc_map, 0, BITS_TO_LONGS(bits) * sizeof(unsigned long));
	memset(chunk->bound_map, 0, BITS_TO_LONGS(bits + 1) * sizeof(unsigned long));
	pcpu_block_init(chunk);

	chunk->immutable = true;
	__bitmap_set(chunk->populated, 0, nr_pages);
	chunk->nr_populated = nr_pages;
	chunk->contig_bits = map_size / static_cast<int>(PCPU_MIN_ALLOC_SIZE);
	chunk->free_bytes = map_size;

	if (chunk->start_offset) {
		int offset_bits = chunk->start_offset / static_cast<int>(PCPU_MIN_ALLOC_SIZE);
		__bitmap_set(chunk->alloc_map, 0, offset_bits);
		__set_bit(0, chunk->bound_map);
		__set_bit(static_cast<unsigned long>(offset_bits), chunk->bound_map);
		chunk->first_bit = offset_bits;
	}
	if (chunk->end_offset) {
		int offset_bits = chunk->end_offset / static_cast<int>(PCPU_MIN_ALLOC_SIZE);
		int from = (chunk->start_offset + map_size) / static_cast<int>(PCPU_MIN_ALLOC_SIZE);
		__bitmap_set(chunk->alloc_map, static_cast<unsigned>(from), offset_bits);
		__set_bit(static_cast<unsigned long>(from), chunk->bound_map);
		__set_bit(static_cast<unsigned long>(bits), chunk->bound_map);
	}
	for (int i = 0; i < nr_pages; i++)
		pcpu_block_refresh_hint(chunk, i);
	// Counted as empty only where a page lies wholly inside the region.
	chunk->nr_empty_pop_pages = 0;
	pcpu_chunk_refresh_hint(chunk);
	return chunk;
}

#define PCPU_SETUP_BUG_ON(cond)                                                                  \
	do {                                                                                     \
		if (unlikely(cond)) {                                                            \
			pr_emerg("failed to initialize, %s\n", #cond);                           \
			pr_emerg("cpu_possible_mask=%*pb\n", static_cast<int>(nr_cpu_ids), cpu_possible_mask->bits); \
			pcpu_dump_alloc_info(KERN_EMERG, ai);                                    \
			BUG();                                                                   \
		}                                                                                \
	} while (0)

int pcpu_setup_first_chunk(const pcpu_alloc_info *ai, void *base_addr)
{
	size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
	PCPU_SETUP_BUG_ON(ai->nr_groups <= 0);
	PCPU_SETUP_BUG_ON(!ai->static_size);
	PCPU_SETUP_BUG_ON(offset_in_page(__per_cpu_start));
	PCPU_SETUP_BUG_ON(!base_addr);
	PCPU_SETUP_BUG_ON(offset_in_page(base_addr));
	PCPU_SETUP_BUG_ON(ai->unit_size < size_sum);
	PCPU_SETUP_BUG_ON(offset_in_page(ai->unit_size));
	PCPU_SETUP_BUG_ON(ai->unit_size < PCPU_MIN_UNIT_SIZE);
	PCPU_SETUP_BUG_ON(ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE);
	PCPU_SETUP_BUG_ON(!IS_ALIGNED(ai->reserved_size, PCPU_MIN_ALLOC_SIZE));

	auto *group_offsets = static_cast<unsigned long *>(
		memblock_virt_alloc_try_nid(static_cast<size_t>(ai->nr_groups) * sizeof(unsigned long), PCPU_BOOT_ALIGN, 0, 0, -1));
	auto *group_sizes = static_cast<size_t *>(
		memblock_virt_alloc_try_nid(static_cast<size_t>(ai->nr_groups) * sizeof(size_t), PCPU_BOOT_ALIGN, 0, 0, -1));
	auto *unit_map = static_cast<int *>(
		memblock_virt_alloc_try_nid(nr_cpu_ids * sizeof(int), PCPU_BOOT_ALIGN, 0, 0, -1));
	auto *unit_off = static_cast<unsigned long *>(
		memblock_virt_alloc_try_nid(nr_cpu_ids * sizeof(unsigned long), PCPU_BOOT_ALIGN, 0, 0, -1));
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		unit_map[cpu] = -1; // UINT_MAX
	pcpu_low_unit_cpu = NR_CPUS;
	pcpu_high_unit_cpu = NR_CPUS;

	int unit = 0;
	for (int group = 0; group < ai->nr_groups; group++, unit += ai->groups[group - 1].nr_units) {
		const pcpu_group_info *gi = &ai->groups[group];
		group_offsets[group] = gi->base_offset;
		group_sizes[group] = static_cast<size_t>(gi->nr_units) * ai->unit_size;
		for (int i = 0; i < gi->nr_units; i++) {
			unsigned int cpu = gi->cpu_map[i];
			if (cpu == NR_CPUS)
				continue;
			PCPU_SETUP_BUG_ON(cpu >= nr_cpu_ids);
			PCPU_SETUP_BUG_ON(!cpu_possible(cpu));
			PCPU_SETUP_BUG_ON(unit_map[cpu] != -1);
			unit_map[cpu] = unit + i;
			unit_off[cpu] = gi->base_offset + static_cast<unsigned long>(i) * ai->unit_size;
			if (pcpu_low_unit_cpu == NR_CPUS || unit_off[cpu] < unit_off[pcpu_low_unit_cpu])
				pcpu_low_unit_cpu = cpu;
			if (pcpu_high_unit_cpu == NR_CPUS || unit_off[cpu] > unit_off[pcpu_high_unit_cpu])
				pcpu_high_unit_cpu = cpu;
		}
	}
	pcpu_nr_units = unit;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		PCPU_SETUP_BUG_ON(unit_map[cpu] == -1);

	pcpu_dump_alloc_info(KERN_DEBUG, ai);

	pcpu_nr_groups = ai->nr_groups;
	pcpu_group_offsets = group_offsets;
	pcpu_group_sizes = group_sizes;
	pcpu_unit_map = unit_map;
	pcpu_unit_offsets = unit_off;
	pcpu_unit_pages = static_cast<int>(ai->unit_size >> 12);
	pcpu_unit_size = pcpu_unit_pages << 12;
	pcpu_atom_size = static_cast<int>(ai->atom_size);
	pcpu_chunk_struct_size = sizeof(pcpu_chunk) + BITS_TO_LONGS(static_cast<unsigned long>(pcpu_unit_pages)) *
							       sizeof(unsigned long);
	pcpu_stats_ai = *ai;
	pcpu_stats.min_alloc_size = static_cast<size_t>(pcpu_unit_size);

	pcpu_nr_slots = max(fls(pcpu_unit_size) - 3, 1) + 2;
	pcpu_slot = static_cast<list_head *>(memblock_virt_alloc_try_nid(
		static_cast<size_t>(pcpu_nr_slots) * sizeof(list_head), PCPU_BOOT_ALIGN, 0, 0, -1));
	for (int i = 0; i < pcpu_nr_slots; i++)
		INIT_LIST_HEAD(&pcpu_slot[i]);

	size_t static_size = ALIGN_UP(ai->static_size, PCPU_MIN_ALLOC_SIZE);
	int dyn_size = static_cast<int>(ai->dyn_size - (static_size - ai->static_size));
	unsigned long tmp_addr = reinterpret_cast<unsigned long>(base_addr) + static_size;
	pcpu_reserved_chunk = nullptr;
	pcpu_chunk *chunk;
	if (ai->reserved_size) {
		// The reserved chunk is on no slot list.
		pcpu_reserved_chunk = pcpu_alloc_first_chunk(tmp_addr, static_cast<int>(ai->reserved_size));
		tmp_addr = reinterpret_cast<unsigned long>(base_addr) + static_size + ai->reserved_size;
	}
	pcpu_nr_empty_pop_pages = 0;
	chunk = pcpu_alloc_first_chunk(tmp_addr, dyn_size);
	pcpu_first_chunk = chunk;
	pcpu_nr_empty_pop_pages = pcpu_first_chunk->nr_empty_pop_pages;
	pcpu_chunk_relocate(pcpu_first_chunk, -1);
	pcpu_nr_populated += static_cast<unsigned long>(size_sum >> 12);
	pcpu_stats.nr_chunks = 1;
	pcpu_stats.nr_max_chunks = 1;
	pcpu_base_addr = base_addr;
	return 0;
}

int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
			   pcpu_fc_cpu_distance_fn_t cpu_distance_fn, pcpu_fc_alloc_fn_t alloc_fn,
			   pcpu_fc_free_fn_t free_fn)
{
	pcpu_alloc_info *ai = pcpu_build_alloc_info(reserved_size, dyn_size, atom_size, cpu_distance_fn);
	if (IS_ERR(ai))
		return static_cast<int>(PTR_ERR(ai));
	size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
	size_t areas_size = ALIGN_UP(static_cast<size_t>(ai->nr_groups) * sizeof(void *), PAGE_SIZE_PCPU);
	auto **areas = static_cast<void **>(__alloc_bootmem_nopanic(areas_size, PAGE_SIZE_PCPU, 0));
	int rc = 0;
	void *base = reinterpret_cast<void *>(~0ul);
	int highest_group = 0;
	unsigned long max_distance;
	if (!areas) {
		rc = -ENOMEM;
		goto out_free;
	}
	memset(areas, 0, areas_size);

	for (int group = 0; group < ai->nr_groups; group++) {
		pcpu_group_info *gi = &ai->groups[group];
		unsigned int cpu = NR_CPUS;
		for (int i = 0; i < gi->nr_units && cpu == NR_CPUS; i++)
			cpu = gi->cpu_map[i];
		BUG_ON(cpu == NR_CPUS);
		void *ptr = alloc_fn(cpu, static_cast<size_t>(gi->nr_units) * ai->unit_size, atom_size);
		if (!ptr) {
			rc = -ENOMEM;
			goto out_free_areas;
		}
		areas[group] = ptr;
		base = min(ptr, base);
		if (ptr > areas[highest_group])
			highest_group = group;
	}
	max_distance = static_cast<unsigned long>(static_cast<char *>(areas[highest_group]) - static_cast<char *>(base)) +
		       static_cast<unsigned long>(ai->groups[highest_group].nr_units) * ai->unit_size;
	if (max_distance > VMALLOC_WINDOW_SIZE * 3 / 4) {
		pr_warn("max_distance=0x%lx too large for vmalloc space 0x%lx\n", max_distance,
			VMALLOC_WINDOW_SIZE);
		rc = -EINVAL;
		goto out_free_areas;
	}

	for (int group = 0; group < ai->nr_groups; group++) {
		pcpu_group_info *gi = &ai->groups[group];
		char *ptr = static_cast<char *>(areas[group]);
		for (int i = 0; i < gi->nr_units; i++, ptr += ai->unit_size) {
			if (gi->cpu_map[i] == NR_CPUS) {
				free_fn(ptr, ai->unit_size);
				continue;
			}
			memcpy(ptr, __per_cpu_load, ai->static_size);
			free_fn(ptr + size_sum, ai->unit_size - size_sum);
		}
	}
	for (int group = 0; group < ai->nr_groups; group++)
		ai->groups[group].base_offset =
			static_cast<unsigned long>(static_cast<char *>(areas[group]) - static_cast<char *>(base));

	pr_info("Embedded %zu pages/cpu s%zu r%zu d%zu u%zu\n", size_sum >> 12, ai->static_size,
		ai->reserved_size, ai->dyn_size, ai->unit_size);
	rc = pcpu_setup_first_chunk(ai, base);
	goto out_free;

out_free_areas:
	for (int group = 0; group < ai->nr_groups; group++)
		if (areas[group])
			free_fn(areas[group], static_cast<size_t>(ai->groups[group].nr_units) * ai->unit_size);
out_free:
	pcpu_free_alloc_info(ai);
	if (areas)
		free_bootmem(__pa(areas), areas_size);
	return rc;
}

// Host programs have no start-up: their first chunk is a block of the
// static per-CPU section, as the handles there are section addresses.
#ifdef KORVA_HOST
static __section(PER_CPU_SECTION) __aligned(4096) char pcpu_host_area[256 * 1024];
static unsigned long host_unit_offsets[NR_CPUS];

void pcpu_reset_for_test(void)
{
	static pcpu_chunk *chunk;
	static list_head slots[32];
	constexpr int pages = sizeof(pcpu_host_area) / PAGE_SZ;
	if (!chunk) {
		size_t sz = sizeof(pcpu_chunk) + BITS_TO_LONGS(pages) * sizeof(unsigned long);
		chunk = static_cast<pcpu_chunk *>(kzalloc(sz, GFP_KERNEL));
		chunk->alloc_map = static_cast<unsigned long *>(kzalloc(pages * BLOCK / 8, GFP_KERNEL));
		chunk->bound_map = static_cast<unsigned long *>(kzalloc(pages * BLOCK / 8 + 8, GFP_KERNEL));
		chunk->md_blocks = static_cast<pcpu_block_md *>(kzalloc(pages * sizeof(pcpu_block_md), GFP_KERNEL));
	}
	memset(chunk->alloc_map, 0, pages * BLOCK / 8);
	memset(chunk->bound_map, 0, pages * BLOCK / 8 + 8);
	unsigned int cpu;
	for (cpu = 0; cpu < NR_CPUS; cpu++)
		host_unit_offsets[cpu] = __per_cpu_offset[cpu];
	pcpu_unit_offsets = host_unit_offsets;
	pcpu_unit_pages = pages;
	pcpu_unit_size = pages * PAGE_SZ + PAGE_SZ; // never entirely free
	pcpu_nr_slots = max(fls(pcpu_unit_size) - 3, 1) + 2;
	pcpu_slot = slots;
	for (int i = 0; i < pcpu_nr_slots; i++)
		INIT_LIST_HEAD(&slots[i]);
	INIT_LIST_HEAD(&chunk->list);
	chunk->base_addr = pcpu_host_area;
	chunk->nr_pages = pages;
	__bitmap_set(chunk->populated, 0, pages);
	chunk->nr_populated = pages;
	chunk->immutable = true;
	chunk->first_bit = 0;
	chunk->free_bytes = sizeof(pcpu_host_area);
	chunk->contig_bits = pages * BLOCK;
	chunk->contig_bits_start = 0;
	chunk->nr_empty_pop_pages = pages;
	pcpu_block_init(chunk);
	pcpu_base_addr = __per_cpu_start;
	pcpu_first_chunk = chunk;
	pcpu_reserved_chunk = nullptr;
	pcpu_nr_empty_pop_pages = pages;
	pcpu_warn_limit = 10;
	pcpu_chunk_relocate(chunk, -1);
}

pcpu_chunk *pcpu_create_chunk(gfp_t) { return nullptr; }
void pcpu_destroy_chunk(pcpu_chunk *) {}
int pcpu_populate_chunk(pcpu_chunk *, int, int, gfp_t) { return -ENOMEM; }
void pcpu_depopulate_chunk(pcpu_chunk *, int, int) {}
pcpu_chunk *pcpu_chunk_addr_search(void *) { return nullptr; }
void pcpu_schedule_balance_work(void) {}
#else
void pcpu_reset_for_test(void) {}
#endif
