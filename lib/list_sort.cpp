// Stable bottom-up merge sort of a list: slot k of a fixed table holds a
// sorted run of 2^k nodes, like the digits of a binary counter, so merges
// stay balanced without recursion or allocation.
#include <korva/list.h>
#include <korva/printk.h>
#include <korva/sort.h>

namespace {
constexpr int MAX_LIST_LENGTH_BITS = 20;

// Merges two NULL-terminated lists; on equal keys a comes first.
list_head *merge(void *priv, list_cmp_func_t cmp, list_head *a, list_head *b)
{
	list_head head, *tail = &head;
	while (a && b) {
		if (cmp(priv, a, b) <= 0) {
			tail->next = a;
			a = a->next;
		} else {
			tail->next = b;
			b = b->next;
		}
		tail = tail->next;
	}
	tail->next = a ? a : b;
	return head.next;
}

// The final merge also rebuilds the prev links and closes the circle.
void merge_and_restore_back_links(void *priv, list_cmp_func_t cmp, list_head *head,
				  list_head *a, list_head *b)
{
	list_head *tail = head;
	u8 count = 0;
	while (a && b) {
		if (cmp(priv, a, b) <= 0) {
			tail->next = a;
			a->prev = tail;
			a = a->next;
		} else {
			tail->next = b;
			b->prev = tail;
			b = b->next;
		}
		tail = tail->next;
	}
	tail->next = a ? a : b;
	do {
		// A long tail needs no comparisons, but calling cmp now and then
		// lets a comparison function that yields keep doing so.
		if (unlikely(!++count))
			cmp(priv, tail->next, tail->next);
		tail->next->prev = tail;
		tail = tail->next;
	} while (tail->next);
	tail->next = head;
	head->prev = tail;
}
} // namespace

void list_sort(void *priv, list_head *head, list_cmp_func_t cmp)
{
	list_head *part[MAX_LIST_LENGTH_BITS + 1] = {};
	int max_lev = 0;
	static bool warned;

	if (list_empty(head))
		return;
	head->prev->next = nullptr;
	list_head *list = head->next;

	while (list) {
		list_head *cur = list;
		list = list->next;
		cur->next = nullptr;

		int lev;
		for (lev = 0; part[lev]; lev++) {
			cur = merge(priv, cmp, part[lev], cur);
			part[lev] = nullptr;
		}
		if (lev > max_lev) {
			if (unlikely(lev >= MAX_LIST_LENGTH_BITS)) {
				if (!warned) {
					warned = true;
					printk(KERN_DEBUG "list too long for efficiency\n");
				}
				lev--;
			}
			max_lev = lev;
		}
		part[lev] = cur;
	}

	for (int lev = 0; lev < max_lev; lev++)
		if (part[lev])
			list = merge(priv, cmp, part[lev], list);
	merge_and_restore_back_links(priv, cmp, head, part[max_lev], list);
}
