#pragma once
// Timer queues: nodes ordered by expiry time in a red-black tree whose
// earliest node is cached, so the next timer is an O(1) read.
#include <korva/ktime.h>
#include <korva/rbtree.h>

struct timerqueue_node {
	rb_node node;
	ktime_t expires;
};

struct timerqueue_head {
	rb_root_cached rb_root;
};

bool timerqueue_add(timerqueue_head *head, timerqueue_node *node);
bool timerqueue_del(timerqueue_head *head, timerqueue_node *node);
timerqueue_node *timerqueue_iterate_next(timerqueue_node *node);

inline timerqueue_node *timerqueue_getnext(timerqueue_head *head)
{
	return rb_entry_safe(rb_first_cached(&head->rb_root), &timerqueue_node::node);
}
inline void timerqueue_init(timerqueue_node *node) { RB_CLEAR_NODE(&node->node); }
inline void timerqueue_init_head(timerqueue_head *head) { head->rb_root = RB_ROOT_CACHED; }
