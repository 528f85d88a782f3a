#pragma once
// Priority-sorted lists: nodes in ascending prio, first-in first-out among
// equal priorities. The first node of each distinct priority is also on the
// ring of priority leaders, so finding the insertion point costs one step per
// distinct priority.
#include <korva/list.h>

struct plist_head {
	list_head node_list;
};

struct plist_node {
	int prio;
	list_head prio_list;
	list_head node_list;
};

#define PLIST_HEAD_INIT(head) {LIST_HEAD_INIT((head).node_list)}
#define PLIST_NODE_INIT(node, __prio)                                                            \
	{(__prio), LIST_HEAD_INIT((node).prio_list), LIST_HEAD_INIT((node).node_list)}

inline void plist_head_init(plist_head *head) { INIT_LIST_HEAD(&head->node_list); }
inline void plist_node_init(plist_node *node, int prio)
{
	node->prio = prio;
	INIT_LIST_HEAD(&node->prio_list);
	INIT_LIST_HEAD(&node->node_list);
}

void plist_add(plist_node *node, plist_head *head);
void plist_del(plist_node *node, plist_head *head);
void plist_requeue(plist_node *node, plist_head *head);

inline bool plist_head_empty(const plist_head *head) { return list_empty(&head->node_list); }
inline bool plist_node_empty(const plist_node *node) { return list_empty(&node->node_list); }
inline plist_node *plist_first(const plist_head *head)
{
	return list_first_entry(&head->node_list, &plist_node::node_list);
}
inline plist_node *plist_last(const plist_head *head)
{
	return list_last_entry(&head->node_list, &plist_node::node_list);
}
inline plist_node *plist_next(plist_node *pos) { return list_next_entry(pos, &plist_node::node_list); }

#define plist_for_each(pos, head) list_for_each_entry(pos, &(head)->node_list, &plist_node::node_list)
#define plist_for_each_safe(pos, n, head)                                                        \
	list_for_each_entry_safe(pos, n, &(head)->node_list, &plist_node::node_list)
