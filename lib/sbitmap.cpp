// Scalable bitmaps and the tag queue built on them.
#include <korva/bitops.h>
#include <korva/bug.h>
#include <korva/cpumask.h>
#include <korva/errno.h>
#include <korva/percpu.h>
#include <korva/percpu_alloc.h>
#include <korva/prandom.h>
#include <korva/sbitmap.h>
#include <korva/seq_buf.h>
#include <korva/slab.h>
#include <korva/smp.h>

int sbitmap_init_node(sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node)
{
	if (shift < 0) {
		shift = 6;
		// Small maps still spread over about four cache lines.
		if (depth >= 4) {
			while ((4U << shift) > depth)
				shift--;
		}
	}
	unsigned int bits_per_word = 1U << shift;
	if (bits_per_word > BITS_PER_LONG)
		return -EINVAL;
	sb->shift = shift;
	sb->depth = depth;
	sb->map_nr = DIV_ROUND_UP(depth, bits_per_word);
	if (depth == 0) {
		sb->map = nullptr;
		return 0;
	}
	sb->map = static_cast<sbitmap_word *>(kzalloc_node(sb->map_nr * sizeof(*sb->map), flags, node));
	if (!sb->map)
		return -ENOMEM;
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		sb->map[i].depth = depth < bits_per_word ? depth : bits_per_word;
		depth -= sb->map[i].depth;
	}
	return 0;
}

void sbitmap_resize(sbitmap *sb, unsigned int depth)
{
	unsigned int bits_per_word = 1U << sb->shift;
	sb->depth = depth;
	sb->map_nr = DIV_ROUND_UP(depth, bits_per_word);
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		sb->map[i].depth = depth < bits_per_word ? depth : bits_per_word;
		depth -= sb->map[i].depth;
	}
}

static unsigned long word_load(const unsigned long *w) { return __atomic_load_n(w, __ATOMIC_RELAXED); }

static int find_next_zero(unsigned long word, unsigned long depth, unsigned int from)
{
	if (from >= depth)
		return -1;
	unsigned long free = ~word & (depth >= BITS_PER_LONG ? ~0UL : (1UL << depth) - 1);
	free &= ~0UL << from;
	return free ? static_cast<int>(__builtin_ctzl(free)) : -1;
}

static int __sbitmap_get_word(unsigned long *word, unsigned long depth, unsigned int hint, bool wrap)
{
	unsigned int orig_hint = hint;
	for (;;) {
		int nr = find_next_zero(word_load(word), depth, hint);
		if (nr < 0) {
			// The search began past 0: the bits below the hint are still unseen.
			if (orig_hint && hint && wrap) {
				hint = orig_hint = 0;
				continue;
			}
			return -1;
		}
		unsigned long mask = 1UL << nr;
		if (!(__atomic_fetch_or(word, mask, __ATOMIC_ACQUIRE) & mask))
			return nr;
		hint = nr + 1;
		if (hint >= depth - 1)
			hint = 0;
	}
}

int sbitmap_get(sbitmap *sb, unsigned int alloc_hint, bool round_robin)
{
	if (!sb->map_nr)
		return -1;
	unsigned int index = alloc_hint >> sb->shift;
	unsigned int hint = alloc_hint & ((1U << sb->shift) - 1);
	if (index >= sb->map_nr) {
		index = 0;
		hint = 0;
	}
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		int nr = __sbitmap_get_word(&sb->map[index].word, sb->map[index].depth, hint, !round_robin);
		if (nr != -1)
			return static_cast<int>((index << sb->shift) + nr);
		hint = 0;
		if (++index >= sb->map_nr)
			index = 0;
	}
	return -1;
}

int sbitmap_get_shallow(sbitmap *sb, unsigned int alloc_hint, unsigned long shallow_depth)
{
	if (!sb->map_nr)
		return -1;
	unsigned int index = alloc_hint >> sb->shift;
	unsigned int hint = alloc_hint & ((1U << sb->shift) - 1);
	if (index >= sb->map_nr) {
		index = 0;
		hint = 0;
	}
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		unsigned long depth = sb->map[index].depth;
		if (shallow_depth < depth)
			depth = shallow_depth;
		int nr = __sbitmap_get_word(&sb->map[index].word, depth, hint, true);
		if (nr != -1)
			return static_cast<int>((index << sb->shift) + nr);
		hint = 0;
		if (++index >= sb->map_nr)
			index = 0;
	}
	return -1;
}

