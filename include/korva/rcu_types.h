#pragma once
// The callback record of read-copy-update, for headers that embed one
// without needing the read-side API.
struct rcu_head {
	rcu_head *next;
	void (*func)(rcu_head *head);
};
using rcu_callback_t = void (*)(rcu_head *head);
