// RCU torture: a writer replaces a shared element over and over and ages
// every removed element by one for each grace period that ends after its
// removal; readers on every CPU (some preempted inside their sections)
// check that what they read is never two or more grace periods past its
// removal and never freed. Callbacks queued on every CPU must not run
// before the grace period they waited for, and rcu_barrier must see them
// all. The writer mixes synchronize_rcu, call_rcu and the expedited wait.
//
// Length: "rcutorture.seconds=N" (default 6); tools/rcutorture runs it
// for longer.
#include <asm/processor.h>
#include <korva/cpumask.h>
#include <korva/init.h>
#include <korva/jiffies.h>
#include <korva/kstrtox.h>
#include <korva/ktest.h>
#include <korva/kthread.h>
#include <korva/prandom.h>
#include <korva/printk.h>
#include <korva/rcupdate.h>
#include <korva/sched.h>
#include <korva/slab.h>
#include <korva/smp.h>

#include "../rcu/tree.h"

static unsigned long rcutorture_seconds = 6;

static int __init rcutorture_seconds_setup(char *arg)
{
	unsigned long n;
	if (arg && !kstrtoul(arg, 0, &n) && n)
		rcutorture_seconds = n;
	return 0;
}
early_param("rcutorture.seconds", rcutorture_seconds_setup);

namespace {

constexpr int PIPE_LEN = 10;
constexpr int N_ELEMS = 64;

struct torture_elem {
	rcu_head rh;
	int pipe_count; // grace periods ended since removal
	int in_use;	// 1 between allocation and free
	bool on_removed;
};

torture_elem elems[N_ELEMS];
torture_elem *torture_current;
DEFINE_RAW_SPINLOCK(elems_lock);

struct torture_counts {
	atomic_t reads;
	atomic_t preempted_reads;
	atomic_t too_old;     // read two or more grace periods after removal
	atomic_t freed_read;  // read an element that had been freed
	atomic_t cbs_queued;
	atomic_t cbs_invoked;
	atomic_t cbs_early; // a callback ran before its grace period ended
	atomic_t writes;
	volatile bool stop;
	atomic_t readers_started;
	atomic_t readers_done;
};
torture_counts tc;

torture_elem *elem_alloc(void)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&elems_lock, flags);
	for (torture_elem &e : elems) {
		if (!e.in_use) {
			e.in_use = 1;
			e.pipe_count = 0;
			e.on_removed = false;
			raw_spin_unlock_irqrestore(&elems_lock, flags);
			return &e;
		}
	}
	raw_spin_unlock_irqrestore(&elems_lock, flags);
	return nullptr;
}

// One more grace period has ended for every removed element.
void age_removed(void)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&elems_lock, flags);
	for (torture_elem &e : elems) {
		if (!e.on_removed)
			continue;
		WRITE_ONCE(e.pipe_count, e.pipe_count + 1);
		if (e.pipe_count >= PIPE_LEN) {
			e.on_removed = false;
			WRITE_ONCE(e.in_use, 0);
		}
	}
	raw_spin_unlock_irqrestore(&elems_lock, flags);
}

struct torture_cb {
	rcu_head rh;
	unsigned long cookie;
};

void torture_cb_fn(rcu_head *rh)
{
	torture_cb *cb = container_of(rh, torture_cb, rh);
	// The root node shows a grace period's end first (the flavour's own
	// counter follows after the cleanup walk).
	if (!rcu_seq_done(&rcu_get_root(&rcu_preempt_state)->gp_seq, cb->cookie))
		atomic_inc(&tc.cbs_early);
	atomic_inc(&tc.cbs_invoked);
	kfree(cb);
}

void preempt_now(void)
{
	set_tsk_thread_flag(current, TIF_NEED_RESCHED);
	set_preempt_need_resched();
	preempt_disable();
	preempt_enable();
}