static unsigned long word_mask(unsigned long depth) { return depth >= BITS_PER_LONG ? ~0UL : (1UL << depth) - 1; }

bool sbitmap_any_bit_set(const sbitmap *sb)
{
	for (unsigned int i = 0; i < sb->map_nr; i++)
		if (word_load(&sb->map[i].word))
			return true;
	return false;
}

bool sbitmap_any_bit_clear(const sbitmap *sb)
{
	for (unsigned int i = 0; i < sb->map_nr; i++)
		if (~word_load(&sb->map[i].word) & word_mask(sb->map[i].depth))
			return true;
	return false;
}

unsigned int sbitmap_weight(const sbitmap *sb)
{
	unsigned int weight = 0;
	for (unsigned int i = 0; i < sb->map_nr; i++)
		weight += hweight_long(word_load(&sb->map[i].word) & word_mask(sb->map[i].depth));
	return weight;
}

// INTERIM (docs/interim.md): reports go to a seq_buf until seq_file exists.
void sbitmap_show(const sbitmap *sb, seq_buf *m)
{
	seq_buf_printf(m, "depth=%u\n", sb->depth);
	seq_buf_printf(m, "busy=%u\n", sbitmap_weight(sb));
	seq_buf_printf(m, "bits_per_word=%u\n", 1U << sb->shift);
	seq_buf_printf(m, "map_nr=%u\n", sb->map_nr);
}

static void emit_byte(seq_buf *m, u8 byte, unsigned int *offset)
{
	if (*offset % 16 == 0) {
		if (*offset)
			seq_buf_printf(m, "\n");
		seq_buf_printf(m, "%08x:", *offset);
	}
	if (*offset % 2 == 0)
		seq_buf_printf(m, " ");
	seq_buf_printf(m, "%02x", byte);
	(*offset)++;
}

void sbitmap_bitmap_show(const sbitmap *sb, seq_buf *m)
{
	u8 byte = 0;
	unsigned int byte_bits = 0;
	unsigned int offset = 0;
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		unsigned long word = word_load(&sb->map[i].word);
		unsigned int word_bits = static_cast<unsigned int>(sb->map[i].depth);
		while (word_bits > 0) {
			unsigned int bits = 8 - byte_bits;
			if (bits > word_bits)
				bits = word_bits;
			byte |= static_cast<u8>((word & ((1UL << bits) - 1)) << byte_bits);
			byte_bits += bits;
			if (byte_bits == 8) {
				emit_byte(m, byte, &offset);
				byte = 0;
				byte_bits = 0;
			}
			word >>= bits;
			word_bits -= bits;
		}
	}
	if (byte_bits)
		emit_byte(m, byte, &offset);
	if (offset)
		seq_buf_printf(m, "\n");
}

static unsigned int sbq_calc_wake_batch(const sbitmap_queue *sbq, unsigned int depth)
{
	unsigned int shallow = 1U << sbq->sb.shift;
	if (sbq->min_shallow_depth < shallow)
		shallow = sbq->min_shallow_depth;
	unsigned int rest = depth % (1U << sbq->sb.shift);
	// Only bits that the shallowest user can take count towards a batch.
	unsigned int usable = (depth >> sbq->sb.shift) * shallow + (rest < shallow ? rest : shallow);
	unsigned int batch = usable / SBQ_WAIT_QUEUES;
	if (batch < 1)
		batch = 1;
	if (batch > SBQ_WAKE_BATCH)
		batch = SBQ_WAKE_BATCH;
	return batch;
}

static unsigned int hint_load(const sbitmap_queue *sbq, unsigned int cpu)
{
	return __atomic_load_n(per_cpu_ptr(sbq->alloc_hint, cpu), __ATOMIC_RELAXED);
}

static void hint_store(sbitmap_queue *sbq, unsigned int cpu, unsigned int hint)
{
	__atomic_store_n(per_cpu_ptr(sbq->alloc_hint, cpu), hint, __ATOMIC_RELAXED);
}

