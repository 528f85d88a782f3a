#pragma once
// List operations for lists that readers walk under RCU while a writer,
// serialised by its own lock, adds or removes entries.
#include <korva/list.h>
#include <korva/rcupdate.h>

// Publishes n after prev: n's links are complete before a reader can see it.
inline void __list_add_rcu(list_head *n, list_head *prev, list_head *next)
{
	n->next = next;
	n->prev = prev;
	rcu_assign_pointer(prev->next, n);
	next->prev = n;
}
inline void list_add_rcu(list_head *n, list_head *head) { __list_add_rcu(n, head, head->next); }
inline void list_add_tail_rcu(list_head *n, list_head *head)
{
	__list_add_rcu(n, head->prev, head);
}
// Readers may still be on `entry`: its next link stays valid until they
// leave; the caller frees it after a grace period.
inline void list_del_rcu(list_head *entry)
{
	__list_del_entry(entry);
	entry->prev = LIST_POISON2;
}

template <typename T> inline T *list_next_entry_rcu(T *pos, list_head T::*member)
{
	return list_entry_of(rcu_dereference((pos->*member).next), member);
}

// member is a pointer to member, e.g. &gen_pool_chunk::next_chunk.
#define list_for_each_entry_rcu(pos, head, member)                                               \
	for (pos = list_entry_of(rcu_dereference((head)->next), member);                         \
	     !list_entry_is_head(pos, (head), member); pos = list_next_entry_rcu(pos, member))

// Hash-bucket lists read under RCU.
inline void hlist_add_head_rcu(hlist_node *n, hlist_head *h)
{
	hlist_node *first = h->first;
	n->next = first;
	n->pprev = &h->first;
	rcu_assign_pointer(h->first, n);
	if (first)
		first->pprev = &n->next;
}
inline void hlist_del_rcu(hlist_node *n)
{
	__hlist_del(n);
	n->pprev = reinterpret_cast<hlist_node **>(LIST_POISON2);
}
inline void hlist_del_init_rcu(hlist_node *n)
{
	if (!hlist_unhashed(n)) {
		__hlist_del(n);
		n->pprev = nullptr;
	}
}
inline void hlist_replace_rcu(hlist_node *old, hlist_node *n)
{
	hlist_node *next = old->next;
	n->next = next;
	n->pprev = old->pprev;
	rcu_assign_pointer(*n->pprev, n);
	if (next)
		next->pprev = &n->next;
	old->pprev = reinterpret_cast<hlist_node **>(LIST_POISON2);
}