int torture_reader(void *arg)
{
	rnd_state rnd = {__seed(static_cast<u32>(reinterpret_cast<unsigned long>(arg)) * 7919 + 1, 2),
			 __seed(0x1234, 8), __seed(0x777, 16), __seed(0x99, 128)};
	atomic_inc(&tc.readers_started);
	while (!READ_ONCE(tc.stop)) {
		u32 r = prandom_u32_state(&rnd);
		rcu_read_lock();
		torture_elem *p = rcu_dereference(torture_current);
		if (p) {
			if (!READ_ONCE(p->in_use))
				atomic_inc(&tc.freed_read);
			for (u32 n = r % 256; n; n--)
				cpu_relax();
			if ((r & 0x1f) == 0) {
				preempt_now();
				atomic_inc(&tc.preempted_reads);
			}
			if (READ_ONCE(p->pipe_count) >= 2)
				atomic_inc(&tc.too_old);
			if (!READ_ONCE(p->in_use))
				atomic_inc(&tc.freed_read);
		}
		rcu_read_unlock();
		atomic_inc(&tc.reads);
		if ((r & 0x300) == 0) {
			auto *cb = static_cast<torture_cb *>(kmalloc(sizeof(torture_cb), GFP_KERNEL));
			if (cb) {
				cb->cookie = get_state_synchronize_rcu();
				atomic_inc(&tc.cbs_queued);
				call_rcu(&cb->rh, torture_cb_fn);
			}
		}
		if ((r & 0xc00) == 0) {
			set_current_state(TASK_INTERRUPTIBLE);
			schedule_timeout(1);
		}
	}
	atomic_inc(&tc.readers_done);
	return 0;
}

struct gp_waiter {
	rcu_head rh;
	completion done;
};

void gp_waiter_fn(rcu_head *rh) { complete(&container_of(rh, gp_waiter, rh)->done); }

void writer_one_gp(int kind)
{
	switch (kind) {
	case 0:
		synchronize_rcu();
		break;
	case 1: {
		gp_waiter w;
		init_completion(&w.done);
		call_rcu(&w.rh, gp_waiter_fn);
		wait_for_completion(&w.done);
		break;
	}
	case 2:
		synchronize_rcu_expedited();
		break;
	default:
		cond_synchronize_rcu(get_state_synchronize_rcu());
		break;
	}
}

} // namespace

KTEST(rcu_torture, readers_writer_callbacks)
{
	tc = {};
	for (torture_elem &e : elems)
		e = {};
	torture_current = nullptr;
	unsigned int ncpus = num_online_cpus();
	int nreaders = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		// Two readers per CPU, so one can be preempted by the other.
		for (int k = 0; k < 2; k++) {
			unsigned int slot = cpu * 2 + static_cast<unsigned int>(k);
			if (slot >= NR_CPUS)
				break;
			task_struct *t = kthread_create(torture_reader, reinterpret_cast<void *>(static_cast<unsigned long>(slot)),
							"rcu_torture_r%u", slot);
			KASSERT_FALSE(IS_ERR(t));
			kthread_bind(t, cpu);
			nreaders++;
			wake_up_process(t);
		}
	}
	while (atomic_read(&tc.readers_started) != nreaders)
		schedule_timeout_uninterruptible(1);
	unsigned long gp_before = rcu_get_gp_seq();
	unsigned long end = jiffies + rcutorture_seconds * HZ;
	int kind = 0;
	while (time_before(jiffies, end)) {
		torture_elem *n = elem_alloc();
		if (!n) {
			writer_one_gp(0);
			age_removed();
			continue;
		}
		torture_elem *old = xchg(&torture_current, n);
		if (old) {
			unsigned long flags;
			raw_spin_lock_irqsave(&elems_lock, flags);
			old->on_removed = true;
			raw_spin_unlock_irqrestore(&elems_lock, flags);
		}
		atomic_inc(&tc.writes);
		writer_one_gp(kind);
		kind = (kind + 1) & 3;
		age_removed();
	}
	WRITE_ONCE(tc.stop, true);
	while (atomic_read(&tc.readers_done) != nreaders)
		schedule_timeout_uninterruptible(1);
	rcu_barrier();
	unsigned long gps = rcu_seq_ctr(rcu_get_gp_seq() - gp_before);
	printk(KERN_INFO "rcu_torture: %u CPUs, %d writes, %lu grace periods, %d reads (%d preempted), %d callbacks\n",
	       ncpus, atomic_read(&tc.writes), gps, atomic_read(&tc.reads), atomic_read(&tc.preempted_reads),
	       atomic_read(&tc.cbs_invoked));
	KEXPECT_EQ(atomic_read(&tc.too_old), 0);
	KEXPECT_EQ(atomic_read(&tc.freed_read), 0);
	KEXPECT_EQ(atomic_read(&tc.cbs_early), 0);
	KEXPECT_EQ(atomic_read(&tc.cbs_invoked), atomic_read(&tc.cbs_queued));
	KEXPECT_TRUE(atomic_read(&tc.writes) > 10);
	KEXPECT_TRUE(atomic_read(&tc.preempted_reads) > 0);
}
