// General-purpose memory pools.
#include <korva/bitmap.h>
#include <korva/bitops.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/genalloc.h>
#include <korva/rculist.h>
#include <korva/slab.h>

namespace {

size_t chunk_size(const gen_pool_chunk *chunk) { return chunk->end_addr - chunk->start_addr + 1; }

// Sets the bits of mask_to_set in *addr unless any is already set.
int set_bits_ll(unsigned long *addr, unsigned long mask_to_set)
{
	unsigned long val = READ_ONCE(*addr);
	do {
		if (val & mask_to_set)
			return -EBUSY;
	} while (!try_cmpxchg(addr, &val, val | mask_to_set));
	return 0;
}

// Clears the bits of mask_to_clear in *addr unless any is already clear.
int clear_bits_ll(unsigned long *addr, unsigned long mask_to_clear)
{
	unsigned long val = READ_ONCE(*addr);
	do {
		if ((val & mask_to_clear) != mask_to_clear)
			return -EBUSY;
	} while (!try_cmpxchg(addr, &val, val & ~mask_to_clear));
	return 0;
}

// Sets nr bits from start word by word; returns how many of them were not
// set because a concurrent allocation got there first (0 on success).
unsigned long bitmap_set_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned long size = start + nr;
	unsigned long bits_to_set = BITS_PER_LONG - (start % BITS_PER_LONG);
	unsigned long mask_to_set = BITMAP_FIRST_WORD_MASK(start);

	while (nr >= bits_to_set) {
		if (set_bits_ll(p, mask_to_set))
			return nr;
		nr -= bits_to_set;
		bits_to_set = BITS_PER_LONG;
		mask_to_set = ~0UL;
		p++;
	}
	if (nr) {
		mask_to_set &= BITMAP_LAST_WORD_MASK(size);
		if (set_bits_ll(p, mask_to_set))
			return nr;
	}
	return 0;
}

unsigned long bitmap_clear_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned long size = start + nr;
	unsigned long bits_to_clear = BITS_PER_LONG - (start % BITS_PER_LONG);
	unsigned long mask_to_clear = BITMAP_FIRST_WORD_MASK(start);

	while (nr >= bits_to_clear) {
		if (clear_bits_ll(p, mask_to_clear))
			return nr;
		nr -= bits_to_clear;
		bits_to_clear = BITS_PER_LONG;
		mask_to_clear = ~0UL;
		p++;
	}
	if (nr) {
		mask_to_clear &= BITMAP_LAST_WORD_MASK(size);
		if (clear_bits_ll(p, mask_to_clear))
			return nr;
	}
	return 0;
}

constexpr phys_addr_t PHYS_UNKNOWN = ~static_cast<phys_addr_t>(0);

} // namespace

gen_pool *gen_pool_create(int min_alloc_order, int nid)
{
	auto *pool = static_cast<gen_pool *>(kmalloc_node(sizeof(gen_pool), GFP_KERNEL, nid));
	if (!pool)
		return nullptr;
	spin_lock_init(&pool->lock);
	INIT_LIST_HEAD(&pool->chunks);
	pool->min_alloc_order = min_alloc_order;
	pool->algo = gen_pool_first_fit;
	pool->data = nullptr;
	pool->name = nullptr;
	return pool;
}

int gen_pool_add_virt(gen_pool *pool, unsigned long virt, phys_addr_t phys, size_t size, int nid)
{
	unsigned long nbits = DIV_ROUND_UP(size, 1UL << pool->min_alloc_order);
	size_t nbytes = sizeof(gen_pool_chunk) + BITS_TO_LONGS(nbits) * sizeof(long);
	auto *chunk = static_cast<gen_pool_chunk *>(vzalloc_node(nbytes, nid));
	if (!chunk)
		return -ENOMEM;
	chunk->phys_addr = phys;
	chunk->start_addr = virt;
	chunk->end_addr = virt + size - 1;
	atomic_long_set(&chunk->avail, static_cast<long>(size));

	spin_guard guard(&pool->lock);
	list_add_rcu(&chunk->next_chunk, &pool->chunks);
	return 0;
}

