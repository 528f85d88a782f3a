// Timer queues over cached red-black trees.
#include <korva/bug.h>
#include <korva/timerqueue.h>

bool timerqueue_add(timerqueue_head *head, timerqueue_node *node)
{
	WARN_ON_ONCE(!RB_EMPTY_NODE(&node->node));

	rb_node **p = &head->rb_root.rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;
	while (*p) {
		parent = *p;
		timerqueue_node *ptr = rb_entry(parent, timerqueue_node, node);
		// Equal expiry times go right: they leave in the order they came.
		if (node->expires < ptr->expires) {
			p = &(*p)->rb_left;
		} else {
			p = &(*p)->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(&node->node, parent, p);
	rb_insert_color_cached(&node->node, &head->rb_root, leftmost);
	return leftmost;
}

bool timerqueue_del(timerqueue_head *head, timerqueue_node *node)
{
	WARN_ON_ONCE(RB_EMPTY_NODE(&node->node));
	rb_erase_cached(&node->node, &head->rb_root);
	RB_CLEAR_NODE(&node->node);
	return !RB_EMPTY_ROOT(&head->rb_root.rb_root);
}

timerqueue_node *timerqueue_iterate_next(timerqueue_node *node)
{
	if (!node)
		return nullptr;
	return rb_entry_safe(rb_next(&node->node), &timerqueue_node::node);
}
