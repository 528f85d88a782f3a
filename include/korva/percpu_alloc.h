#pragma once
// Dynamic per-CPU areas: one copy per possible CPU, reached through the
// handle with per_cpu_ptr() and this_cpu_ptr(). Memory lives in chunks:
// the first chunk holds the static per-CPU data, a reserved and a first
// dynamic region; later chunks are kernel virtual areas backed by pages
// where allocations need them.
#include <korva/gfp.h>
#include <korva/list.h>
#include <korva/percpu.h>
#include <korva/types.h>

constexpr size_t PCPU_MIN_ALLOC_SIZE = 4;
constexpr size_t PCPU_MIN_UNIT_SIZE = 32768;
constexpr size_t PAGE_SIZE_PCPU = 4096;
constexpr int PCPU_BITMAP_BLOCK_BITS = 1024; // one page of granules
constexpr size_t PERCPU_DYNAMIC_EARLY_SIZE = 12 << 10;
constexpr size_t PERCPU_MODULE_RESERVE = 8 << 10;
constexpr size_t PERCPU_DYNAMIC_RESERVE = 28 << 10;
constexpr int PCPU_EMPTY_POP_PAGES_LOW = 2;
constexpr int PCPU_EMPTY_POP_PAGES_HIGH = 4;

struct work_struct;

struct pcpu_block_md {
	int contig_hint;
	int contig_hint_start;
	int left_free;
	int right_free;
	int first_free;
};

struct pcpu_chunk {
	int nr_alloc;
	size_t max_alloc_size;
	list_head list;
	int free_bytes;
	int contig_bits;
	int contig_bits_start;
	void *base_addr;
	unsigned long *alloc_map;
	unsigned long *bound_map;
	pcpu_block_md *md_blocks;
	void *data;
	int first_bit;
	bool immutable;
	int start_offset;
	int end_offset;
	int nr_pages;
	int nr_populated;
	int nr_empty_pop_pages;
	unsigned long populated[];
};

struct pcpu_group_info {
	int nr_units;
	unsigned long base_offset;
	unsigned int *cpu_map;
};

struct pcpu_alloc_info {
	size_t static_size;
	size_t reserved_size;
	size_t dyn_size;
	size_t unit_size;
	size_t atom_size;
	size_t alloc_size;
	size_t __ai_size;
	int nr_groups;
	pcpu_group_info groups[];
};

enum pcpu_fc { PCPU_FC_AUTO, PCPU_FC_EMBED, PCPU_FC_PAGE, PCPU_FC_NR };
extern pcpu_fc pcpu_chosen_fc;
extern const char *const pcpu_fc_names[PCPU_FC_NR];

using pcpu_fc_alloc_fn_t = void *(*)(unsigned int cpu, size_t size, size_t align);
using pcpu_fc_free_fn_t = void (*)(void *ptr, size_t size);
using pcpu_fc_populate_pte_fn_t = void (*)(unsigned long addr);
using pcpu_fc_cpu_distance_fn_t = int (*)(unsigned int from, unsigned int to);

struct percpu_stats {
	u64 nr_alloc;
	u64 nr_dealloc;
	u64 nr_cur_alloc;
	u64 nr_max_alloc;
	u32 nr_chunks;
	u32 nr_max_chunks;
	size_t min_alloc_size;
	size_t max_alloc_size;
};
extern percpu_stats pcpu_stats;
struct pcpu_alloc_info;
extern pcpu_alloc_info pcpu_stats_ai;
// The body of "percpu_stats": the boot geometry, the totals above and every
// chunk's allocations and fragments.
struct seq_buf;
int percpu_stats_show(seq_buf *m);

// Geometry, set once by the first-chunk set-up.
extern int pcpu_unit_pages, pcpu_unit_size, pcpu_nr_units, pcpu_nr_slots;
extern void *pcpu_base_addr;
extern const unsigned long *pcpu_unit_offsets;
extern pcpu_chunk *pcpu_first_chunk, *pcpu_reserved_chunk;
extern int pcpu_nr_empty_pop_pages;
// Chunks by free space, pcpu_nr_slots lists (the reserved chunk on none).
extern list_head *pcpu_slot;

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void *__alloc_percpu(size_t size, size_t align);
void *__alloc_reserved_percpu(size_t size, size_t align);
void free_percpu(void *ptr);
bool is_dynamic_percpu_handle(const void *ptr);
bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr);
bool is_kernel_percpu_address(unsigned long addr);
phys_addr_t per_cpu_ptr_to_phys(void *addr);
unsigned long pcpu_nr_pages(void);
void pcpu_reset_for_test(void);

// First chunk set-up.
int percpu_alloc_setup(char *str);
pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units);
void pcpu_free_alloc_info(pcpu_alloc_info *ai);
pcpu_alloc_info *pcpu_build_alloc_info(size_t reserved_size, size_t dyn_size, size_t atom_size,
				       pcpu_fc_cpu_distance_fn_t cpu_distance_fn);
int pcpu_setup_first_chunk(const pcpu_alloc_info *ai, void *base_addr);
int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
			   pcpu_fc_cpu_distance_fn_t cpu_distance_fn, pcpu_fc_alloc_fn_t alloc_fn,
			   pcpu_fc_free_fn_t free_fn);
int pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_alloc_fn_t alloc_fn, pcpu_fc_free_fn_t free_fn,
			  pcpu_fc_populate_pte_fn_t populate_pte_fn);
void pcpu_dump_alloc_info(const char *lvl, const pcpu_alloc_info *ai);

// The chunk maps (also for tests that build chunks of their own).
pcpu_chunk *pcpu_alloc_first_chunk(unsigned long tmp_addr, int map_size);
int pcpu_find_block_fit(pcpu_chunk *chunk, int alloc_bits, size_t align, bool pop_only);
int pcpu_alloc_area(pcpu_chunk *chunk, int alloc_bits, size_t align, int start);
void pcpu_free_area(pcpu_chunk *chunk, int off);
int pcpu_chunk_slot(const pcpu_chunk *chunk);
void pcpu_chunk_populated(pcpu_chunk *chunk, int page_start, int page_end, bool for_alloc);

// Chunks made from kernel virtual areas (the vmalloc side).
pcpu_chunk *pcpu_create_chunk(gfp_t gfp);
void pcpu_destroy_chunk(pcpu_chunk *chunk);
int pcpu_populate_chunk(pcpu_chunk *chunk, int page_start, int page_end, gfp_t gfp);
void pcpu_depopulate_chunk(pcpu_chunk *chunk, int page_start, int page_end);
pcpu_chunk *pcpu_chunk_addr_search(void *addr);
pcpu_chunk *pcpu_alloc_chunk_record(gfp_t gfp);
void pcpu_free_chunk_record(pcpu_chunk *chunk);
void pcpu_schedule_balance_work(void);
void pcpu_balance_workfn(work_struct *work);

template <typename T> inline T *alloc_percpu() { return static_cast<T *>(__alloc_percpu(sizeof(T), alignof(T))); }
template <typename T> inline T *alloc_percpu_gfp(gfp_t gfp)
{
	return static_cast<T *>(__alloc_percpu_gfp(sizeof(T), alignof(T), gfp));
}
