// Intrusive lists, priority lists, timer queues and lock-less lists.
#include <korva/ktest.h>
#include <korva/list.h>
#include <korva/llist.h>
#include <korva/plist.h>
#include <korva/timerqueue.h>

namespace {
struct rec {
	int v;
	list_head link;
	hlist_node hnode;
};
} // namespace

KTEST(lists, list_typed_walks)
{
	LIST_HEAD(head);
	rec r[5];
	for (int i = 0; i < 5; i++) {
		r[i].v = i;
		list_add_tail(&r[i].link, &head);
	}
	KEXPECT_EQ(list_first_entry(&head, &rec::link)->v, 0);
	KEXPECT_EQ(list_last_entry(&head, &rec::link)->v, 4);

	int expect = 0;
	rec *pos, *n;
	list_for_each_entry(pos, &head, &rec::link)
		KEXPECT_EQ(pos->v, expect++);
	KEXPECT_EQ(expect, 5);

	// Deleting while walking (safe form and range form).
	list_for_each_entry_safe(pos, n, &head, &rec::link)
		if (pos->v % 2)
			list_del(&pos->link);
	int sum = 0;
	for (rec *e : list_entries(&head, &rec::link)) {
		sum += e->v;
		list_del_init(&e->link);
	}
	KEXPECT_EQ(sum, 0 + 2 + 4);
	KEXPECT_TRUE(list_empty(&head));
	KEXPECT_EQ(list_first_entry_or_null(&head, &rec::link), nullptr);

	// Splice keeps order; move_tail rotates.
	LIST_HEAD(a);
	LIST_HEAD(b);
	list_add_tail(&r[0].link, &a);
	list_add_tail(&r[1].link, &a);
	list_add_tail(&r[2].link, &b);
	list_splice_tail_init(&b, &a);
	KEXPECT_TRUE(list_empty(&b));
	KEXPECT_EQ(list_last_entry(&a, &rec::link)->v, 2);
	list_rotate_left(&a);
	KEXPECT_EQ(list_first_entry(&a, &rec::link)->v, 1);
	KEXPECT_TRUE(list_is_last(&r[0].link, &a));
}

KTEST(lists, hlist)
{
	hlist_head h = HLIST_HEAD_INIT;
	rec r[3];
	for (int i = 0; i < 3; i++) {
		r[i].v = i;
		INIT_HLIST_NODE(&r[i].hnode);
		KEXPECT_TRUE(hlist_unhashed(&r[i].hnode));
		hlist_add_head(&r[i].hnode, &h);
	}
	int order[3], k = 0;
	rec *pos;
	hlist_for_each_entry(pos, &h, &rec::hnode)
		order[k++] = pos->v;
	KEXPECT_EQ(order[0], 2);
	KEXPECT_EQ(order[2], 0);
	hlist_del_init(&r[1].hnode);
	hlist_node *tmp;
	k = 0;
	hlist_for_each_entry_safe(pos, tmp, &h, &rec::hnode) {
		k++;
		hlist_del(&pos->hnode);
	}
	KEXPECT_EQ(k, 2);
	KEXPECT_TRUE(hlist_empty(&h));
}

namespace {
bool plist_is(plist_head *h, const int *prios, int n)
{
	plist_node *pos;
	int i = 0;
	plist_for_each(pos, h) {
		if (i >= n || pos->prio != prios[i])
			return false;
		i++;
	}
	return i == n;
}
int leaders(plist_head *h, int *out)
{
	if (plist_head_empty(h))
		return 0;
	plist_node *first = plist_first(h), *it = first;
	int n = 0;
	do {
		out[n++] = it->prio;
		it = list_entry_of(it->prio_list.next, &plist_node::prio_list);
	} while (it != first);
	return n;
}
} // namespace

KTEST(lists, plist_order_and_leaders)
{
	plist_head h;
	plist_head_init(&h);
	plist_node n[4];
	const int prios[] = {5, 3, 5, 1};
	for (int i = 0; i < 4; i++) {
		plist_node_init(&n[i], prios[i]);
		plist_add(&n[i], &h);
	}
	const int want[] = {1, 3, 5, 5};
	KEXPECT_TRUE(plist_is(&h, want, 4));
	KEXPECT_EQ(plist_last(&h), &n[2]); // equal priorities keep insertion order
	int ld[4];
	KASSERT_EQ(leaders(&h, ld), 3);
	KEXPECT_EQ(ld[0], 1);
	KEXPECT_EQ(ld[1], 3);
	KEXPECT_EQ(ld[2], 5);

	// Deleting the first 5 makes the second one the leader.
	plist_del(&n[0], &h);
	KEXPECT_TRUE(plist_node_empty(&n[0]));
	KEXPECT_FALSE(list_empty(&n[2].prio_list));
	KASSERT_EQ(leaders(&h, ld), 3);

	// Requeue: the first of three 5s goes behind the third.
	plist_node a, b, c;
	plist_head h2;
	plist_head_init(&h2);
	plist_node_init(&a, 5);
	plist_node_init(&b, 5);
	plist_node_init(&c, 5);
	plist_add(&a, &h2);
	plist_add(&b, &h2);
	plist_add(&c, &h2);
	plist_requeue(&a, &h2);
	KEXPECT_EQ(plist_first(&h2), &b);
	KEXPECT_EQ(plist_last(&h2), &a);
}

KTEST(lists, timerqueue)
{
	timerqueue_head head;
	timerqueue_init_head(&head);
	timerqueue_node a, b, c;
	timerqueue_init(&a);
	timerqueue_init(&b);
	timerqueue_init(&c);
	a.expires = 100;
	b.expires = 100;
	c.expires = 50;
	KEXPECT_TRUE(timerqueue_add(&head, &a));
	KEXPECT_FALSE(timerqueue_add(&head, &b));
	KEXPECT_TRUE(timerqueue_add(&head, &c));
	KEXPECT_EQ(timerqueue_getnext(&head), &c);
	KEXPECT_EQ(timerqueue_iterate_next(&c), &a);
	KEXPECT_EQ(timerqueue_iterate_next(&a), &b);
	KEXPECT_EQ(timerqueue_iterate_next(&b), nullptr);
	KEXPECT_TRUE(timerqueue_del(&head, &c));
	KEXPECT_TRUE(timerqueue_del(&head, &a));
	KEXPECT_FALSE(timerqueue_del(&head, &b));
	KEXPECT_TRUE(RB_EMPTY_NODE(&b.node));
	KEXPECT_EQ(timerqueue_getnext(&head), nullptr);
}

KTEST(lists, llist)
{
	llist_head h;
	init_llist_head(&h);
	KEXPECT_EQ(llist_del_first(&h), nullptr);
	llist_node n[4];
	n[0].next = &n[1];
	KEXPECT_TRUE(llist_add_batch(&n[0], &n[1], &h));
	KEXPECT_FALSE(llist_add(&n[2], &h));
	KEXPECT_EQ(llist_del_first(&h), &n[2]);
	llist_add(&n[3], &h);
	llist_node *all = llist_del_all(&h);
	KEXPECT_TRUE(llist_empty(&h));
	all = llist_reverse_order(all); // oldest first
	KEXPECT_EQ(all, &n[1]);
	KEXPECT_EQ(all->next, &n[0]);
	KEXPECT_EQ(all->next->next, &n[3]);
	KEXPECT_EQ(all->next->next->next, nullptr);
}
