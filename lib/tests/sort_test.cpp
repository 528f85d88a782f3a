// Heap sort, binary search and the stable list merge sort.
#include <korva/kernel.h>
#include <korva/ktest.h>
#include <korva/list.h>
#include <korva/prandom.h>
#include <korva/slab.h>
#include <korva/sort.h>
#include <korva/string.h>

namespace {
rnd_state rng = {12345, 67890, 13579, 24680};

template <typename T> int cmp_val(const void *a, const void *b)
{
	T x = *static_cast<const T *>(a), y = *static_cast<const T *>(b);
	return x < y ? -1 : x > y;
}

struct rec12 {
	u32 key, pad[2];
};
int cmp_rec12(const void *a, const void *b)
{
	return cmp_val<u32>(&static_cast<const rec12 *>(a)->key, &static_cast<const rec12 *>(b)->key);
}

} // namespace

KTEST(sort, heap_sort_element_sizes)
{
	static u32 a4[1000];
	static u64 a8[1000];
	static rec12 a12[1000];
	const size_t sizes[] = {0, 1, 2, 3, 7, 64, 999, 1000};
	for (size_t n : sizes) {
		KTEST_INFO("n=%zu\n", n);
		u64 sum4 = 0, sum8 = 0, sum12 = 0, after4 = 0, after8 = 0, after12 = 0;
		for (size_t i = 0; i < n; i++) {
			// Few distinct values so that equal keys are exercised.
			a4[i] = prandom_u32_state(&rng) % (n / 2 + 1);
			a8[i] = (static_cast<u64>(prandom_u32_state(&rng)) << 32) | prandom_u32_state(&rng);
			a12[i] = {prandom_u32_state(&rng), {0, 0}};
			sum4 += a4[i];
			sum8 += a8[i];
			sum12 += a12[i].key;
		}
		sort(a4, n, sizeof(a4[0]), cmp_val<u32>, nullptr);
		sort(a8, n, sizeof(a8[0]), cmp_val<u64>, nullptr);
		sort(a12, n, sizeof(a12[0]), cmp_rec12, nullptr);
		for (size_t i = 0; i < n; i++) {
			after4 += a4[i];
			after8 += a8[i];
			after12 += a12[i].key;
			if (i) {
				KEXPECT_LE(a4[i - 1], a4[i]);
				KEXPECT_LE(a8[i - 1], a8[i]);
				KEXPECT_LE(a12[i - 1].key, a12[i].key);
			}
		}
		KEXPECT_EQ(sum4, after4);
		KEXPECT_EQ(sum8, after8);
		KEXPECT_EQ(sum12, after12);
	}
}

KTEST(sort, bsearch_hits_and_misses)
{
	static const int v[] = {1, 3, 5, 7, 9, 11, 13};
	for (size_t n = 0; n <= ARRAY_SIZE(v); n++) {
		for (int key = 0; key <= 14; key++) {
			const int *p = static_cast<const int *>(bsearch(&key, v, n, sizeof(int), cmp_val<int>));
			bool present = (key & 1) && key <= static_cast<int>(2 * n - 1) && n;
			if (present) {
				KASSERT_TRUE(p != nullptr);
				KEXPECT_EQ(*p, key);
			} else {
				KEXPECT_EQ(p, nullptr);
			}
		}
	}
}

namespace {
struct item {
	list_head node;
	u32 key;
	u32 seq;
};

int cmp_item(void *priv, list_head *a, list_head *b)
{
	if (priv)
		++*static_cast<unsigned long *>(priv);
	return static_cast<int>(list_entry(a, item, node)->key) -
	       static_cast<int>(list_entry(b, item, node)->key);
}

// Walks both directions: order (stable by seq), back links and length.
bool check_list(list_head *head, size_t n)
{
	size_t count = 0;
	list_head *prev = head;
	for (list_head *p = head->next; p != head; prev = p, p = p->next, count++) {
		if (p->prev != prev)
			return false;
		if (prev != head) {
			item *a = list_entry(prev, item, node), *b = list_entry(p, item, node);
			if (a->key > b->key || (a->key == b->key && a->seq > b->seq))
				return false;
		}
	}
	return head->prev == prev && count == n;
}

bool sort_items(item *items, size_t n, u32 key_range)
{
	LIST_HEAD(head);
	for (size_t i = 0; i < n; i++) {
		items[i].key = prandom_u32_state(&rng) % key_range;
		items[i].seq = i;
		list_add_tail(&items[i].node, &head);
	}
	list_sort(nullptr, &head, cmp_item);
	return check_list(&head, n);
}
} // namespace

KTEST(sort, list_sort_stable_with_back_links)
{
	static item items[3000];
	const size_t sizes[] = {0, 1, 2, 3, 255, 256, 257, 1000, 3000};
	for (size_t n : sizes) {
		KTEST_INFO("n=%zu\n", n);
		KEXPECT_TRUE(sort_items(items, n, 10));
		KEXPECT_TRUE(sort_items(items, n, 1u << 30));
	}
}

KTEST(sort, list_sort_empty_and_single)
{
	LIST_HEAD(head);
	unsigned long calls = 0;
	list_sort(&calls, &head, cmp_item);
	KEXPECT_TRUE(list_empty(&head));
	KEXPECT_EQ(calls, 0ul);

	item one = {{}, 5, 0};
	list_add_tail(&one.node, &head);
	list_sort(&calls, &head, cmp_item);
	KEXPECT_TRUE(head.next == &one.node && head.prev == &one.node);
	KEXPECT_TRUE(one.node.next == &head && one.node.prev == &head);
}

#ifdef KORVA_HOST
// More nodes than the run table has levels for: merges get uneven but the
// result must still be right.
KTEST(sort, list_sort_beyond_table)
{
	const size_t n = (1u << 20) + 12345;
	item *items = static_cast<item *>(vmalloc(n * sizeof(item)));
	KASSERT_TRUE(items != nullptr);
	KEXPECT_TRUE(sort_items(items, n, 1000));
	vfree(items);
}
#endif
