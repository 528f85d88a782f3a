#pragma once
// Lock-less lists: a singly linked stack that any number of producers push to
// with compare-and-exchange; a consumer drains it whole (llist_del_all) or,
// one consumer at a time, pops the newest node (llist_del_first).
#include <korva/kernel.h>

struct llist_node {
	llist_node *next;
};

struct llist_head {
	llist_node *first;
};

#define LLIST_HEAD_INIT(name) {nullptr}

inline void init_llist_head(llist_head *list) { list->first = nullptr; }

bool llist_add_batch(llist_node *new_first, llist_node *new_last, llist_head *head);
llist_node *llist_del_first(llist_head *head);
llist_node *llist_reverse_order(llist_node *head);

inline bool llist_add(llist_node *n, llist_head *head) { return llist_add_batch(n, n, head); }
inline bool llist_empty(const llist_head *head) { return READ_ONCE(head->first) == nullptr; }
inline llist_node *llist_del_all(llist_head *head)
{
	return __atomic_exchange_n(&head->first, nullptr, __ATOMIC_SEQ_CST);
}
inline llist_node *llist_next(llist_node *node) { return node->next; }

template <typename T> inline T *llist_entry_safe(llist_node *n, llist_node T::*member)
{
	return n ? container_of_impl<T>(n, member) : nullptr;
}
#define llist_entry(ptr, type, member) container_of(ptr, type, member)
#define llist_for_each(pos, node) for ((pos) = (node); pos; (pos) = (pos)->next)
#define llist_for_each_entry(pos, node, member)                                                  \
	for (pos = llist_entry_safe((node), member); pos;                                        \
	     pos = llist_entry_safe((pos->*(member)).next, member))
#define llist_for_each_entry_safe(pos, n, node, member)                                          \
	for (pos = llist_entry_safe((node), member);                                             \
	     pos && (n = llist_entry_safe((pos->*(member)).next, member), true); pos = n)