phys_addr_t gen_pool_virt_to_phys(gen_pool *pool, unsigned long addr)
{
	gen_pool_chunk *chunk;
	phys_addr_t paddr = PHYS_UNKNOWN;
	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, &gen_pool_chunk::next_chunk) {
		if (addr >= chunk->start_addr && addr <= chunk->end_addr) {
			// A chunk added without a physical address has none to offset.
			if (chunk->phys_addr != PHYS_UNKNOWN)
				paddr = chunk->phys_addr + (addr - chunk->start_addr);
			break;
		}
	}
	rcu_read_unlock();
	return paddr;
}

void gen_pool_destroy(gen_pool *pool)
{
	list_head *pos, *n;
	int order = pool->min_alloc_order;
	list_for_each_safe(pos, n, &pool->chunks) {
		gen_pool_chunk *chunk = list_entry(pos, gen_pool_chunk, next_chunk);
		list_del(&chunk->next_chunk);
		unsigned long end_bit = chunk_size(chunk) >> order;
		BUG_ON(find_next_bit(chunk->bits, end_bit, 0) < end_bit);
		vfree(chunk);
	}
	kfree_const(pool->name);
	kfree(pool);
}

unsigned long gen_pool_alloc(gen_pool *pool, size_t size)
{
	return gen_pool_alloc_algo(pool, size, pool->algo, pool->data);
}

unsigned long gen_pool_alloc_algo(gen_pool *pool, size_t size, genpool_algo_t algo, void *data)
{
	int order = pool->min_alloc_order;
	unsigned long addr = 0;
	if (size == 0)
		return 0;
	unsigned long nbits = DIV_ROUND_UP(size, 1UL << order);

	gen_pool_chunk *chunk;
	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, &gen_pool_chunk::next_chunk) {
		if (size > static_cast<size_t>(atomic_long_read(&chunk->avail)))
			continue;
		unsigned long start_bit;
		unsigned long end_bit = chunk_size(chunk) >> order;
		for (;;) {
			start_bit = algo(chunk->bits, end_bit, 0, nbits, data, pool, chunk->start_addr);
			if (start_bit >= end_bit)
				break;
			unsigned long remain = bitmap_set_ll(chunk->bits, start_bit, nbits);
			if (!remain)
				break;
			// Lost a race: undo the part this attempt had set and search
			// again.
			BUG_ON(bitmap_clear_ll(chunk->bits, start_bit, nbits - remain));
		}
		if (start_bit >= end_bit)
			continue;
		addr = chunk->start_addr + (start_bit << order);
		atomic_long_sub(static_cast<long>(nbits << order), &chunk->avail);
		break;
	}
	rcu_read_unlock();
	return addr;
}

void *gen_pool_dma_alloc(gen_pool *pool, size_t size, dma_addr_t *dma)
{
	if (!pool)
		return nullptr;
	unsigned long vaddr = gen_pool_alloc(pool, size);
	if (!vaddr)
		return nullptr;
	if (dma)
		*dma = gen_pool_virt_to_phys(pool, vaddr);
	return reinterpret_cast<void *>(vaddr);
}

void gen_pool_free(gen_pool *pool, unsigned long addr, size_t size)
{
	int order = pool->min_alloc_order;
	unsigned long nbits = DIV_ROUND_UP(size, 1UL << order);
	gen_pool_chunk *chunk;

	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, &gen_pool_chunk::next_chunk) {
		if (addr >= chunk->start_addr && addr <= chunk->end_addr) {
			BUG_ON(size > chunk->end_addr - addr + 1);
			unsigned long start_bit = (addr - chunk->start_addr) >> order;
			BUG_ON(bitmap_clear_ll(chunk->bits, start_bit, nbits));
			atomic_long_add(static_cast<long>(nbits << order), &chunk->avail);
			rcu_read_unlock();
			return;
		}
	}
	rcu_read_unlock();
	BUG();
}

