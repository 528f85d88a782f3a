// IDR and IDA: allocation order and ranges against a bitmap model, and the
// edge cases of reserved, cyclic and converted IDs.
#include <korva/ktest.h>
#include <korva/idr.h>
#include <korva/string.h>
#include "test_prng.h"

#include "log_capture.h"

namespace {
constexpr int RANGE = 3000;
bool used[RANGE];
int vals[RANGE];

int lowest_free(int from, int to)
{
	for (int i = from; i <= to; i++)
		if (!used[i])
			return i;
	return -ENOSPC;
}

int count_cb(int id, void *p, void *data)
{
	int *n = static_cast<int *>(data);
	if (p != &vals[id])
		return -1;
	(*n)++;
	return 0;
}
} // namespace

KTEST(idr, random_against_model)
{
	idr idr;
	idr_init(&idr);
	memset(used, 0, sizeof(used));
	test_prng rng(11);
	int live = 0;
	for (int step = 0; step < 1500 * TEST_SCALE; step++) {
		if (rng.below(3)) {
			int start = rng.below(RANGE);
			int end = start + 1 + rng.below(RANGE - start);
			int want = lowest_free(start, end - 1);
			int got = idr_alloc(&idr, &vals[want < 0 ? 0 : want], start, end, GFP_KERNEL);
			KASSERT_EQ(got, want);
			if (got >= 0) {
				used[got] = true;
				live++;
			}
		} else {
			int id = rng.below(RANGE);
			void *want = used[id] ? &vals[id] : nullptr;
			KASSERT_EQ(idr_remove(&idr, id), want);
			if (used[id])
				live--;
			used[id] = false;
		}
		if (step % 64 == 0) {
			for (int id = 0; id < RANGE; id++)
				KASSERT_EQ(idr_find(&idr, id), used[id] ? static_cast<void *>(&vals[id]) : nullptr);
			int n = 0;
			KASSERT_EQ(idr_for_each(&idr, count_cb, &n), 0);
			KASSERT_EQ(n, live);
		}
	}
	int id = 0, walked = 0;
	void *p;
	idr_for_each_entry(&idr, p, id) {
		KASSERT_TRUE(used[id]);
		KASSERT_EQ(p, static_cast<void *>(&vals[id]));
		walked++;
	}
	KEXPECT_EQ(walked, live);
	idr_destroy(&idr);
	KEXPECT_TRUE(idr_is_empty(&idr));
	KEXPECT_EQ(idr_alloc(&idr, &vals[0], 0, 0, GFP_KERNEL), 0);
	idr_destroy(&idr);
}

KTEST(idr, edges)
{
	idr idr;
	idr_init(&idr);
	int a, b;
	KEXPECT_EQ(idr_alloc(&idr, &a, 0, 0, GFP_KERNEL), 0);
	KEXPECT_EQ(idr.idr_rt.rnode, static_cast<void *>(&a)); // in the root slot, no node
	KEXPECT_EQ(idr_alloc(&idr, &b, 0, 0, GFP_KERNEL), 1);
	KEXPECT_EQ(idr_alloc(&idr, &b, 0, 0, GFP_KERNEL), 2);
	idr_remove(&idr, 1);
	KEXPECT_EQ(idr_alloc(&idr, &b, 0, 0, GFP_KERNEL), 1);

	// An ID reserved with NULL: not found, not walked, not handed out,
	// but replaceable.
	KEXPECT_EQ(idr_alloc(&idr, nullptr, 5, 6, GFP_KERNEL), 5);
	KEXPECT_EQ(idr_find(&idr, 5), nullptr);
	KEXPECT_EQ(idr_alloc(&idr, &a, 5, 6, GFP_KERNEL), -ENOSPC);
	int next = 3;
	KEXPECT_EQ(idr_get_next(&idr, &next), nullptr);
	KEXPECT_EQ(next, 3);
	KEXPECT_EQ(idr_replace(&idr, &b, 5), nullptr);
	KEXPECT_EQ(idr_find(&idr, 5), static_cast<void *>(&b));
	KEXPECT_EQ(idr_replace(&idr, &b, 77), ERR_PTR(-ENOENT));
	KEXPECT_EQ(idr_replace(&idr, &b, 4), ERR_PTR(-ENOENT));

	KEXPECT_EQ(idr_alloc(&idr, &a, -1, 0, GFP_KERNEL), -EINVAL);
	KEXPECT_EQ(idr_alloc(&idr, RADIX_TREE_RETRY, 0, 0, GFP_KERNEL), -EINVAL);
	KEXPECT_EQ(idr_alloc(&idr, &a, 100, 50, GFP_KERNEL), -ENOSPC);
	idr_destroy(&idr);

	// A base above the requested range leaves no ID.
	idr_init_base(&idr, 10);
	KEXPECT_EQ(idr_alloc(&idr, &a, 0, 5, GFP_KERNEL), -ENOSPC);
	KEXPECT_EQ(idr_alloc(&idr, &a, 0, 0, GFP_KERNEL), 10);
	KEXPECT_EQ(idr_find(&idr, 10), static_cast<void *>(&a));
	KEXPECT_EQ(idr_remove(&idr, 3), nullptr);
	idr_destroy(&idr);

	// IDs are 32-bit: a wider bound does not hand out one that wraps.
	idr_init_base(&idr, 0xfffffff0u);
	u32 id = 0xffffffffu;
	KEXPECT_EQ(idr_alloc_u32(&idr, &a, &id, ~0ul, GFP_KERNEL), 0);
	KEXPECT_EQ(id, 0xffffffffu);
	KEXPECT_EQ(idr_alloc_u32(&idr, &b, &id, ~0ul, GFP_KERNEL), -ENOSPC);
	KEXPECT_EQ(id, 0xffffffffu);
	KEXPECT_EQ(idr_find(&idr, 0xffffffffu), static_cast<void *>(&a));
	idr_destroy(&idr);
}

