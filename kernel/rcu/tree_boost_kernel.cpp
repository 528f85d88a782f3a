// Priority boosting of readers preempted inside read-side sections.
#include <korva/jiffies.h>

#include "tree.h"

// INTERIM (docs/interim.md): no "rcub/%d" threads yet: a preempted reader
// that holds up a grace period keeps its own priority.
void rcu_initiate_boost(rcu_node *rnp, unsigned long flags) { raw_spin_unlock_irqrestore_rcu_node(rnp, flags); }
void rcu_spawn_one_boost_kthread(rcu_state *, rcu_node *) {}
void rcu_boost_kthread_setaffinity(rcu_node *, int) {}
void rcu_spawn_boost_kthreads(void) {}
void rcu_preempt_boost_start_gp(rcu_node *rnp) { rnp->boost_time = jiffies + 125; }
