// Segmented callback lists and grace-period sequence arithmetic. Plain,
// constant-time list surgery: the callers provide the exclusion.
#include <korva/bug.h>
#include <korva/rcu_segcblist.h>

void rcu_cblist_init(rcu_cblist *rclp)
{
	rclp->head = nullptr;
	rclp->tail = &rclp->head;
	rclp->len = 0;
	rclp->len_lazy = 0;
}

callback_head *rcu_cblist_dequeue(rcu_cblist *rclp)
{
	callback_head *rhp = rclp->head;
	if (!rhp)
		return nullptr;
	rclp->len--;
	rclp->head = rhp->next;
	if (!rclp->head)
		rclp->tail = &rclp->head;
	return rhp;
}

void rcu_segcblist_init(rcu_segcblist *l)
{
	l->head = nullptr;
	for (int i = 0; i < RCU_CBLIST_NSEGS; i++)
		l->tails[i] = &l->head;
	l->len = 0;
	l->len_lazy = 0;
}

void rcu_segcblist_disable(rcu_segcblist *l)
{
	WARN_ON_ONCE(!rcu_segcblist_empty(l));
	WARN_ON_ONCE(rcu_segcblist_n_cbs(l));
	WARN_ON_ONCE(rcu_segcblist_n_lazy_cbs(l));
	l->tails[RCU_NEXT_TAIL] = nullptr;
}

bool rcu_segcblist_ready_cbs(rcu_segcblist *l)
{
	return rcu_segcblist_is_enabled(l) && &l->head != l->tails[RCU_DONE_TAIL];
}

bool rcu_segcblist_pend_cbs(rcu_segcblist *l)
{
	return rcu_segcblist_is_enabled(l) && !rcu_segcblist_restempty(l, RCU_DONE_TAIL);
}

callback_head *rcu_segcblist_first_cb(rcu_segcblist *l) { return rcu_segcblist_is_enabled(l) ? l->head : nullptr; }

callback_head *rcu_segcblist_first_pend_cb(rcu_segcblist *l)
{
	return rcu_segcblist_is_enabled(l) ? *l->tails[RCU_DONE_TAIL] : nullptr;
}

static void count_one(rcu_segcblist *l, bool lazy)
{
	WRITE_ONCE(l->len, l->len + 1);
	if (lazy)
		l->len_lazy++;
	// Whoever sees the callback also sees the count.
	smp_mb();
}

void rcu_segcblist_enqueue(rcu_segcblist *l, callback_head *rhp, bool lazy)
{
	count_one(l, lazy);
	rhp->next = nullptr;
	*l->tails[RCU_NEXT_TAIL] = rhp;
	l->tails[RCU_NEXT_TAIL] = &rhp->next;
}

bool rcu_segcblist_entrain(rcu_segcblist *l, callback_head *rhp, bool lazy)
{
	if (rcu_segcblist_n_cbs(l) == 0)
		return false;
	count_one(l, lazy);
	rhp->next = nullptr;
	int i;
	for (i = RCU_NEXT_TAIL; i > RCU_DONE_TAIL; i--)
		if (l->tails[i] != l->tails[i - 1])
			break;
	*l->tails[i] = rhp;
	for (; i <= RCU_NEXT_TAIL; i++)
		l->tails[i] = &rhp->next;
	return true;
}

void rcu_segcblist_extract_count(rcu_segcblist *l, rcu_cblist *rclp)
{
	rclp->len_lazy += l->len_lazy;
	rclp->len += l->len;
	l->len_lazy = 0;
	WRITE_ONCE(l->len, 0l);
}

void rcu_segcblist_extract_done_cbs(rcu_segcblist *l, rcu_cblist *rclp)
{
	if (!rcu_segcblist_ready_cbs(l))
		return;
	callback_head **old_done = l->tails[RCU_DONE_TAIL];
	*rclp->tail = l->head;
	l->head = *old_done;
	*old_done = nullptr;
	rclp->tail = old_done;
	for (int i = RCU_CBLIST_NSEGS - 1; i >= RCU_DONE_TAIL; i--)
		if (l->tails[i] == old_done)
			l->tails[i] = &l->head;
}

void rcu_segcblist_extract_pend_cbs(rcu_segcblist *l, rcu_cblist *rclp)
{
	if (!rcu_segcblist_pend_cbs(l))
		return;
	*rclp->tail = *l->tails[RCU_DONE_TAIL];
	rclp->tail = l->tails[RCU_NEXT_TAIL];
	*l->tails[RCU_DONE_TAIL] = nullptr;
	for (int i = RCU_DONE_TAIL + 1; i < RCU_CBLIST_NSEGS; i++)
		l->tails[i] = l->tails[RCU_DONE_TAIL];
}

void rcu_segcblist_insert_count(rcu_segcblist *l, rcu_cblist *rclp)
{
	l->len_lazy += rclp->len_lazy;
	WRITE_ONCE(l->len, l->len + rclp->len);
	rclp->len_lazy = 0;
	rclp->len = 0;
}

