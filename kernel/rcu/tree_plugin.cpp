// The preemptible read side: per-task nesting, readers switched out inside
// a section queued on their CPU's leaf, and the work of the outermost
// unlock of such a reader.
#include <korva/bug.h>
#include <korva/interrupt.h>
#include <korva/jiffies.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/smp.h>

#include "tree.h"

// Out-of-line forms of the inline read side, for callers that need an
// address.
__section(".text") void __rcu_read_lock(void) { rcu_read_lock(); }
__section(".text") void __rcu_read_unlock(void) { rcu_read_unlock(); }

static list_head *rcu_next_node_entry(task_struct *t, rcu_node *rnp)
{
	list_head *np = t->rcu_node_entry.next;
	if (np == &rnp->blkd_tasks)
		np = nullptr;
	return np;
}

bool sync_rcu_preempt_exp_done(rcu_node *rnp) { return rnp->exp_tasks == nullptr && READ_ONCE(rnp->expmask) == 0; }

void rcu_read_unlock_special(task_struct *t)
{
	if (in_nmi())
		return;
	unsigned long flags;
	local_irq_save(flags);
	task_struct::rcu_special special;
	special.s = t->rcu_read_unlock_special.s;

	if (special.b.need_qs) {
		rcu_preempt_qs();
		t->rcu_read_unlock_special.b.need_qs = false;
		if (!t->rcu_read_unlock_special.s) {
			local_irq_restore(flags);
			return;
		}
	}
	if (special.b.exp_need_qs) {
		WARN_ON_ONCE(special.b.blocked);
		t->rcu_read_unlock_special.b.exp_need_qs = false;
		rcu_report_exp_rdp(&rcu_preempt_state, this_cpu_ptr(&rcu_preempt_data), true);
		if (!t->rcu_read_unlock_special.s) {
			local_irq_restore(flags);
			return;
		}
	}
	// Soft interrupts run in threads here, where a reader may have been
	// preempted like any other: only a hard-interrupt handler cannot have
	// blocked, and its state is left for the task it interrupted.
	if (in_irq()) {
		printk(KERN_ALERT "rcu: ->rcu_read_unlock_special: %#x (b: %d, enq: %d nq: %d)\n",
		       t->rcu_read_unlock_special.s, t->rcu_read_unlock_special.b.blocked,
		       t->rcu_read_unlock_special.b.exp_need_qs, t->rcu_read_unlock_special.b.need_qs);
		local_irq_restore(flags);
		return;
	}
	if (special.b.blocked) {
		t->rcu_read_unlock_special.b.blocked = false;
		rcu_node *rnp = t->rcu_blocked_node;
		raw_spin_lock_rcu_node(rnp);
		WARN_ON_ONCE(rnp != t->rcu_blocked_node);
		WARN_ON_ONCE(!rcu_is_leaf_node(rnp));
		bool empty_norm = !rcu_preempt_blocked_readers_cgp(rnp);
		WARN_ON_ONCE(rnp->completedqs == rnp->gp_seq && (!empty_norm || rnp->qsmask));
		bool empty_exp = sync_rcu_preempt_exp_done(rnp);
		smp_mb();
		list_head *np = rcu_next_node_entry(t, rnp);
		list_del_init(&t->rcu_node_entry);
		t->rcu_blocked_node = nullptr;
		if (&t->rcu_node_entry == rnp->gp_tasks)
			rnp->gp_tasks = np;
		if (&t->rcu_node_entry == rnp->exp_tasks)
			rnp->exp_tasks = np;
		if (&t->rcu_node_entry == rnp->boost_tasks)
			rnp->boost_tasks = np;
		bool drop_boost_mutex = rt_mutex_owner(&rnp->boost_mtx) == t;
		bool empty_exp_now = sync_rcu_preempt_exp_done(rnp);
		if (!empty_norm && !rcu_preempt_blocked_readers_cgp(rnp))
			rcu_report_unblock_qs_rnp(&rcu_preempt_state, rnp, flags);
		else
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		if (drop_boost_mutex)
			rt_mutex_futex_unlock(&rnp->boost_mtx);
		if (!empty_exp && empty_exp_now)
			rcu_report_exp_rnp(&rcu_preempt_state, rnp, true);
	} else {
		local_irq_restore(flags);
	}
}