int sbitmap_queue_init_node(sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin, gfp_t flags,
			    int node)
{
	int ret = sbitmap_init_node(&sbq->sb, depth, shift, flags, node);
	if (ret)
		return ret;
	sbq->alloc_hint = static_cast<unsigned int *>(__alloc_percpu_gfp(sizeof(unsigned int), alignof(unsigned int), flags));
	if (!sbq->alloc_hint) {
		sbitmap_free(&sbq->sb);
		return -ENOMEM;
	}
	unsigned int cpu;
	if (depth && !round_robin) {
		for_each_possible_cpu(cpu)
			hint_store(sbq, cpu, prandom_u32() % depth);
	}
	sbq->min_shallow_depth = ~0U;
	sbq->wake_batch = sbq_calc_wake_batch(sbq, depth);
	atomic_set(&sbq->wake_index, 0);
	sbq->ws = static_cast<sbq_wait_state *>(kzalloc_node(SBQ_WAIT_QUEUES * sizeof(*sbq->ws), flags, node));
	if (!sbq->ws) {
		free_percpu(sbq->alloc_hint);
		sbitmap_free(&sbq->sb);
		return -ENOMEM;
	}
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		init_waitqueue_head(&sbq->ws[i].wait);
		atomic_set(&sbq->ws[i].wait_cnt, static_cast<int>(sbq->wake_batch));
	}
	sbq->round_robin = round_robin;
	return 0;
}

void sbitmap_queue_free(sbitmap_queue *sbq)
{
	kfree(sbq->ws);
	sbq->ws = nullptr;
	free_percpu(sbq->alloc_hint);
	sbq->alloc_hint = nullptr;
	sbitmap_free(&sbq->sb);
}

static void sbitmap_queue_update_wake_batch(sbitmap_queue *sbq, unsigned int depth)
{
	unsigned int wake_batch = sbq_calc_wake_batch(sbq, depth);
	if (__atomic_load_n(&sbq->wake_batch, __ATOMIC_RELAXED) != wake_batch) {
		__atomic_store_n(&sbq->wake_batch, wake_batch, __ATOMIC_RELAXED);
		// The next free wakes at once and starts counting with the new batch.
		smp_mb();
		for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
			atomic_set(&sbq->ws[i].wait_cnt, 1);
	}
}

void sbitmap_queue_resize(sbitmap_queue *sbq, unsigned int depth)
{
	sbitmap_queue_update_wake_batch(sbq, depth);
	sbitmap_resize(&sbq->sb, depth);
}

void sbitmap_queue_min_shallow_depth(sbitmap_queue *sbq, unsigned int min_shallow_depth)
{
	sbq->min_shallow_depth = min_shallow_depth;
	sbitmap_queue_update_wake_batch(sbq, sbq->sb.depth);
}

static unsigned int take_hint(sbitmap_queue *sbq, unsigned int cpu, unsigned int depth)
{
	unsigned int hint = hint_load(sbq, cpu);
	if (unlikely(hint >= depth)) {
		hint = depth ? prandom_u32() % depth : 0;
		hint_store(sbq, cpu, hint);
	}
	return hint;
}

static void settle_hint(sbitmap_queue *sbq, unsigned int cpu, unsigned int depth, unsigned int hint, int nr)
{
	if (nr == -1) {
		hint_store(sbq, cpu, 0);
	} else if (static_cast<unsigned int>(nr) == hint || unlikely(sbq->round_robin)) {
		hint = nr + 1;
		if (hint >= depth - 1)
			hint = 0;
		hint_store(sbq, cpu, hint);
	}
}

int __sbitmap_queue_get(sbitmap_queue *sbq)
{
	preempt_disable();
	unsigned int cpu = smp_processor_id();
	unsigned int depth = __atomic_load_n(&sbq->sb.depth, __ATOMIC_RELAXED);
	unsigned int hint = take_hint(sbq, cpu, depth);
	int nr = sbitmap_get(&sbq->sb, hint, sbq->round_robin);
	settle_hint(sbq, cpu, depth, hint, nr);
	preempt_enable();
	return nr;
}

