#pragma once
// Intrusive circular doubly linked lists: the caller embeds a list_head in
// its record and the head of the list is a list_head of its own.
#include <korva/kernel.h>

struct list_head {
	list_head *next, *prev;
};

#define LIST_HEAD_INIT(name) {&(name), &(name)}
#define LIST_HEAD(name) list_head name = LIST_HEAD_INIT(name)

inline void INIT_LIST_HEAD(list_head *list)
{
	WRITE_ONCE(list->next, list);
	list->prev = list;
}
inline void __list_add(list_head *entry, list_head *prev, list_head *next)
{
	next->prev = entry;
	entry->next = next;
	entry->prev = prev;
	WRITE_ONCE(prev->next, entry);
}
inline void list_add(list_head *entry, list_head *head) { __list_add(entry, head, head->next); }
inline void list_add_tail(list_head *entry, list_head *head)
{
	__list_add(entry, head->prev, head);
}
inline bool list_empty(const list_head *head) { return READ_ONCE(head->next) == head; }
#define list_entry(ptr, type, member) container_of(ptr, type, member)
