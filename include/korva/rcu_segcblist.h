#pragma once
// Callback lists of RCU: a plain counted list, and the segmented list in
// which callbacks move from "next" through "next-ready" and "wait" to
// "done" as grace periods are requested and end, without being relinked:
// only the four tail pointers and the two grace-period numbers change.
// Also the grace-period sequence arithmetic: a counter with the state of
// the grace period in its low two bits.
#include <korva/atomic.h>
#include <korva/rcupdate.h>

using callback_head = rcu_head;

struct rcu_cblist {
	callback_head *head;
	callback_head **tail;
	long len;
	long len_lazy;
};

constexpr int RCU_DONE_TAIL = 0;
constexpr int RCU_WAIT_TAIL = 1;
constexpr int RCU_NEXT_READY_TAIL = 2;
constexpr int RCU_NEXT_TAIL = 3;
constexpr int RCU_CBLIST_NSEGS = 4;

struct rcu_segcblist {
	callback_head *head;
	callback_head **tails[RCU_CBLIST_NSEGS];
	unsigned long gp_seq[RCU_CBLIST_NSEGS];
	long len;
	long len_lazy;
};

// Wrap-safe ordering of grace-period numbers.
constexpr bool ULONG_CMP_LT(unsigned long a, unsigned long b) { return static_cast<long>(a - b) < 0; }
constexpr bool ULONG_CMP_GE(unsigned long a, unsigned long b) { return static_cast<long>(a - b) >= 0; }

void rcu_cblist_init(rcu_cblist *rclp);
callback_head *rcu_cblist_dequeue(rcu_cblist *rclp);

inline bool rcu_segcblist_empty(const rcu_segcblist *l) { return !READ_ONCE(l->head); }
inline long rcu_segcblist_n_cbs(const rcu_segcblist *l) { return READ_ONCE(l->len); }
inline long rcu_segcblist_n_lazy_cbs(const rcu_segcblist *l) { return l->len_lazy; }
inline long rcu_segcblist_n_nonlazy_cbs(const rcu_segcblist *l) { return l->len - l->len_lazy; }
inline bool rcu_segcblist_is_enabled(const rcu_segcblist *l) { return l->tails[RCU_NEXT_TAIL] != nullptr; }
inline bool rcu_segcblist_restempty(const rcu_segcblist *l, int seg) { return !*l->tails[seg]; }
inline bool rcu_segcblist_segempty(const rcu_segcblist *l, int seg)
{
	return seg == RCU_DONE_TAIL ? &l->head == l->tails[RCU_DONE_TAIL] : l->tails[seg - 1] == l->tails[seg];
}

void rcu_segcblist_init(rcu_segcblist *l);
void rcu_segcblist_disable(rcu_segcblist *l);
bool rcu_segcblist_ready_cbs(rcu_segcblist *l);
bool rcu_segcblist_pend_cbs(rcu_segcblist *l);
callback_head *rcu_segcblist_first_cb(rcu_segcblist *l);
callback_head *rcu_segcblist_first_pend_cb(rcu_segcblist *l);
void rcu_segcblist_enqueue(rcu_segcblist *l, callback_head *rhp, bool lazy);
bool rcu_segcblist_entrain(rcu_segcblist *l, callback_head *rhp, bool lazy);
void rcu_segcblist_extract_count(rcu_segcblist *l, rcu_cblist *rclp);
void rcu_segcblist_extract_done_cbs(rcu_segcblist *l, rcu_cblist *rclp);
void rcu_segcblist_extract_pend_cbs(rcu_segcblist *l, rcu_cblist *rclp);
void rcu_segcblist_insert_count(rcu_segcblist *l, rcu_cblist *rclp);
void rcu_segcblist_insert_done_cbs(rcu_segcblist *l, rcu_cblist *rclp);
void rcu_segcblist_insert_pend_cbs(rcu_segcblist *l, rcu_cblist *rclp);
void rcu_segcblist_advance(rcu_segcblist *l, unsigned long seq);
bool rcu_segcblist_accelerate(rcu_segcblist *l, unsigned long seq);
void rcu_segcblist_merge(rcu_segcblist *dst_rsclp, rcu_segcblist *src_rsclp);

// Grace-period sequence numbers: counter << 2 | state; state 0 is idle.
constexpr unsigned long RCU_SEQ_CTR_SHIFT = 2;
constexpr unsigned long RCU_SEQ_STATE_MASK = (1ul << RCU_SEQ_CTR_SHIFT) - 1;

inline unsigned long rcu_seq_ctr(unsigned long s) { return s >> RCU_SEQ_CTR_SHIFT; }
inline int rcu_seq_state(unsigned long s) { return static_cast<int>(s & RCU_SEQ_STATE_MASK); }
void rcu_seq_start(unsigned long *sp);
unsigned long rcu_seq_endval(unsigned long *sp);
void rcu_seq_end(unsigned long *sp);
unsigned long rcu_seq_snap(unsigned long *sp);
inline bool rcu_seq_done(unsigned long *sp, unsigned long s) { return ULONG_CMP_GE(READ_ONCE(*sp), s); }
inline bool rcu_seq_started(unsigned long *sp, unsigned long s)
{
	return ULONG_CMP_LT((s - 1) & ~RCU_SEQ_STATE_MASK, READ_ONCE(*sp));
}
inline bool rcu_seq_completed_gp(unsigned long old, unsigned long new_)
{
	return ULONG_CMP_LT(old, new_ & ~RCU_SEQ_STATE_MASK);
}
inline bool rcu_seq_new_gp(unsigned long old, unsigned long new_)
{
	return ULONG_CMP_LT((old + RCU_SEQ_STATE_MASK) & ~RCU_SEQ_STATE_MASK, new_);
}
// The first grace-period number: 300 grace periods before the counter
// wraps to 0, so wrap handling is exercised early in every boot.
constexpr unsigned long RCU_GP_SEQ_INIT = static_cast<unsigned long>(-300l << RCU_SEQ_CTR_SHIFT);
static_assert(static_cast<long>(RCU_GP_SEQ_INIT) == -1200);
