// SRCU notifier chains. The list itself is changed with the raw chain's
// operations on a view of the head: one writer at a time (the mutex), and
// every pointer store publishes for readers the same way.
#include <korva/bug.h>
#include <korva/notifier_srcu.h>
#include <korva/system_state.h>

void srcu_init_notifier_head(srcu_notifier_head *nh)
{
	mutex_init(&nh->mutex);
	BUG_ON(init_srcu_struct(&nh->srcu) < 0);
	nh->head = nullptr;
}

template <typename F> static int with_view(srcu_notifier_head *nh, F op)
{
	raw_notifier_head view = {READ_ONCE(nh->head)};
	int ret = op(&view);
	rcu_assign_pointer(nh->head, view.head);
	return ret;
}

int srcu_notifier_chain_register(srcu_notifier_head *nh, notifier_block *n)
{
	auto reg = [n](raw_notifier_head *v) { return raw_notifier_chain_register(v, n); };
	// Nothing else runs during early boot, and the mutex may not work yet.
	if (unlikely(system_state == SYSTEM_BOOTING))
		return with_view(nh, reg);
	mutex_lock(&nh->mutex);
	int ret = with_view(nh, reg);
	mutex_unlock(&nh->mutex);
	return ret;
}

int srcu_notifier_chain_unregister(srcu_notifier_head *nh, notifier_block *n)
{
	auto unreg = [n](raw_notifier_head *v) { return raw_notifier_chain_unregister(v, n); };
	if (unlikely(system_state == SYSTEM_BOOTING))
		return with_view(nh, unreg);
	mutex_lock(&nh->mutex);
	int ret = with_view(nh, unreg);
	mutex_unlock(&nh->mutex);
	synchronize_srcu(&nh->srcu);
	return ret;
}

int __srcu_notifier_call_chain(srcu_notifier_head *nh, unsigned long val, void *v, int nr_to_call, int *nr_calls)
{
	int idx = srcu_read_lock(&nh->srcu);
	raw_notifier_head view = {srcu_dereference(nh->head, &nh->srcu)};
	int ret = __raw_notifier_call_chain(&view, val, v, nr_to_call, nr_calls);
	srcu_read_unlock(&nh->srcu, idx);
	return ret;
}

int srcu_notifier_call_chain(srcu_notifier_head *nh, unsigned long val, void *v)
{
	return __srcu_notifier_call_chain(nh, val, v, -1, nullptr);
}
