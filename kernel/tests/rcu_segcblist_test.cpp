// Segmented callback lists and grace-period sequence arithmetic, as pure
// list surgery: the list is drawn as its callbacks with "|" at each of the
// first three segment ends, so a case states the whole shape it expects.
#include <korva/ktest.h>
#include <korva/rcu_segcblist.h>
#include <korva/sprintf.h>
#include <korva/string.h>

namespace {

rcu_head cbs[10];
int id(const rcu_head *h) { return static_cast<int>(h - cbs); }

// "1 2 | 3 | | 4": done, wait, next-ready, next.
const char *draw(rcu_segcblist *l)
{
	static char buf[128];
	int n = 0;
	rcu_head **pos = &l->head;
	for (int seg = 0; seg < RCU_CBLIST_NSEGS; seg++) {
		while (pos != l->tails[seg]) {
			n += snprintf(buf + n, sizeof(buf) - n, "%d ", id(*pos));
			pos = &(*pos)->next;
		}
		if (seg < RCU_CBLIST_NSEGS - 1)
			n += snprintf(buf + n, sizeof(buf) - n, "| ");
	}
	if (*pos)
		n += snprintf(buf + n, sizeof(buf) - n, "TRAILING");
	while (n && buf[n - 1] == ' ')
		n--;
	buf[n] = 0;
	return buf;
}

// Puts callbacks first..last in the next segment.
void fill(rcu_segcblist *l, int first, int last)
{
	for (int i = first; i <= last; i++)
		rcu_segcblist_enqueue(l, &cbs[i], false);
}

} // namespace

KTEST(rcu_segcblist, enqueue_accelerate_advance)
{
	rcu_segcblist l;
	rcu_segcblist_init(&l);
	KEXPECT_STREQ(draw(&l), "| | |");
	KEXPECT_FALSE(rcu_segcblist_ready_cbs(&l));
	KEXPECT_FALSE(rcu_segcblist_pend_cbs(&l));
	fill(&l, 1, 2);
	KEXPECT_EQ(rcu_segcblist_n_cbs(&l), 2);
	KEXPECT_STREQ(draw(&l), "| | | 1 2");
	// Only the next segment holds callbacks: all wait for 8.
	KEXPECT_TRUE(rcu_segcblist_accelerate(&l, 8));
	KEXPECT_STREQ(draw(&l), "| 1 2 | |");
	fill(&l, 3, 3);
	// The wait segment waits for 8; newer ones need 12: next-ready.
	KEXPECT_TRUE(rcu_segcblist_accelerate(&l, 12));
	KEXPECT_STREQ(draw(&l), "| 1 2 | 3 |");
	fill(&l, 4, 4);
	// Next-ready waits for an earlier number than 16: no free segment.
	KEXPECT_FALSE(rcu_segcblist_accelerate(&l, 16));
	KEXPECT_STREQ(draw(&l), "| 1 2 | 3 | 4");
	// Not yet at 8: nothing moves; at 8 exactly the wait segment is done
	// and next-ready moves up.
	rcu_segcblist_advance(&l, 7);
	KEXPECT_STREQ(draw(&l), "| 1 2 | 3 | 4");
	rcu_segcblist_advance(&l, 8);
	KEXPECT_STREQ(draw(&l), "1 2 | 3 | | 4");
	KEXPECT_TRUE(rcu_segcblist_ready_cbs(&l));
	KEXPECT_EQ(id(rcu_segcblist_first_pend_cb(&l)), 3);
	// Past both numbers: both segments are done, the next one stays.
	KEXPECT_TRUE(rcu_segcblist_accelerate(&l, 16));
	KEXPECT_STREQ(draw(&l), "1 2 | 3 | 4 |");
	rcu_segcblist_advance(&l, 20);
	KEXPECT_STREQ(draw(&l), "1 2 3 4 | | |");
}

KTEST(rcu_segcblist, advance_across_wrap)
{
	rcu_segcblist l;
	rcu_segcblist_init(&l);
	fill(&l, 1, 1);
	unsigned long near_max = ~0ul - 3;
	KEXPECT_TRUE(rcu_segcblist_accelerate(&l, near_max));
	rcu_segcblist_advance(&l, 4); // past zero: later than near_max
	KEXPECT_STREQ(draw(&l), "1 | | |");
}

KTEST(rcu_segcblist, entrain)
{
	rcu_segcblist l;
	rcu_segcblist_init(&l);
	// No callbacks: refused, nothing changes.
	KEXPECT_FALSE(rcu_segcblist_entrain(&l, &cbs[9], false));
	KEXPECT_STREQ(draw(&l), "| | |");
	KEXPECT_EQ(rcu_segcblist_n_cbs(&l), 0);
	// Newest callback in the wait segment: the new one joins it, and
	// segments 2 and 3 stay empty behind it.
	fill(&l, 1, 2);
	rcu_segcblist_accelerate(&l, 8);
	KEXPECT_TRUE(rcu_segcblist_entrain(&l, &cbs[9], true));
	KEXPECT_STREQ(draw(&l), "| 1 2 9 | |");
	KEXPECT_EQ(rcu_segcblist_n_cbs(&l), 3);
	KEXPECT_EQ(rcu_segcblist_n_lazy_cbs(&l), 1);
}