KTEST(idr, cyclic)
{
	idr idr;
	idr_init(&idr);
	int a;
	for (int i = 1; i < 10; i++)
		KASSERT_EQ(idr_alloc(&idr, &a, i, i + 1, GFP_KERNEL), i);
	idr_remove(&idr, 5);
	idr_set_cursor(&idr, 8);
	KEXPECT_EQ(idr_alloc_cyclic(&idr, &a, 1, 10, GFP_KERNEL), 5); // wraps to start
	KEXPECT_EQ(idr_get_cursor(&idr), 6u);
	KEXPECT_EQ(idr_alloc_cyclic(&idr, &a, 1, 10, GFP_KERNEL), -ENOSPC);
	idr_remove(&idr, 2);
	idr_remove(&idr, 7);
	KEXPECT_EQ(idr_alloc_cyclic(&idr, &a, 1, 10, GFP_KERNEL), 7); // moves upward first
	idr_destroy(&idr);
}

KTEST(idr, ida_against_model)
{
	ida ida;
	ida_init(&ida);
	memset(used, 0, sizeof(used));
	test_prng rng(5);
	for (int step = 0; step < 2000 * TEST_SCALE; step++) {
		if (rng.below(3)) {
			int min = rng.below(RANGE);
			int max = min + rng.below(RANGE - min);
			int want = lowest_free(min, max);
			int got = ida_alloc_range(&ida, min, max, GFP_KERNEL);
			KASSERT_EQ(got, want);
			if (got >= 0)
				used[got] = true;
		} else {
			int id = rng.below(RANGE);
			if (used[id]) {
				ida_free(&ida, id);
				used[id] = false;
			}
		}
	}
	ida_destroy(&ida);
	KEXPECT_TRUE(ida_is_empty(&ida));
}

KTEST(idr, ida_edges)
{
	ida ida;
	ida_init(&ida);
	for (int i = 0; i < 62; i++)
		KASSERT_EQ(ida_alloc(&ida, GFP_KERNEL), i);
	KEXPECT_TRUE(radix_tree_exceptional_entry(ida.ida_rt.rnode)); // 62 IDs without a bitmap
	KEXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 62);
	KEXPECT_FALSE(radix_tree_exception(ida.ida_rt.rnode)); // converted
	KEXPECT_EQ(ida_alloc_max(&ida, 62, GFP_KERNEL), -ENOSPC);
	KEXPECT_EQ(ida_alloc_range(&ida, 0x80000000u, ~0u, GFP_KERNEL), -ENOSPC);
	KEXPECT_EQ(ida_alloc_min(&ida, 5000, GFP_KERNEL), 5000);
	static log_capture cap;
	cap.start();
	ida_free(&ida, 100); // not allocated: warns, nothing changes
	cap.stop();
	KEXPECT_TRUE(cap.has("ida_free called for id=100 which is not allocated."));
	KEXPECT_TRUE(cap.warned_in("idr.cpp"));
	KEXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 63);
	ida_destroy(&ida);
	KEXPECT_TRUE(ida_is_empty(&ida));
	KEXPECT_EQ(ida_alloc_range(&ida, 0x7fffffff, ~0u, GFP_KERNEL), 0x7fffffff);
	ida_destroy(&ida);
}