int __sbitmap_queue_get_shallow(sbitmap_queue *sbq, unsigned int shallow_depth)
{
	WARN_ON_ONCE(shallow_depth < sbq->min_shallow_depth);
	preempt_disable();
	unsigned int cpu = smp_processor_id();
	unsigned int depth = __atomic_load_n(&sbq->sb.depth, __ATOMIC_RELAXED);
	unsigned int hint = take_hint(sbq, cpu, depth);
	int nr = sbitmap_get_shallow(&sbq->sb, hint, shallow_depth);
	settle_hint(sbq, cpu, depth, hint, nr);
	preempt_enable();
	return nr;
}

static sbq_wait_state *sbq_wake_ptr(sbitmap_queue *sbq)
{
	int wake_index = atomic_read(&sbq->wake_index);
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		sbq_wait_state *ws = &sbq->ws[wake_index];
		if (waitqueue_active(&ws->wait)) {
			int old = atomic_read(&sbq->wake_index);
			if (wake_index != old)
				atomic_cmpxchg(&sbq->wake_index, old, wake_index);
			return ws;
		}
		wake_index = (wake_index + 1) % SBQ_WAIT_QUEUES;
	}
	return nullptr;
}

// One free's share of the batching; true when a racing free reset the
// batch under us and the caller must account this free again.
static bool __sbq_wake_up(sbitmap_queue *sbq)
{
	sbq_wait_state *ws = sbq_wake_ptr(sbq);
	if (!ws)
		return false;
	int wait_cnt = atomic_dec_return(&ws->wait_cnt);
	if (wait_cnt <= 0) {
		unsigned int wake_batch = __atomic_load_n(&sbq->wake_batch, __ATOMIC_RELAXED);
		smp_mb__before_atomic();
		int ret = atomic_cmpxchg(&ws->wait_cnt, wait_cnt, static_cast<int>(wake_batch));
		if (ret == wait_cnt) {
			int old = atomic_read(&sbq->wake_index);
			atomic_cmpxchg(&sbq->wake_index, old, (old + 1) % SBQ_WAIT_QUEUES);
			wake_up_nr(&ws->wait, static_cast<int>(wake_batch));
			return false;
		}
		return true;
	}
	return false;
}

void sbitmap_queue_wake_up(sbitmap_queue *sbq)
{
	while (__sbq_wake_up(sbq))
		;
}

void sbitmap_queue_clear(sbitmap_queue *sbq, unsigned int nr, unsigned int cpu)
{
	sbitmap_clear_bit_unlock(&sbq->sb, nr);
	// Pairs with the waiter's barrier between queueing and re-trying, so a
	// waiter either sees this free or is seen by the wake-up below.
	smp_mb();
	sbitmap_queue_wake_up(sbq);
	if (likely(!sbq->round_robin && nr < sbq->sb.depth))
		hint_store(sbq, cpu, nr);
}

void sbitmap_queue_wake_all(sbitmap_queue *sbq)
{
	smp_mb();
	int wake_index = atomic_read(&sbq->wake_index);
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		sbq_wait_state *ws = &sbq->ws[wake_index];
		if (waitqueue_active(&ws->wait))
			wake_up(&ws->wait);
		wake_index = (wake_index + 1) % SBQ_WAIT_QUEUES;
	}
}

void sbitmap_queue_show(const sbitmap_queue *sbq, seq_buf *m)
{
	sbitmap_show(&sbq->sb, m);
	seq_buf_printf(m, "alloc_hint={");
	bool first = true;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		seq_buf_printf(m, first ? "%u" : ", %u", hint_load(sbq, cpu));
		first = false;
	}
	seq_buf_printf(m, "}\n");
	seq_buf_printf(m, "wake_batch=%u\n", sbq->wake_batch);
	seq_buf_printf(m, "wake_index=%d\n", atomic_read(&sbq->wake_index));
	seq_buf_printf(m, "ws={\n");
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		sbq_wait_state *ws = &sbq->ws[i];
		seq_buf_printf(m, "\t{.wait_cnt=%d, .wait=%s},\n", atomic_read(&ws->wait_cnt),
			       waitqueue_active(&ws->wait) ? "active" : "inactive");
	}
	seq_buf_printf(m, "}\n");
	seq_buf_printf(m, "round_robin=%d\n", sbq->round_robin);
	seq_buf_printf(m, "min_shallow_depth=%u\n", sbq->min_shallow_depth);
}
