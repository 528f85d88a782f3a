// INTERIM (docs/interim.md): virtually contiguous allocations until the
// vmalloc area exists: kmalloc memory (compound pages of at most 4 MiB above
// 8 KiB), and for larger requests a power-of-two arena in the image.
#include <korva/bug.h>
#include <korva/kernel.h>
#include <korva/slab.h>

namespace {
constexpr size_t ARENA_SIZE = 12ul << 20;
constexpr unsigned MIN_SHIFT = 12, MAX_SHIFT = 24;
constexpr size_t KMALLOC_LIMIT = 4ul << 20;

struct free_block {
	free_block *next;
};

alignas(4096) char arena[ARENA_SIZE];
size_t arena_used;
free_block *free_lists[MAX_SHIFT + 1];
size_t block_shift[ARENA_SIZE >> MIN_SHIFT];

bool in_arena(const void *p)
{
	auto c = static_cast<const char *>(p);
	return c >= arena && c < arena + ARENA_SIZE;
}

void *arena_alloc(size_t size)
{
	unsigned shift = MIN_SHIFT;
	while ((1ul << shift) < size)
		if (++shift > MAX_SHIFT)
			return nullptr;
	char *p;
	if (free_lists[shift]) {
		p = reinterpret_cast<char *>(free_lists[shift]);
		free_lists[shift] = free_lists[shift]->next;
	} else {
		size_t bytes = 1ul << shift;
		if (arena_used + bytes > ARENA_SIZE)
			return nullptr;
		p = arena + arena_used;
		arena_used += bytes;
	}
	block_shift[(p - arena) >> MIN_SHIFT] = shift;
	return p;
}

void arena_free(const void *v)
{
	auto *p = const_cast<char *>(static_cast<const char *>(v));
	unsigned shift = static_cast<unsigned>(block_shift[(p - arena) >> MIN_SHIFT]);
	BUG_ON(!shift);
	block_shift[(p - arena) >> MIN_SHIFT] = 0;
	if (p + (1ul << shift) == arena + arena_used) {
		arena_used = static_cast<size_t>(p - arena);
		return;
	}
	auto *f = reinterpret_cast<free_block *>(p);
	f->next = free_lists[shift];
	free_lists[shift] = f;
}
} // namespace

void *vmalloc(size_t size)
{
	if (size > KMALLOC_LIMIT)
		return arena_alloc(size);
	return kmalloc(size ? size : 1, GFP_KERNEL);
}

void vfree(const void *p)
{
	if (p && in_arena(p))
		arena_free(p);
	else
		kfree(p);
}
