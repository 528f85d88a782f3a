// The per-CPU allocator's statistics report: the boot geometry, the totals
// kept by every allocation and free, and each chunk's live areas and free
// fragments measured from its bitmaps.
#include <korva/bitmap.h>
#include <korva/bitops.h>
#include <korva/errno.h>
#include <korva/kstd.h>
#include <korva/percpu_alloc.h>
#include <korva/seq_buf.h>
#include <korva/sort.h>
#include <korva/spinlock.h>
#include <korva/vmalloc.h>

extern raw_spinlock_t pcpu_lock;

namespace {
constexpr int GRANULE = static_cast<int>(PCPU_MIN_ALLOC_SIZE);

int cmpint(const void *a, const void *b)
{
	return *static_cast<const int *>(a) - *static_cast<const int *>(b);
}

void stat_line(seq_buf *m, const char *name, long long v) { seq_buf_printf(m, "  %-20s: %12lld\n", name, v); }
void stat_line_u(seq_buf *m, const char *name, unsigned long long v)
{
	seq_buf_printf(m, "  %-20s: %12llu\n", name, v);
}

int find_max_nr_alloc(void)
{
	int max_nr_alloc = 0;
	for (int slot = 0; slot < pcpu_nr_slots; slot++) {
		pcpu_chunk *chunk;
		list_for_each_entry(chunk, &pcpu_slot[slot], &pcpu_chunk::list)
			max_nr_alloc = kstd::max(max_nr_alloc, chunk->nr_alloc);
	}
	if (pcpu_reserved_chunk)
		max_nr_alloc = kstd::max(max_nr_alloc, pcpu_reserved_chunk->nr_alloc);
	return max_nr_alloc;
}

// Positive entries are allocations, negative ones free fragments, both in
// bytes, up to the last allocation of the chunk.
void chunk_map_stats(seq_buf *m, pcpu_chunk *chunk, int *buffer)
{
	unsigned long map_bits = static_cast<unsigned long>(chunk->nr_pages) * PCPU_BITMAP_BLOCK_BITS;
	unsigned long limit = map_bits - static_cast<unsigned long>(chunk->end_offset / GRANULE) - 1;
	unsigned long last_alloc = find_last_bit(chunk->alloc_map, limit);
	last_alloc = test_bit(last_alloc, chunk->alloc_map) ? last_alloc + 1 : 0;

	int n = 0;
	unsigned long start = static_cast<unsigned long>(chunk->start_offset / GRANULE);
	while (start < last_alloc) {
		unsigned long end;
		int sign;
		if (test_bit(start, chunk->alloc_map)) {
			end = find_next_bit(chunk->bound_map, last_alloc, start + 1);
			sign = 1;
		} else {
			end = find_next_bit(chunk->alloc_map, last_alloc, start + 1);
			sign = -1;
		}
		buffer[n++] = sign * static_cast<int>((end - start) * PCPU_MIN_ALLOC_SIZE);
		start = end;
	}

	long long sum_frag = 0, max_frag = 0, cur_min = 0, cur_med = 0, cur_max = 0;
	if (n > 0) {
		sort(buffer, static_cast<size_t>(n), sizeof(int), cmpint, nullptr);
		int i = 0;
		for (; i < n && buffer[i] < 0; i++) {
			sum_frag -= buffer[i];
			max_frag = kstd::max(max_frag, static_cast<long long>(-buffer[i]));
		}
		// The walk ends on an allocation, so at least one entry is
		// positive; an all-free map still reads no entry past the end.
		if (i < n) {
			cur_min = buffer[i];
			cur_med = buffer[(i + n - 1) / 2];
			cur_max = buffer[n - 1];
		}
	}
	stat_line(m, "nr_alloc", chunk->nr_alloc);
	stat_line(m, "max_alloc_size", static_cast<long long>(chunk->max_alloc_size));
	stat_line(m, "empty_pop_pages", chunk->nr_empty_pop_pages);
	stat_line(m, "first_bit", chunk->first_bit);
	stat_line(m, "free_bytes", chunk->free_bytes);
	stat_line(m, "contig_bytes", static_cast<long long>(chunk->contig_bits) * GRANULE);
	stat_line(m, "sum_frag", sum_frag);
	stat_line(m, "max_frag", max_frag);
	stat_line(m, "cur_min_alloc", cur_min);
	stat_line(m, "cur_med_alloc", cur_med);
	stat_line(m, "cur_max_alloc", cur_max);
	seq_buf_putc(m, '\n');
}
} // namespace

