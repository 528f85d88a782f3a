// Scalable bitmaps: map shapes, allocation order and hints, wake batches
// and the text reports.
#include <korva/ktest.h>
#include <korva/percpu.h>
#include <korva/preempt.h>
#include <korva/sbitmap.h>
#include <korva/seq_buf.h>
#include <korva/smp.h>
#include <korva/string.h>

KTEST(sbitmap, shapes)
{
	struct {
		unsigned int depth;
		int shift;
		unsigned int want_shift, want_nr, last_depth;
	} cases[] = {
		{10, -1, 1, 5, 2}, {300, -1, 6, 5, 44}, {3, -1, 6, 1, 3}, {4, -1, 0, 4, 1},
		{64, -1, 4, 4, 16}, {256, -1, 6, 4, 64}, {100, 5, 5, 4, 4},
	};
	for (auto &c : cases) {
		sbitmap sb;
		KASSERT_EQ(sbitmap_init_node(&sb, c.depth, c.shift, GFP_KERNEL, -1), 0);
		KEXPECT_EQ(sb.shift, c.want_shift);
		KEXPECT_EQ(sb.map_nr, c.want_nr);
		KEXPECT_EQ(sb.map[sb.map_nr - 1].depth, c.last_depth);
		KEXPECT_EQ(reinterpret_cast<unsigned long>(&sb.map[1]) % 64, 0ul);
		sbitmap_free(&sb);
	}
	sbitmap sb;
	KEXPECT_EQ(sbitmap_init_node(&sb, 100, 7, GFP_KERNEL, -1), -EINVAL);
	KASSERT_EQ(sbitmap_init_node(&sb, 0, -1, GFP_KERNEL, -1), 0);
	KEXPECT_TRUE(sb.map == nullptr);
	KEXPECT_EQ(sbitmap_get(&sb, 0, false), -1);
	KEXPECT_FALSE(sbitmap_any_bit_clear(&sb));
}

KTEST(sbitmap, get_fills_every_bit_once_then_fails)
{
	sbitmap sb;
	KASSERT_EQ(sbitmap_init_node(&sb, 300, -1, GFP_KERNEL, -1), 0);
	static bool seen[300];
	memset(seen, 0, sizeof(seen));
	for (int i = 0; i < 300; i++) {
		int nr = sbitmap_get(&sb, 290, false);
		KASSERT_GE(nr, 0);
		KASSERT_LT(nr, 300);
		KEXPECT_FALSE(seen[nr]);
		seen[nr] = true;
	}
	KEXPECT_EQ(sbitmap_get(&sb, 0, false), -1);
	KEXPECT_EQ(sbitmap_weight(&sb), 300u);
	KEXPECT_FALSE(sbitmap_any_bit_clear(&sb));
	sbitmap_clear_bit(&sb, 7);
	KEXPECT_TRUE(sbitmap_any_bit_clear(&sb));
	KEXPECT_EQ(sbitmap_get(&sb, 200, false), 7);
	sbitmap_free(&sb);
}

KTEST(sbitmap, first_get_starts_at_hint_and_wraps_in_word)
{
	sbitmap sb;
	KASSERT_EQ(sbitmap_init_node(&sb, 128, 6, GFP_KERNEL, -1), 0);
	KEXPECT_EQ(sbitmap_get(&sb, 70, false), 70);
	KEXPECT_EQ(sbitmap_get(&sb, 70, false), 71);
	// Bits 70..127 taken: the search wraps inside word 1 before moving on.
	for (int i = 72; i < 128; i++)
		KEXPECT_EQ(sbitmap_get(&sb, i, false), i);
	KEXPECT_EQ(sbitmap_get(&sb, 70, false), 64);
	// Strict rotation does not wrap inside the first word searched.
	KEXPECT_EQ(sbitmap_get(&sb, 70, true), 0);
	sbitmap_free(&sb);
}

KTEST(sbitmap, shallow_uses_low_bits_of_each_word)
{
	sbitmap sb;
	KASSERT_EQ(sbitmap_init_node(&sb, 128, 6, GFP_KERNEL, -1), 0);
	for (int i = 0; i < 8; i++) {
		int nr = sbitmap_get_shallow(&sb, 0, 4);
		KASSERT_GE(nr, 0);
		KEXPECT_LT(nr % 64, 4);
	}
	KEXPECT_EQ(sbitmap_get_shallow(&sb, 0, 4), -1);
	KEXPECT_EQ(sbitmap_weight(&sb), 8u);
	sbitmap_free(&sb);
}

KTEST(sbitmap, wake_batch)
{
	struct {
		unsigned int depth;
		int shift;
		unsigned int min_shallow, want;
	} cases[] = {{128, -1, ~0U, 8}, {12, -1, ~0U, 1}, {128, 6, 16, 4}, {1, -1, ~0U, 1}, {40, 3, ~0U, 5}};
	for (auto &c : cases) {
		sbitmap_queue sbq;
		KASSERT_EQ(sbitmap_queue_init_node(&sbq, c.depth, c.shift, false, GFP_KERNEL, -1), 0);
		if (c.min_shallow != ~0U)
			sbitmap_queue_min_shallow_depth(&sbq, c.min_shallow);
		KEXPECT_EQ(sbq.wake_batch, c.want);
		sbitmap_queue_free(&sbq);
	}
}

