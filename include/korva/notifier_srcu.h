#pragma once
// SRCU notifier chains: walked under a sleepable-RCU read section of the
// head's own domain, changed under a mutex; unregistering waits for the
// domain's grace period, so a walk never runs a link after it is gone.
#include <korva/mutex.h>
#include <korva/notifier.h>
#include <korva/srcu.h>

struct srcu_notifier_head {
	struct mutex mutex;
	srcu_struct srcu;
	notifier_block *head;
};

void srcu_init_notifier_head(srcu_notifier_head *nh);
int srcu_notifier_chain_register(srcu_notifier_head *nh, notifier_block *nb);
int srcu_notifier_chain_unregister(srcu_notifier_head *nh, notifier_block *nb);
int __srcu_notifier_call_chain(srcu_notifier_head *nh, unsigned long val, void *v, int nr_to_call, int *nr_calls);
int srcu_notifier_call_chain(srcu_notifier_head *nh, unsigned long val, void *v);