// INTERIM (docs/interim.md): the body of debugfs "percpu_stats" into a
// buffer until debugfs exists.
int percpu_stats_show(seq_buf *m)
{
	int *buffer;
	int max_nr_alloc;
	unsigned long flags;
alloc_buffer:
	raw_spin_lock_irqsave(&pcpu_lock, flags);
	max_nr_alloc = find_max_nr_alloc();
	raw_spin_unlock_irqrestore(&pcpu_lock, flags);
	buffer = static_cast<int *>(vmalloc((2 * static_cast<unsigned long>(max_nr_alloc) + 1) * sizeof(int)));
	if (!buffer)
		return -ENOMEM;
	raw_spin_lock_irqsave(&pcpu_lock, flags);
	if (max_nr_alloc < find_max_nr_alloc()) {
		raw_spin_unlock_irqrestore(&pcpu_lock, flags);
		vfree(buffer);
		goto alloc_buffer;
	}

	seq_buf_puts(m, "Percpu Memory Statistics\nAllocation Info:\n----------------------------------------\n");
	stat_line(m, "unit_size", static_cast<long long>(pcpu_stats_ai.unit_size));
	stat_line(m, "static_size", static_cast<long long>(pcpu_stats_ai.static_size));
	stat_line(m, "reserved_size", static_cast<long long>(pcpu_stats_ai.reserved_size));
	stat_line(m, "dyn_size", static_cast<long long>(pcpu_stats_ai.dyn_size));
	stat_line(m, "atom_size", static_cast<long long>(pcpu_stats_ai.atom_size));
	stat_line(m, "alloc_size", static_cast<long long>(pcpu_stats_ai.alloc_size));
	seq_buf_putc(m, '\n');

	seq_buf_puts(m, "Global Stats:\n----------------------------------------\n");
	stat_line_u(m, "nr_alloc", pcpu_stats.nr_alloc);
	stat_line_u(m, "nr_dealloc", pcpu_stats.nr_dealloc);
	stat_line_u(m, "nr_cur_alloc", pcpu_stats.nr_cur_alloc);
	stat_line_u(m, "nr_max_alloc", pcpu_stats.nr_max_alloc);
	stat_line_u(m, "nr_chunks", pcpu_stats.nr_chunks);
	stat_line_u(m, "nr_max_chunks", pcpu_stats.nr_max_chunks);
	stat_line_u(m, "min_alloc_size", pcpu_stats.min_alloc_size);
	stat_line_u(m, "max_alloc_size", pcpu_stats.max_alloc_size);
	stat_line(m, "empty_pop_pages", pcpu_nr_empty_pop_pages);
	seq_buf_putc(m, '\n');

	seq_buf_puts(m, "Per Chunk Stats:\n----------------------------------------\n");
	if (pcpu_reserved_chunk) {
		seq_buf_puts(m, "Chunk: <- Reserved Chunk\n");
		chunk_map_stats(m, pcpu_reserved_chunk, buffer);
	}
	for (int slot = 0; slot < pcpu_nr_slots; slot++) {
		pcpu_chunk *chunk;
		list_for_each_entry(chunk, &pcpu_slot[slot], &pcpu_chunk::list) {
			seq_buf_puts(m, chunk == pcpu_first_chunk ? "Chunk: <- First Chunk\n" : "Chunk:\n");
			chunk_map_stats(m, chunk, buffer);
		}
	}
	raw_spin_unlock_irqrestore(&pcpu_lock, flags);
	vfree(buffer);
	return 0;
}