void gen_pool_for_each_chunk(gen_pool *pool,
			     void (*func)(gen_pool *pool, gen_pool_chunk *chunk, void *data),
			     void *data)
{
	gen_pool_chunk *chunk;
	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, &gen_pool_chunk::next_chunk)
		func(pool, chunk, data);
	rcu_read_unlock();
}

bool addr_in_gen_pool(gen_pool *pool, unsigned long start, size_t size)
{
	unsigned long end = start + size - 1;
	bool found = false;
	if (size && end < start)
		return false; // the range wraps around the address space
	gen_pool_chunk *chunk;
	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, &gen_pool_chunk::next_chunk) {
		if (start >= chunk->start_addr && start <= chunk->end_addr) {
			if (end <= chunk->end_addr) {
				found = true;
				break;
			}
		}
	}
	rcu_read_unlock();
	return found;
}

size_t gen_pool_avail(gen_pool *pool)
{
	size_t avail = 0;
	gen_pool_chunk *chunk;
	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, &gen_pool_chunk::next_chunk)
		avail += atomic_long_read(&chunk->avail);
	rcu_read_unlock();
	return avail;
}

size_t gen_pool_size(gen_pool *pool)
{
	size_t size = 0;
	gen_pool_chunk *chunk;
	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, &gen_pool_chunk::next_chunk)
		size += chunk_size(chunk);
	rcu_read_unlock();
	return size;
}

void gen_pool_set_algo(gen_pool *pool, genpool_algo_t algo, void *data)
{
	rcu_read_lock();
	pool->algo = algo ? algo : gen_pool_first_fit;
	pool->data = data;
	rcu_read_unlock();
}

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start,
				 unsigned int nr, void *data, gen_pool *pool,
				 unsigned long start_addr)
{
	return bitmap_find_next_zero_area(map, size, start, nr, 0);
}

unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size,
				       unsigned long start, unsigned int nr, void *data,
				       gen_pool *pool, unsigned long start_addr)
{
	auto *alignment = static_cast<genpool_data_align *>(data);
	int order = pool->min_alloc_order;
	unsigned long align = static_cast<unsigned long>(alignment->align);
	unsigned long align_mask = DIV_ROUND_UP(align, 1UL << order) - 1;
	unsigned long align_off = (start_addr & (align - 1)) >> order;
	return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, align_off);
}

unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size,
					     unsigned long start, unsigned int nr, void *data,
					     gen_pool *pool, unsigned long start_addr)
{
	unsigned long align_mask = roundup_pow_of_two(nr) - 1;
	return bitmap_find_next_zero_area(map, size, start, nr, align_mask);
}

unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start,
				unsigned int nr, void *data, gen_pool *pool,
				unsigned long start_addr)
{
	unsigned long start_bit = size;
	unsigned long len = size + 1;
	unsigned long index = bitmap_find_next_zero_area(map, size, start, nr, 0);

	while (index < size) {
		unsigned long next_bit = find_next_bit(map, size, index + nr);
		if (next_bit - index < len) {
			len = next_bit - index;
			start_bit = index;
			if (len == nr)
				return start_bit;
		}
		index = bitmap_find_next_zero_area(map, size, next_bit + 1, nr, 0);
	}
	return start_bit;
}

unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start,
				   unsigned int nr, void *data, gen_pool *pool,
				   unsigned long start_addr)
{
	auto *fixed = static_cast<genpool_data_fixed *>(data);
	int order = pool->min_alloc_order;
	unsigned long offset_bit = fixed->offset >> order;
	if (WARN_ON(fixed->offset & ((1UL << order) - 1)))
		return size;
	unsigned long start_bit = bitmap_find_next_zero_area(map, size, start + offset_bit, nr, 0);
	if (start_bit != offset_bit)
		start_bit = size;
	return start_bit;
}
