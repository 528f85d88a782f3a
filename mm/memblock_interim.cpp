// INTERIM (docs/interim.md): the least early allocator the start-up path
// needs before memblock (issue 20) exists: memory and reserved ranges in two
// small unsorted lists and a top-down search for free space. Weak, so the
// real allocator replaces every function here.
#include <korva/compiler.h>
#include <korva/kstd.h>
#include <korva/types.h>

namespace {
struct range {
	phys_addr_t base, size;
};
constexpr int MAX_RANGES = 256;
range memory[MAX_RANGES], reserved[MAX_RANGES];
int nr_memory, nr_reserved;
phys_addr_t current_limit = ~0ull;

int add_range(range *list, int &nr, phys_addr_t base, phys_addr_t size)
{
	if (!size)
		return 0;
	if (nr == MAX_RANGES)
		return -12;
	list[nr++] = {base, size};
	return 0;
}

// The lowest reserved range overlapping [base, base + size), or null.
const range *reserved_overlap(phys_addr_t base, phys_addr_t size)
{
	for (int i = 0; i < nr_reserved; i++)
		if (reserved[i].base < base + size && base < reserved[i].base + reserved[i].size)
			return &reserved[i];
	return nullptr;
}
} // namespace

__weak int memblock_add(phys_addr_t base, phys_addr_t size)
{
	return add_range(memory, nr_memory, base, size);
}

__weak int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	return add_range(reserved, nr_reserved, base, size);
}

__weak int memblock_free(phys_addr_t base, phys_addr_t size)
{
	for (int i = 0; i < nr_reserved; i++) {
		if (reserved[i].base == base && reserved[i].size == size) {
			reserved[i] = reserved[--nr_reserved];
			return 0;
		}
	}
	return -22;
}

// Callers of this least form always name their range, so the limit has
// nothing to clip.
__weak void memblock_set_current_limit(phys_addr_t limit) { current_limit = limit; }

// Highest free, aligned block of size inside [start, end); 0 when none.
__weak phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
					  phys_addr_t align)
{
	phys_addr_t best = 0;
	if (!size || !align)
		return 0;
	// Page 0 is never handed out: 0 means failure.
	start = kstd::max<phys_addr_t>(start, 4096);
	for (int i = 0; i < nr_memory; i++) {
		phys_addr_t lo = kstd::max(start, memory[i].base);
		phys_addr_t hi = kstd::min(end, memory[i].base + memory[i].size);
		while (hi > lo && hi - lo >= size) {
			phys_addr_t cand = (hi - size) & ~(align - 1);
			if (cand < lo)
				break;
			const range *r = reserved_overlap(cand, size);
			if (!r) {
				if (cand > best)
					best = cand;
				break;
			}
			hi = r->base;
		}
	}
	return best;
}

__weak phys_addr_t memblock_phys_mem_size(void)
{
	phys_addr_t total = 0;
	for (int i = 0; i < nr_memory; i++)
		total += memory[i].size;
	return total;
}
