#pragma once
// Scalable bitmaps: a tag allocator whose words each own a cache line and
// whose processors each start searching at a hint of their own; the queue
// form lets tasks wait for a free tag, woken in batches over eight queues.
#include <korva/atomic.h>
#include <korva/gfp.h>
#include <korva/types.h>
#include <korva/wait.h>

struct seq_buf;

struct alignas(64) sbitmap_word {
	unsigned long word;  // 1 = allocated
	unsigned long depth; // usable bits in this word
};
static_assert(sizeof(sbitmap_word) == 64, "each word must own one cache line");

struct sbitmap {
	unsigned int depth;
	unsigned int shift; // log2 of the bits per word
	unsigned int map_nr;
	sbitmap_word *map;
};

constexpr int SBQ_WAIT_QUEUES = 8;
constexpr unsigned int SBQ_WAKE_BATCH = 8;

struct alignas(64) sbq_wait_state {
	atomic_t wait_cnt;
	wait_queue_head wait;
};

struct sbitmap_queue {
	sbitmap sb;
	unsigned int *alloc_hint; // per-CPU
	unsigned int wake_batch;
	atomic_t wake_index;
	sbq_wait_state *ws;
	bool round_robin;
	unsigned int min_shallow_depth;
};

int sbitmap_init_node(sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node);
inline void sbitmap_free(sbitmap *sb);
void sbitmap_resize(sbitmap *sb, unsigned int depth);
int sbitmap_get(sbitmap *sb, unsigned int alloc_hint, bool round_robin);
int sbitmap_get_shallow(sbitmap *sb, unsigned int alloc_hint, unsigned long shallow_depth);
bool sbitmap_any_bit_set(const sbitmap *sb);
bool sbitmap_any_bit_clear(const sbitmap *sb);
unsigned int sbitmap_weight(const sbitmap *sb);

inline unsigned long *__sbitmap_word(sbitmap *sb, unsigned int bitnr) { return &sb->map[bitnr >> sb->shift].word; }
inline unsigned int sbitmap_bit(const sbitmap *sb, unsigned int bitnr) { return bitnr & ((1U << sb->shift) - 1); }
inline void sbitmap_clear_bit(sbitmap *sb, unsigned int bitnr)
{
	__atomic_fetch_and(__sbitmap_word(sb, bitnr), ~(1UL << sbitmap_bit(sb, bitnr)), __ATOMIC_SEQ_CST);
}
inline void sbitmap_clear_bit_unlock(sbitmap *sb, unsigned int bitnr)
{
	__atomic_fetch_and(__sbitmap_word(sb, bitnr), ~(1UL << sbitmap_bit(sb, bitnr)), __ATOMIC_RELEASE);
}
inline bool sbitmap_test_bit(sbitmap *sb, unsigned int bitnr)
{
	return (__atomic_load_n(__sbitmap_word(sb, bitnr), __ATOMIC_RELAXED) >> sbitmap_bit(sb, bitnr)) & 1;
}

int sbitmap_queue_init_node(sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin, gfp_t flags,
			    int node);
void sbitmap_queue_free(sbitmap_queue *sbq);
void sbitmap_queue_resize(sbitmap_queue *sbq, unsigned int depth);
void sbitmap_queue_min_shallow_depth(sbitmap_queue *sbq, unsigned int min_shallow_depth);
int __sbitmap_queue_get(sbitmap_queue *sbq);
int __sbitmap_queue_get_shallow(sbitmap_queue *sbq, unsigned int shallow_depth);
void sbitmap_queue_clear(sbitmap_queue *sbq, unsigned int nr, unsigned int cpu);
void sbitmap_queue_wake_up(sbitmap_queue *sbq);
void sbitmap_queue_wake_all(sbitmap_queue *sbq);

// Text reports into a bounded buffer (the seq_file interface is not there yet).
void sbitmap_show(const sbitmap *sb, seq_buf *m);
void sbitmap_bitmap_show(const sbitmap *sb, seq_buf *m);
void sbitmap_queue_show(const sbitmap_queue *sbq, seq_buf *m);

#include <korva/slab.h>
inline void sbitmap_free(sbitmap *sb)
{
	kfree(sb->map);
	sb->map = nullptr;
}