static void rcu_preempt_ctxt_queue(rcu_node *rnp, rcu_data *rdp)
{
	task_struct *t = current;
	int blkd_state = (rnp->gp_tasks ? 8 : 0) + (rnp->exp_tasks ? 4 : 0) + ((rnp->qsmask & rdp->grpmask) ? 2 : 0) +
			 ((rnp->expmask & rdp->grpmask) ? 1 : 0);
	switch (blkd_state) {
	case 0:
	case 4:
	case 6:
	case 8:
	case 12:
		list_add(&t->rcu_node_entry, &rnp->blkd_tasks);
		break;
	case 1:
	case 2:
	case 3:
	case 9:
	case 11:
	case 15:
		list_add_tail(&t->rcu_node_entry, &rnp->blkd_tasks);
		break;
	case 5:
	case 7:
	case 13:
		list_add(&t->rcu_node_entry, rnp->exp_tasks);
		break;
	case 10:
	case 14:
		list_add(&t->rcu_node_entry, rnp->gp_tasks);
		break;
	default:
		WARN_ON_ONCE(1);
		break;
	}
	if (!rnp->gp_tasks && (blkd_state & 2)) {
		rnp->gp_tasks = &t->rcu_node_entry;
		WARN_ON_ONCE(rnp->completedqs == rnp->gp_seq);
	}
	if (!rnp->exp_tasks && (blkd_state & 1))
		rnp->exp_tasks = &t->rcu_node_entry;
	WARN_ON_ONCE(!(blkd_state & 2) != !(rnp->qsmask & rdp->grpmask));
	WARN_ON_ONCE(!(blkd_state & 1) != !(rnp->expmask & rdp->grpmask));
	raw_spin_unlock_rcu_node(rnp);
	if ((blkd_state & 1) && t->rcu_read_unlock_special.b.exp_need_qs) {
		t->rcu_read_unlock_special.b.exp_need_qs = false;
		rcu_report_exp_rdp(&rcu_preempt_state, rdp, true);
	} else {
		WARN_ON_ONCE(t->rcu_read_unlock_special.b.exp_need_qs);
	}
}

void rcu_preempt_note_context_switch(bool preempt)
{
	task_struct *t = current;
	WARN_ON_ONCE(!preempt && t->rcu_read_lock_nesting > 0 && !t->sleeping_lock);
	if (t->rcu_read_lock_nesting > 0 && !t->rcu_read_unlock_special.b.blocked) {
		rcu_data *rdp = this_cpu_ptr(&rcu_preempt_data);
		rcu_node *rnp = rdp->mynode;
		raw_spin_lock_rcu_node(rnp);
		t->rcu_read_unlock_special.b.blocked = true;
		t->rcu_blocked_node = rnp;
		WARN_ON_ONCE((rdp->grpmask & rcu_rnp_online_cpus(rnp)) == 0);
		WARN_ON_ONCE(!list_empty(&t->rcu_node_entry));
		rcu_preempt_ctxt_queue(rnp, rdp);
	} else if (t->rcu_read_lock_nesting < 0 && t->rcu_read_unlock_special.s) {
		rcu_read_unlock_special(t);
	}
	rcu_preempt_qs();
}

void rcu_preempt_check_callbacks(void)
{
	rcu_state *rsp = &rcu_preempt_state;
	task_struct *t = current;
	if (t->rcu_read_lock_nesting == 0) {
		rcu_preempt_qs();
		return;
	}
	rcu_data *rdp = this_cpu_ptr(&rcu_preempt_data);
	if (t->rcu_read_lock_nesting > 0 && READ_ONCE(rdp->core_needs_qs) && rdp->cpu_no_qs.b.norm &&
	    !t->rcu_read_unlock_special.b.need_qs && time_after(jiffies, rsp->gp_start + HZ))
		t->rcu_read_unlock_special.b.need_qs = true;
}

void exit_rcu(void)
{
	task_struct *t = current;
	if (likely(list_empty(&t->rcu_node_entry)))
		return;
	t->rcu_read_lock_nesting = 1;
	barrier();
	t->rcu_read_unlock_special.b.blocked = true;
	__rcu_read_unlock();
}

void dump_blkd_tasks(rcu_state *rsp, rcu_node *rnp, int ncheck)
{
	const char *fn = "dump_blkd_tasks";
	printk(KERN_INFO "rcu: %s: grp: %d-%d level: %d ->gp_seq %ld ->completedqs %ld\n", fn, rnp->grplo,
	       rnp->grphi, rnp->level, static_cast<long>(rnp->gp_seq), static_cast<long>(rnp->completedqs));
	for (rcu_node *rnp1 = rnp; rnp1; rnp1 = rnp1->parent)
		printk(KERN_INFO "rcu: %s: %d:%d ->qsmask %#lx ->qsmaskinit %#lx ->qsmaskinitnext %#lx\n", fn,
		       rnp1->grplo, rnp1->grphi, rnp1->qsmask, rnp1->qsmaskinit, rnp1->qsmaskinitnext);
	printk(KERN_INFO "rcu: %s: ->gp_tasks %p ->boost_tasks %p ->exp_tasks %p\n", fn, rnp->gp_tasks,
	       rnp->boost_tasks, rnp->exp_tasks);
	printk(KERN_INFO "rcu: %s: ->blkd_tasks", fn);
	int i = 0;
	for (list_head *lhp = rnp->blkd_tasks.next; lhp != &rnp->blkd_tasks && i < ncheck; lhp = lhp->next, i++)
		printk(KERN_CONT " %p", lhp);
	printk(KERN_CONT "\n");
	for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++) {
		rcu_data *rdp = per_cpu_ptr(rsp->rda, static_cast<unsigned int>(cpu));
		bool onl = (rdp->grpmask & rcu_rnp_online_cpus(rnp)) != 0;
		printk(KERN_INFO "rcu: \t%d: %c online: %ld(%d) offline: %ld(%d)\n", cpu, onl ? 'o' : '.',
		       static_cast<long>(rdp->rcu_onl_gp_seq), rdp->rcu_onl_gp_flags,
		       static_cast<long>(rdp->rcu_ofl_gp_seq), rdp->rcu_ofl_gp_flags);
	}
}