KTEST(rcu_segcblist, extract_insert_merge)
{
	rcu_segcblist l;
	rcu_segcblist_init(&l);
	fill(&l, 1, 2);
	rcu_segcblist_accelerate(&l, 4);
	rcu_segcblist_advance(&l, 4);
	// The done segment holds everything: extracting it empties the list.
	rcu_cblist done;
	rcu_cblist_init(&done);
	rcu_segcblist_extract_done_cbs(&l, &done);
	KEXPECT_STREQ(draw(&l), "| | |");
	KEXPECT_TRUE(l.head == nullptr);
	KEXPECT_EQ(id(done.head), 1);
	KEXPECT_TRUE(done.tail == &cbs[2].next);

	// Merge: source done, destination done, destination rest, source
	// pending; counts add up; the source is empty and enabled.
	rcu_segcblist src, dst;
	rcu_segcblist_init(&src);
	rcu_segcblist_init(&dst);
	fill(&src, 1, 1);
	rcu_segcblist_accelerate(&src, 4);
	rcu_segcblist_advance(&src, 4);
	fill(&src, 2, 2);
	fill(&dst, 3, 3);
	rcu_segcblist_accelerate(&dst, 4);
	rcu_segcblist_advance(&dst, 4);
	fill(&dst, 4, 4);
	rcu_segcblist_accelerate(&dst, 8);
	KEXPECT_STREQ(draw(&src), "1 | | | 2");
	KEXPECT_STREQ(draw(&dst), "3 | 4 | |");
	rcu_segcblist_merge(&dst, &src);
	KEXPECT_STREQ(draw(&dst), "1 3 | 4 | | 2");
	KEXPECT_EQ(rcu_segcblist_n_cbs(&dst), 4);
	KEXPECT_EQ(rcu_segcblist_n_cbs(&src), 0);
	KEXPECT_TRUE(rcu_segcblist_empty(&src));
	KEXPECT_TRUE(rcu_segcblist_is_enabled(&src));

	// Dequeue of the last element: the next append lands at head.
	rcu_cblist p;
	rcu_cblist_init(&p);
	*p.tail = &cbs[5];
	cbs[5].next = nullptr;
	p.tail = &cbs[5].next;
	p.len = 1;
	KEXPECT_EQ(id(rcu_cblist_dequeue(&p)), 5);
	KEXPECT_TRUE(p.tail == &p.head);
	KEXPECT_TRUE(rcu_cblist_dequeue(&p) == nullptr);
}

KTEST(rcu_segcblist, disabled_list_reports_nothing)
{
	rcu_segcblist l;
	rcu_segcblist_init(&l);
	rcu_segcblist_disable(&l);
	KEXPECT_FALSE(rcu_segcblist_is_enabled(&l));
	KEXPECT_FALSE(rcu_segcblist_ready_cbs(&l));
	KEXPECT_FALSE(rcu_segcblist_pend_cbs(&l));
	KEXPECT_TRUE(rcu_segcblist_first_cb(&l) == nullptr);
}

KTEST(rcu_seq, arithmetic)
{
	static const struct {
		unsigned long s, snap;
	} snaps[] = {
		{400, 404}, // idle: the next full grace period
		{401, 408}, // one in progress: the one after it
		{402, 408},
		{~0ul - 3, 0}, // idle just before the wrap: ends at zero
	};
	for (const auto &c : snaps) {
		unsigned long s = c.s;
		KEXPECT_EQ(rcu_seq_snap(&s), c.snap);
	}
	// The first grace-period number: 300 grace periods before zero.
	unsigned long gp = RCU_GP_SEQ_INIT;
	KEXPECT_EQ(static_cast<long>(gp), -1200l);
	for (int i = 0; i < 300; i++) {
		rcu_seq_start(&gp);
		KEXPECT_EQ(rcu_seq_state(gp), 1);
		rcu_seq_end(&gp);
	}
	KEXPECT_EQ(gp, 0ul);
	unsigned long snap = rcu_seq_snap(&gp);
	KEXPECT_FALSE(rcu_seq_done(&gp, snap));
	rcu_seq_start(&gp);
	KEXPECT_TRUE(rcu_seq_started(&gp, snap));
	KEXPECT_FALSE(rcu_seq_done(&gp, snap));
	rcu_seq_end(&gp);
	KEXPECT_TRUE(rcu_seq_done(&gp, snap));
	KEXPECT_EQ(rcu_seq_ctr(gp), 1ul);
	KEXPECT_TRUE(rcu_seq_completed_gp(0, 5));
	KEXPECT_FALSE(rcu_seq_completed_gp(4, 5));
	KEXPECT_TRUE(rcu_seq_new_gp(4, 5));
	KEXPECT_FALSE(rcu_seq_new_gp(5, 5));
}
