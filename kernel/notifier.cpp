// Notifier chains. Links are published with release ordering so that a
// walker without the lock always sees a complete link.
#include <korva/notifier.h>
#include <korva/rcupdate.h>
#include <korva/system_state.h>

static int notifier_chain_register(notifier_block **nl, notifier_block *n)
{
	// Equal priorities run in registration order: insert after them.
	while (*nl && (*nl)->priority >= n->priority)
		nl = &(*nl)->next;
	n->next = *nl;
	rcu_assign_pointer(*nl, n);
	return 0;
}

static int notifier_chain_cond_register(notifier_block **nl, notifier_block *n)
{
	while (*nl && (*nl)->priority >= n->priority) {
		if (*nl == n)
			return 0;
		nl = &(*nl)->next;
	}
	n->next = *nl;
	rcu_assign_pointer(*nl, n);
	return 0;
}

static int notifier_chain_unregister(notifier_block **nl, notifier_block *n)
{
	for (; *nl; nl = &(*nl)->next) {
		if (*nl == n) {
			// n->next stays, so a walker standing on n can go on.
			rcu_assign_pointer(*nl, n->next);
			return 0;
		}
	}
	return -ENOENT;
}

static int notifier_call_chain(notifier_block **nl, unsigned long val, void *v, int nr_to_call,
			       int *nr_calls)
{
	int ret = NOTIFY_DONE;
	if (!nr_to_call)
		return ret;
	notifier_block *nb = rcu_dereference_raw(*nl);
	while (nb && nr_to_call) {
		// Read next first: the callback may unregister itself.
		notifier_block *next_nb = rcu_dereference_raw(nb->next);
		ret = nb->notifier_call(nb, val, v);
		if (nr_calls)
			(*nr_calls)++;
		if (ret & NOTIFY_STOP_MASK)
			break;
		nb = next_nb;
		nr_to_call--;
	}
	return ret;
}

int atomic_notifier_chain_register(atomic_notifier_head *nh, notifier_block *n)
{
	unsigned long flags;
	spin_lock_irqsave(&nh->lock, flags);
	int ret = notifier_chain_register(&nh->head, n);
	spin_unlock_irqrestore(&nh->lock, flags);
	return ret;
}

int atomic_notifier_chain_unregister(atomic_notifier_head *nh, notifier_block *n)
{
	unsigned long flags;
	spin_lock_irqsave(&nh->lock, flags);
	int ret = notifier_chain_unregister(&nh->head, n);
	spin_unlock_irqrestore(&nh->lock, flags);
	synchronize_rcu();
	return ret;
}

int __atomic_notifier_call_chain(atomic_notifier_head *nh, unsigned long val, void *v,
				 int nr_to_call, int *nr_calls)
{
	rcu_read_lock();
	int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
	rcu_read_unlock();
	return ret;
}

int atomic_notifier_call_chain(atomic_notifier_head *nh, unsigned long val, void *v)
{
	return __atomic_notifier_call_chain(nh, val, v, -1, nullptr);
}

// While the system boots nothing else runs, and the semaphore may not be
// usable yet: the boot-time changes go without it.
int blocking_notifier_chain_register(blocking_notifier_head *nh, notifier_block *n)
{
	if (unlikely(system_state == SYSTEM_BOOTING))
		return notifier_chain_register(&nh->head, n);
	down_write(&nh->rwsem);
	int ret = notifier_chain_register(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}

int blocking_notifier_chain_cond_register(blocking_notifier_head *nh, notifier_block *n)
{
	down_write(&nh->rwsem);
	int ret = notifier_chain_cond_register(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}

int blocking_notifier_chain_unregister(blocking_notifier_head *nh, notifier_block *n)
{
	if (unlikely(system_state == SYSTEM_BOOTING))
		return notifier_chain_unregister(&nh->head, n);
	down_write(&nh->rwsem);
	int ret = notifier_chain_unregister(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}

int __blocking_notifier_call_chain(blocking_notifier_head *nh, unsigned long val, void *v,
				   int nr_to_call, int *nr_calls)
{
	// An empty chain is answered without touching the lock.
	if (!rcu_dereference_raw(nh->head))
		return NOTIFY_DONE;
	down_read(&nh->rwsem);
	int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
	up_read(&nh->rwsem);
	return ret;
}

int blocking_notifier_call_chain(blocking_notifier_head *nh, unsigned long val, void *v)
{
	return __blocking_notifier_call_chain(nh, val, v, -1, nullptr);
}

int raw_notifier_chain_register(raw_notifier_head *nh, notifier_block *n)
{
	return notifier_chain_register(&nh->head, n);
}

int raw_notifier_chain_unregister(raw_notifier_head *nh, notifier_block *n)
{
	return notifier_chain_unregister(&nh->head, n);
}

int __raw_notifier_call_chain(raw_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
			      int *nr_calls)
{
	return notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
}

int raw_notifier_call_chain(raw_notifier_head *nh, unsigned long val, void *v)
{
	return __raw_notifier_call_chain(nh, val, v, -1, nullptr);
}

static ATOMIC_NOTIFIER_HEAD(die_chain);

int notify_die(die_val val, const char *str, pt_regs *regs, long err, int trap, int sig)
{
	die_args args = {regs, str, err, trap, sig};
	return atomic_notifier_call_chain(&die_chain, val, &args);
}

int register_die_notifier(notifier_block *nb)
{
	// INTERIM (docs/interim.md): vmalloc mappings live in the one set of
	// kernel page tables; until address spaces bring other page-table roots
	// there is none to synchronise them into first.
	return atomic_notifier_chain_register(&die_chain, nb);
}

int unregister_die_notifier(notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&die_chain, nb);
}
