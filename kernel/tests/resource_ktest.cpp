// Busy regions in the running kernel: a second user of a muxed region
// sleeps until the first lets go; a released node that is not slab memory
// is kept for reuse instead of being handed to kfree.
#include <korva/completion.h>
#include <korva/ioport.h>
#include <korva/kthread.h>
#include <korva/ktest.h>
#include <korva/timer.h>

namespace {
resource mux_root = {0, 0xffff, "mux root", IORES_TYPE_IO, 0, nullptr, nullptr, nullptr};

struct mux_taker {
	completion got;
	resource *res;
};
int mux_taker_fn(void *p)
{
	auto *t = static_cast<mux_taker *>(p);
	t->res = __request_region(&mux_root, 0x2e, 2, "second", IORES_MUXED);
	complete(&t->got);
	return 0;
}
} // namespace

KTEST(resource, muxed_region_waits_for_its_holder)
{
	static mux_taker t;
	init_completion(&t.got);
	t.res = nullptr;
	resource *first = __request_region(&mux_root, 0x2e, 2, "first", IORES_MUXED);
	KASSERT_TRUE(first != nullptr);
	// An ordinary request of a held region fails at once.
	KEXPECT_TRUE(__request_region(&mux_root, 0x2e, 2, "plain", 0) == nullptr);
	KASSERT_FALSE(IS_ERR(kthread_run(mux_taker_fn, &t, "ktest_mux")));
	msleep(20);
	KEXPECT_FALSE(completion_done(&t.got));
	__release_region(&mux_root, 0x2e, 2);
	KASSERT_NE(wait_for_completion_timeout(&t.got, HZ), 0ul);
	KASSERT_TRUE(t.res != nullptr);
	KEXPECT_EQ(t.res->start, 0x2eull);
	__release_region(&mux_root, 0x2e, 2);
	KEXPECT_TRUE(mux_root.child == nullptr);
}

// A busy node in static memory (as "reserve=" makes) released like any
// other busy region: it cannot go back through kfree. The next
// request gets the same node back, zeroed and filled in anew.
KTEST(resource, static_busy_node_is_recycled_not_freed)
{
	static resource root = {0, 0xffff, "static root", IORES_TYPE_IO, 0, nullptr, nullptr, nullptr};
	static resource node = {0x100, 0x10f, "reserved", IORES_TYPE_IO | IORES_BUSY, 0, nullptr, nullptr, nullptr};
	KASSERT_EQ(request_resource(&root, &node), 0);
	__release_region(&root, 0x100, 0x10);
	KEXPECT_TRUE(root.child == nullptr);

	resource *again = __request_region(&root, 0x200, 8, "again", 0);
	KASSERT_TRUE(again != nullptr);
	KEXPECT_EQ(again, &node);
	KEXPECT_EQ(again->start, 0x200ull);
	KEXPECT_EQ(again->end, 0x207ull);
	KEXPECT_TRUE(again->child == nullptr);
	KEXPECT_TRUE(again->sibling == nullptr);
	__release_region(&root, 0x200, 8);
}