void rcu_segcblist_insert_done_cbs(rcu_segcblist *l, rcu_cblist *rclp)
{
	if (!rclp->head)
		return;
	*rclp->tail = l->head;
	l->head = rclp->head;
	for (int i = RCU_DONE_TAIL; i < RCU_CBLIST_NSEGS; i++) {
		if (&l->head != l->tails[i])
			break;
		l->tails[i] = rclp->tail;
	}
	rclp->head = nullptr;
	rclp->tail = &rclp->head;
}

void rcu_segcblist_insert_pend_cbs(rcu_segcblist *l, rcu_cblist *rclp)
{
	if (!rclp->head)
		return;
	*l->tails[RCU_NEXT_TAIL] = rclp->head;
	l->tails[RCU_NEXT_TAIL] = rclp->tail;
	rclp->head = nullptr;
	rclp->tail = &rclp->head;
}

void rcu_segcblist_advance(rcu_segcblist *l, unsigned long seq)
{
	WARN_ON_ONCE(!rcu_segcblist_is_enabled(l));
	if (rcu_segcblist_restempty(l, RCU_DONE_TAIL))
		return;
	if (ULONG_CMP_LT(seq, l->gp_seq[RCU_WAIT_TAIL]))
		return;
	callback_head **old_wait = l->tails[RCU_WAIT_TAIL];
	l->tails[RCU_DONE_TAIL] = old_wait;
	if (ULONG_CMP_GE(seq, l->gp_seq[RCU_NEXT_READY_TAIL])) {
		l->tails[RCU_DONE_TAIL] = l->tails[RCU_WAIT_TAIL] = l->tails[RCU_NEXT_READY_TAIL];
		return;
	}
	if (l->tails[RCU_NEXT_TAIL] == old_wait)
		return;
	l->gp_seq[RCU_WAIT_TAIL] = l->gp_seq[RCU_NEXT_READY_TAIL];
	l->tails[RCU_WAIT_TAIL] = l->tails[RCU_NEXT_READY_TAIL];
}

bool rcu_segcblist_accelerate(rcu_segcblist *l, unsigned long seq)
{
	WARN_ON_ONCE(!rcu_segcblist_is_enabled(l));
	if (rcu_segcblist_restempty(l, RCU_DONE_TAIL))
		return false;
	if (!rcu_segcblist_segempty(l, RCU_NEXT_READY_TAIL) && ULONG_CMP_LT(l->gp_seq[RCU_NEXT_READY_TAIL], seq))
		return false;
	if (!rcu_segcblist_segempty(l, RCU_WAIT_TAIL) && ULONG_CMP_LT(l->gp_seq[RCU_WAIT_TAIL], seq)) {
		l->tails[RCU_NEXT_READY_TAIL] = l->tails[RCU_NEXT_TAIL];
		l->gp_seq[RCU_NEXT_READY_TAIL] = seq;
		return true;
	}
	l->tails[RCU_WAIT_TAIL] = l->tails[RCU_NEXT_READY_TAIL] = l->tails[RCU_NEXT_TAIL];
	l->gp_seq[RCU_WAIT_TAIL] = l->gp_seq[RCU_NEXT_READY_TAIL] = seq;
	return true;
}

void rcu_segcblist_merge(rcu_segcblist *dst, rcu_segcblist *src)
{
	rcu_cblist donecbs, pendcbs;
	rcu_cblist_init(&donecbs);
	rcu_cblist_init(&pendcbs);
	rcu_segcblist_extract_count(src, &donecbs);
	rcu_segcblist_extract_done_cbs(src, &donecbs);
	rcu_segcblist_extract_pend_cbs(src, &pendcbs);
	rcu_segcblist_insert_count(dst, &donecbs);
	rcu_segcblist_insert_done_cbs(dst, &donecbs);
	rcu_segcblist_insert_pend_cbs(dst, &pendcbs);
	rcu_segcblist_init(src);
}

void rcu_seq_start(unsigned long *sp)
{
	WRITE_ONCE(*sp, *sp + 1);
	smp_mb();
	WARN_ON_ONCE(rcu_seq_state(*sp) != 1);
}

unsigned long rcu_seq_endval(unsigned long *sp) { return (*sp | RCU_SEQ_STATE_MASK) + 1; }

void rcu_seq_end(unsigned long *sp)
{
	smp_mb();
	WARN_ON_ONCE(!rcu_seq_state(*sp));
	WRITE_ONCE(*sp, rcu_seq_endval(sp));
}

unsigned long rcu_seq_snap(unsigned long *sp)
{
	unsigned long s = (READ_ONCE(*sp) + 2 * RCU_SEQ_STATE_MASK + 1) & ~RCU_SEQ_STATE_MASK;
	smp_mb();
	return s;
}
