// Lock-less lists. The compare-and-exchange operations are full barriers, so
// a consumer sees everything a producer wrote before its push.
#include <korva/llist.h>

bool llist_add_batch(llist_node *new_first, llist_node *new_last, llist_head *head)
{
	llist_node *first = READ_ONCE(head->first);
	do {
		new_last->next = first;
	} while (!__atomic_compare_exchange_n(&head->first, &first, new_first, false,
					      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
	return !first;
}

llist_node *llist_del_first(llist_head *head)
{
	llist_node *entry = READ_ONCE(head->first);
	for (;;) {
		if (!entry)
			return nullptr;
		llist_node *next = READ_ONCE(entry->next);
		if (__atomic_compare_exchange_n(&head->first, &entry, next, false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST))
			return entry;
	}
}

llist_node *llist_reverse_order(llist_node *head)
{
	llist_node *new_head = nullptr;
	while (head) {
		llist_node *tmp = head;
		head = head->next;
		tmp->next = new_head;
		new_head = tmp;
	}
	return new_head;
}
