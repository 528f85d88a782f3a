// INTERIM (docs/interim.md): a power-of-two free-list allocator over a
// static arena, standing in for the page and slab allocators until they
// exist. Single processor, interrupts off: no locking.
#include <korva/bug.h>
#include <korva/kernel.h>
#include <korva/slab.h>
#include <korva/string.h>

namespace {
constexpr size_t ARENA_SIZE = 12ul << 20;
constexpr unsigned MIN_SHIFT = 4, MAX_SHIFT = 25;
constexpr u32 MAGIC = 0x4b4f5256;

struct block_header {
	u32 magic;
	u32 shift;
	u64 size; // requested size, for ksize()
};
static_assert(sizeof(block_header) == 16);

struct free_block {
	free_block *next;
};

alignas(4096) char arena[ARENA_SIZE];
size_t arena_used;
free_block *free_lists[MAX_SHIFT + 1];
} // namespace

void *__kmalloc(size_t size, gfp_t flags)
{
	size_t need = size + sizeof(block_header);
	unsigned shift = MIN_SHIFT;
	while ((1ul << shift) < need) {
		if (++shift > MAX_SHIFT)
			return nullptr;
	}
	block_header *h;
	if (free_lists[shift]) {
		h = reinterpret_cast<block_header *>(free_lists[shift]);
		free_lists[shift] = free_lists[shift]->next;
	} else {
		size_t bytes = 1ul << shift;
		size_t start = ALIGN_UP(arena_used, kstd::min<size_t>(bytes, 4096));
		if (start + bytes > ARENA_SIZE)
			return nullptr;
		arena_used = start + bytes;
		h = reinterpret_cast<block_header *>(arena + start);
	}
	h->magic = MAGIC;
	h->shift = shift;
	h->size = size;
	void *p = h + 1;
	if (flags & __GFP_ZERO)
		memset(p, 0, size);
	return p;
}

void kfree(const void *p)
{
	if (!p || IS_ERR(p))
		return;
	auto *h = reinterpret_cast<block_header *>(const_cast<void *>(p)) - 1;
	BUG_ON(h->magic != MAGIC);
	h->magic = 0;
	// The link overlays the header: take the size class first.
	unsigned shift = h->shift;
	// The newest block goes straight back to the arena, so that large
	// buffers taken and given back in turn (the decoders') share one place
	// instead of each size class keeping its own.
	if (reinterpret_cast<char *>(h) + (1ul << shift) == arena + arena_used) {
		arena_used = reinterpret_cast<char *>(h) - arena;
		return;
	}
	auto *f = reinterpret_cast<free_block *>(h);
	f->next = free_lists[shift];
	free_lists[shift] = f;
}

size_t ksize(const void *p)
{
	auto *h = reinterpret_cast<const block_header *>(p) - 1;
	return (1ul << h->shift) - sizeof(block_header);
}

void *vmalloc(size_t size) { return __kmalloc(size, GFP_KERNEL); }
void vfree(const void *p) { kfree(p); }
