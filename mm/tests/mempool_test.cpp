// Memory pools: the reserve takes over when the allocator fails, a caller
// that may not sleep gets NULL once it is empty, and frees refill it before
// anything goes back to the allocator.
#include <korva/ktest.h>
#include <korva/mempool.h>

namespace {
struct fake_allocator {
	bool failing;
	int live;
	int freed;
	char store[16][32];
	bool used[16];
};
fake_allocator fa;

void *fake_alloc(gfp_t, void *)
{
	if (fa.failing)
		return nullptr;
	for (int i = 0; i < 16; i++)
		if (!fa.used[i]) {
			fa.used[i] = true;
			fa.live++;
			return fa.store[i];
		}
	return nullptr;
}

void fake_free(void *e, void *)
{
	int i = static_cast<int>((static_cast<char(*)[32]>(e) - fa.store));
	fa.used[i] = false;
	fa.live--;
	fa.freed++;
}
} // namespace

KTEST(mempool, reserve_covers_failures_and_refills_first)
{
	fa = {};
	mempool_t *pool = mempool_create(3, fake_alloc, fake_free, nullptr);
	KASSERT_TRUE(pool != nullptr);
	KEXPECT_EQ(pool->curr_nr, 3);
	fa.failing = true;
	void *e[3];
	for (auto &x : e)
		x = mempool_alloc(pool, GFP_ATOMIC);
	KEXPECT_TRUE(e[0] && e[1] && e[2]);
	KEXPECT_EQ(pool->curr_nr, 0);
	// Empty reserve, no sleeping allowed: NULL at once.
	KEXPECT_TRUE(mempool_alloc(pool, GFP_ATOMIC) == nullptr);
	// A free refills the reserve before the allocator sees anything.
	mempool_free(e[0], pool);
	KEXPECT_EQ(pool->curr_nr, 1);
	KEXPECT_EQ(fa.freed, 0);
	void *again = mempool_alloc(pool, GFP_KERNEL);
	KEXPECT_TRUE(again == e[0]);
	mempool_free(again, pool);
	mempool_free(e[1], pool);
	mempool_free(e[2], pool);
	fa.failing = false;
	void *extra = mempool_alloc(pool, GFP_KERNEL);
	KASSERT_TRUE(extra != nullptr);
	mempool_free(extra, pool); // the reserve is full: back to the allocator
	KEXPECT_EQ(fa.freed, 1);
	KEXPECT_EQ(mempool_resize(pool, 1), 0);
	KEXPECT_EQ(pool->curr_nr, 1);
	KEXPECT_EQ(mempool_resize(pool, 4), 0);
	KEXPECT_EQ(pool->curr_nr, 4);
	mempool_destroy(pool);
	KEXPECT_EQ(fa.live, 0);
	mempool_destroy(nullptr);
}

// Growing asks the allocator for the new elements; when it fails the pool
// keeps the larger size with a partly filled reserve, and still says 0.
KTEST(mempool, grow_succeeds_when_the_refill_fails)
{
	fa = {};
	mempool_t *pool = mempool_create(2, fake_alloc, fake_free, nullptr);
	KASSERT_TRUE(pool != nullptr);
	fa.failing = true;
	KEXPECT_EQ(mempool_resize(pool, 5), 0);
	KEXPECT_EQ(pool->min_nr, 5);
	KEXPECT_EQ(pool->curr_nr, 2);
	// Frees now fill the larger reserve before the allocator sees them.
	fa.failing = false;
	void *e = mempool_alloc(pool, GFP_KERNEL);
	KASSERT_TRUE(e != nullptr);
	mempool_free(e, pool);
	KEXPECT_EQ(pool->curr_nr, 3);
	KEXPECT_EQ(fa.freed, 0);
	mempool_destroy(pool);
	KEXPECT_EQ(fa.live, 0);
}
