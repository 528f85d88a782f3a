#pragma once
// Sequence counts: a writer makes the count odd while it changes the data and
// even again afterwards; a reader retries when the count was odd or moved.
// Writers serialise among themselves by a lock of their own.
#include <asm/processor.h>
#include <korva/atomic.h>
#include <korva/compiler.h>
#include <korva/preempt.h>
#include <korva/types.h>

struct seqcount_t {
	unsigned int sequence;
};
#define SEQCNT_ZERO(name) {0}

inline unsigned int raw_read_seqcount(const seqcount_t *s)
{
	unsigned int ret = READ_ONCE(s->sequence);
	smp_rmb();
	return ret;
}
// Waits out a writer in progress.
inline unsigned int read_seqcount_begin(const seqcount_t *s)
{
	unsigned int ret;
	while ((ret = READ_ONCE(s->sequence)) & 1)
		cpu_relax();
	smp_rmb();
	return ret;
}
inline bool read_seqcount_retry(const seqcount_t *s, unsigned int start)
{
	smp_rmb();
	return READ_ONCE(s->sequence) != start;
}
inline void raw_write_seqcount_begin(seqcount_t *s)
{
	WRITE_ONCE(s->sequence, s->sequence + 1);
	smp_wmb();
}
inline void raw_write_seqcount_end(seqcount_t *s)
{
	smp_wmb();
	WRITE_ONCE(s->sequence, s->sequence + 1);
}
// The writer side that no reader of the same CPU may preempt.
inline void write_seqcount_begin(seqcount_t *s)
{
	preempt_disable();
	raw_write_seqcount_begin(s);
}
inline void write_seqcount_end(seqcount_t *s)
{
	raw_write_seqcount_end(s);
	preempt_enable();
}
// Latch: the writer flips between two copies, so a reader (even one that
// interrupted the writer) always finds one complete copy.
inline void raw_write_seqcount_latch(seqcount_t *s)
{
	smp_wmb();
	WRITE_ONCE(s->sequence, s->sequence + 1);
	smp_wmb();
}
