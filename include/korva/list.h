#pragma once
// Intrusive lists: a doubly linked circular list (list_head) and a hash-bucket
// list with a one-pointer head (hlist_head/hlist_node). The node is embedded
// in the record it links; the typed walks below take a pointer to that member
// so a caller never casts by hand:
//
//	list_for_each_entry(pos, &head, &task::sibling) { ... }
//	for (task *t : list_entries(&head, &task::sibling)) { ... }
#include <korva/compiler.h>
#include <korva/kernel.h>
#include <korva/types.h>

// Values stored in the links of an entry removed with list_del, so that a
// use after removal faults on a recognisable address.
#define LIST_POISON1 (reinterpret_cast<list_head *>(0xdead000000000100ul))
#define LIST_POISON2 (reinterpret_cast<list_head *>(0xdead000000000200ul))

struct list_head {
	list_head *next, *prev;
};

struct hlist_node {
	hlist_node *next, **pprev;
};

struct hlist_head {
	hlist_node *first;
};

#define LIST_HEAD_INIT(name) {&(name), &(name)}
#define LIST_HEAD(name) list_head name = LIST_HEAD_INIT(name)
#define HLIST_HEAD_INIT {nullptr}

// Typed container_of from a member pointer: the member's offset within T.
template <typename T, typename M> inline T *list_entry_of(M *ptr, M T::*member)
{
	return container_of_impl<T>(ptr, member);
}
#define list_entry(ptr, type, member) container_of(ptr, type, member)

inline void INIT_LIST_HEAD(list_head *list)
{
	WRITE_ONCE(list->next, list);
	list->prev = list;
}

inline void __list_add(list_head *n, list_head *prev, list_head *next)
{
	next->prev = n;
	n->next = next;
	n->prev = prev;
	WRITE_ONCE(prev->next, n);
}

// Adds n right after head (stack order).
inline void list_add(list_head *n, list_head *head) { __list_add(n, head, head->next); }
// Adds n before head, that is at the tail (queue order).
inline void list_add_tail(list_head *n, list_head *head) { __list_add(n, head->prev, head); }

inline void __list_del(list_head *prev, list_head *next)
{
	next->prev = prev;
	WRITE_ONCE(prev->next, next);
}

inline void __list_del_entry(list_head *entry) { __list_del(entry->prev, entry->next); }

inline void list_del(list_head *entry)
{
	__list_del_entry(entry);
	entry->next = LIST_POISON1;
	entry->prev = LIST_POISON2;
}

inline void list_del_init(list_head *entry)
{
	__list_del_entry(entry);
	INIT_LIST_HEAD(entry);
}

inline void list_replace(list_head *old, list_head *n)
{
	n->next = old->next;
	n->next->prev = n;
	n->prev = old->prev;
	n->prev->next = n;
}

inline void list_replace_init(list_head *old, list_head *n)
{
	list_replace(old, n);
	INIT_LIST_HEAD(old);
}

inline void list_move(list_head *list, list_head *head)
{
	__list_del_entry(list);
	list_add(list, head);
}

inline void list_move_tail(list_head *list, list_head *head)
{
	__list_del_entry(list);
	list_add_tail(list, head);
}

inline bool list_is_first(const list_head *list, const list_head *head)
{
	return list->prev == head;
}
inline bool list_is_last(const list_head *list, const list_head *head)
{
	return list->next == head;
}
inline bool list_empty(const list_head *head) { return READ_ONCE(head->next) == head; }
inline bool list_is_singular(const list_head *head)
{
	return !list_empty(head) && head->next == head->prev;
}

inline void list_rotate_left(list_head *head)
{
	if (!list_empty(head))
		list_move_tail(head->next, head);
}

inline void __list_splice(const list_head *list, list_head *prev, list_head *next)
{
	list_head *first = list->next, *last = list->prev;
	first->prev = prev;
	prev->next = first;
	last->next = next;
	next->prev = last;
}

// Joins list after head / before head; list itself is left stale (or
// reinitialised by the _init forms).
inline void list_splice(const list_head *list, list_head *head)
{
	if (!list_empty(list))
		__list_splice(list, head, head->next);
}
inline void list_splice_tail(list_head *list, list_head *head)
{
	if (!list_empty(list))
		__list_splice(list, head->prev, head);
}
inline void list_splice_init(list_head *list, list_head *head)
{
	if (!list_empty(list)) {
		__list_splice(list, head, head->next);
		INIT_LIST_HEAD(list);
	}
}
inline void list_splice_tail_init(list_head *list, list_head *head)
{
	if (!list_empty(list)) {
		__list_splice(list, head->prev, head);
		INIT_LIST_HEAD(list);
	}
}

// Moves the entries from head's first up to and including entry onto list.
inline void list_cut_position(list_head *list, list_head *head, list_head *entry)
{
	if (list_empty(head))
		return;
	if (list_is_singular(head) && head->next != entry && head != entry)
		return;
	if (entry == head) {
		INIT_LIST_HEAD(list);
		return;
	}
	list_head *new_first = entry->next;
	list->next = head->next;
	list->next->prev = list;
	list->prev = entry;
	entry->next = list;
	head->next = new_first;
	new_first->prev = head;
}

// Typed first/last/next/prev over member pointers.
template <typename T> inline T *list_first_entry(const list_head *head, list_head T::*member)
{
	return list_entry_of(head->next, member);
}
template <typename T> inline T *list_last_entry(const list_head *head, list_head T::*member)
{
	return list_entry_of(head->prev, member);
}
template <typename T>
inline T *list_first_entry_or_null(const list_head *head, list_head T::*member)
{
	list_head *first = READ_ONCE(head->next);
	return first != head ? list_entry_of(first, member) : nullptr;
}
template <typename T> inline T *list_next_entry(T *pos, list_head T::*member)
{
	return list_entry_of((pos->*member).next, member);
}
template <typename T> inline T *list_prev_entry(T *pos, list_head T::*member)
{
	return list_entry_of((pos->*member).prev, member);
}
template <typename T> inline bool list_entry_is_head(const T *pos, const list_head *head,
						     list_head T::*member)
{
	return &(pos->*member) == head;
}