KTEST(sbitmap, queue_hints_follow_frees)
{
	sbitmap_queue sbq;
	KASSERT_EQ(sbitmap_queue_init_node(&sbq, 32, -1, false, GFP_KERNEL, -1), 0);
	preempt_disable();
	unsigned int cpu = smp_processor_id();
	for (int i = 0; i < 32; i++)
		KEXPECT_GE(__sbitmap_queue_get(&sbq), 0);
	*per_cpu_ptr(sbq.alloc_hint, cpu) = 5;
	KEXPECT_EQ(__sbitmap_queue_get(&sbq), -1);
	KEXPECT_EQ(*per_cpu_ptr(sbq.alloc_hint, cpu), 0u);
	sbitmap_queue_clear(&sbq, 20, cpu);
	sbitmap_queue_clear(&sbq, 3, cpu);
	KEXPECT_EQ(*per_cpu_ptr(sbq.alloc_hint, cpu), 3u);
	sbitmap_queue_clear(&sbq, 19, cpu);
	KEXPECT_EQ(__sbitmap_queue_get(&sbq), 19);
	KEXPECT_EQ(*per_cpu_ptr(sbq.alloc_hint, cpu), 20u);
	KEXPECT_EQ(__sbitmap_queue_get(&sbq), 20);
	KEXPECT_EQ(__sbitmap_queue_get(&sbq), 3);
	preempt_enable();
	sbitmap_queue_free(&sbq);
}

namespace {
int wakes;
int count_wake(wait_queue_entry *, unsigned, int, void *)
{
	wakes++;
	return 1;
}
} // namespace

KTEST(sbitmap, frees_wake_in_batches_round_robin)
{
	sbitmap_queue sbq;
	KASSERT_EQ(sbitmap_queue_init_node(&sbq, 128, 6, false, GFP_KERNEL, -1), 0);
	KASSERT_EQ(sbq.wake_batch, 8u);
	static wait_queue_entry waiters[2][8];
	for (int q = 0; q < 2; q++)
		for (auto &w : waiters[q]) {
			w.flags = WQ_FLAG_EXCLUSIVE;
			w.private_ = nullptr;
			w.func = count_wake;
			add_wait_queue_exclusive(&sbq.ws[q * 3].wait, &w);
		}
	for (int i = 0; i < 32; i++)
		KASSERT_GE(__sbitmap_queue_get(&sbq), 0);
	wakes = 0;
	for (int i = 0; i < 7; i++)
		sbitmap_queue_clear(&sbq, i, 0);
	KEXPECT_EQ(wakes, 0);
	sbitmap_queue_clear(&sbq, 7, 0);
	KEXPECT_EQ(wakes, 8);
	// The next batch goes to the next queue that has waiters.
	KEXPECT_EQ(atomic_read(&sbq.wake_index), 1);
	for (int i = 8; i < 16; i++)
		sbitmap_queue_clear(&sbq, i, 0);
	KEXPECT_EQ(wakes, 16);
	KEXPECT_EQ(atomic_read(&sbq.wake_index), 4);
	// A new batch size makes the next free wake at once.
	sbitmap_queue_min_shallow_depth(&sbq, 16);
	KEXPECT_EQ(sbq.wake_batch, 4u);
	sbitmap_queue_clear(&sbq, 16, 0);
	KEXPECT_EQ(wakes, 20);
	wakes = 0;
	sbitmap_queue_wake_all(&sbq);
	KEXPECT_EQ(wakes, 2);
	for (int q = 0; q < 2; q++)
		for (auto &w : waiters[q])
			remove_wait_queue(&sbq.ws[q * 3].wait, &w);
	sbitmap_queue_free(&sbq);
}

KTEST(sbitmap, reports)
{
	sbitmap sb;
	KASSERT_EQ(sbitmap_init_node(&sb, 20, 3, GFP_KERNEL, -1), 0);
	static const int set_bits[] = {0, 9, 19};
	for (int nr : set_bits)
		__atomic_fetch_or(__sbitmap_word(&sb, nr), 1UL << sbitmap_bit(&sb, nr), __ATOMIC_RELAXED);
	static char buf[512];
	seq_buf s;
	seq_buf_init(&s, buf, sizeof(buf));
	sbitmap_bitmap_show(&sb, &s);
	buf[s.len] = 0;
	KEXPECT_STREQ(buf, "00000000: 0102 08\n");
	seq_buf_init(&s, buf, sizeof(buf));
	sbitmap_show(&sb, &s);
	buf[s.len] = 0;
	KEXPECT_STREQ(buf, "depth=20\nbusy=3\nbits_per_word=8\nmap_nr=3\n");
	sbitmap_free(&sb);

	KASSERT_EQ(sbitmap_init_node(&sb, 160, 6, GFP_KERNEL, -1), 0);
	__atomic_fetch_or(__sbitmap_word(&sb, 159), 1UL << sbitmap_bit(&sb, 159), __ATOMIC_RELAXED);
	seq_buf_init(&s, buf, sizeof(buf));
	sbitmap_bitmap_show(&sb, &s);
	buf[s.len] = 0;
	KEXPECT_STREQ(buf, "00000000: 0000 0000 0000 0000 0000 0000 0000 0000\n"
			   "00000010: 0000 0080\n");
	sbitmap_free(&sb);
}