#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_prev(pos, head) for (pos = (head)->prev; pos != (head); pos = pos->prev)
#define list_for_each_safe(pos, n, head)                                                         \
	for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)

// member is a pointer to member, e.g. &task::sibling.
#define list_for_each_entry(pos, head, member)                                                   \
	for (pos = list_first_entry((head), member); !list_entry_is_head(pos, (head), member);  \
	     pos = list_next_entry(pos, member))
#define list_for_each_entry_reverse(pos, head, member)                                           \
	for (pos = list_last_entry((head), member); !list_entry_is_head(pos, (head), member);   \
	     pos = list_prev_entry(pos, member))
#define list_for_each_entry_continue(pos, head, member)                                          \
	for (pos = list_next_entry(pos, member); !list_entry_is_head(pos, (head), member);      \
	     pos = list_next_entry(pos, member))
#define list_for_each_entry_from(pos, head, member)                                              \
	for (; !list_entry_is_head(pos, (head), member); pos = list_next_entry(pos, member))
#define list_for_each_entry_safe(pos, n, head, member)                                           \
	for (pos = list_first_entry((head), member), n = list_next_entry(pos, member);          \
	     !list_entry_is_head(pos, (head), member); pos = n, n = list_next_entry(n, member))

// Range form: for (T *e : list_entries(&head, &T::member)). The successor is
// read before the body runs, so the body may delete the current entry.
template <typename T> struct list_entry_range {
	list_head *head;
	list_head T::*member;

	struct iterator {
		list_head *cur, *nxt;
		list_head T::*member;
		T *operator*() const { return list_entry_of(cur, member); }
		iterator &operator++()
		{
			cur = nxt;
			nxt = cur->next;
			return *this;
		}
		bool operator!=(const iterator &o) const { return cur != o.cur; }
	};
	iterator begin() const { return {head->next, head->next->next, member}; }
	iterator end() const { return {head, nullptr, member}; }
};
template <typename T> inline list_entry_range<T> list_entries(list_head *head, list_head T::*member)
{
	return {head, member};
}

// Hash-bucket lists.
inline void INIT_HLIST_NODE(hlist_node *h)
{
	h->next = nullptr;
	h->pprev = nullptr;
}
inline void INIT_HLIST_HEAD(hlist_head *h) { h->first = nullptr; }
inline bool hlist_unhashed(const hlist_node *h) { return !h->pprev; }
inline bool hlist_empty(const hlist_head *h) { return !READ_ONCE(h->first); }

inline void __hlist_del(hlist_node *n)
{
	hlist_node *next = n->next;
	hlist_node **pprev = n->pprev;
	WRITE_ONCE(*pprev, next);
	if (next)
		next->pprev = pprev;
}
inline void hlist_del(hlist_node *n)
{
	__hlist_del(n);
	n->next = reinterpret_cast<hlist_node *>(LIST_POISON1);
	n->pprev = reinterpret_cast<hlist_node **>(LIST_POISON2);
}
inline void hlist_del_init(hlist_node *n)
{
	if (!hlist_unhashed(n)) {
		__hlist_del(n);
		INIT_HLIST_NODE(n);
	}
}
inline void hlist_add_head(hlist_node *n, hlist_head *h)
{
	hlist_node *first = h->first;
	n->next = first;
	if (first)
		first->pprev = &n->next;
	WRITE_ONCE(h->first, n);
	n->pprev = &h->first;
}
inline void hlist_add_before(hlist_node *n, hlist_node *next)
{
	n->pprev = next->pprev;
	n->next = next;
	next->pprev = &n->next;
	WRITE_ONCE(*(n->pprev), n);
}
inline void hlist_add_behind(hlist_node *n, hlist_node *prev)
{
	n->next = prev->next;
	WRITE_ONCE(prev->next, n);
	n->pprev = &prev->next;
	if (n->next)
		n->next->pprev = &n->next;
}
inline void hlist_move_list(hlist_head *old, hlist_head *n)
{
	n->first = old->first;
	if (n->first)
		n->first->pprev = &n->first;
	old->first = nullptr;
}

template <typename T> inline T *hlist_entry_safe(hlist_node *ptr, hlist_node T::*member)
{
	return ptr ? container_of_impl<T>(ptr, member) : nullptr;
}
#define hlist_entry(ptr, type, member) container_of(ptr, type, member)

#define hlist_for_each(pos, head) for (pos = (head)->first; pos; pos = pos->next)
#define hlist_for_each_safe(pos, n, head)                                                        \
	for (pos = (head)->first; pos && ({                                                      \
					  n = pos->next;                                         \
					  1;                                                     \
				  });                                                            \
	     pos = n)
#define hlist_for_each_entry(pos, head, member)                                                  \
	for (pos = hlist_entry_safe((head)->first, member); pos;                                 \
	     pos = hlist_entry_safe((pos->*(member)).next, member))
#define hlist_for_each_entry_safe(pos, n, head, member)                                          \
	for (pos = hlist_entry_safe((head)->first, member);                                      \
	     pos && ({                                                                           \
		     n = (pos->*(member)).next;                                                  \
		     1;                                                                          \
	     });                                                                                 \
	     pos = hlist_entry_safe(n, member))
