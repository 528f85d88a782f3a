// SRCU: grace periods wait for sleeping readers that started before them,
// callbacks run after a grace period and are waited for by srcu_barrier,
// and a short torture run: readers on every CPU never see an object whose
// grace period has ended.
#include "ktest_kthread.h"
#include <korva/atomic.h>
#include <korva/kthread.h>
#include <korva/ktest.h>
#include <korva/sched.h>
#include <korva/slab.h>
#include <korva/smp.h>
#include <korva/errno.h>
#include <korva/notifier_srcu.h>
#include <korva/srcu.h>

namespace {
DEFINE_STATIC_SRCU(ktest_srcu);

atomic_t cb_count;
void count_cb(rcu_head *) { atomic_inc(&cb_count); }

struct sleepy_reader {
	srcu_struct *sp;
	completion inside;
	completion release;
	bool done;
};

int sleepy_reader_fn(void *arg)
{
	auto *r = static_cast<sleepy_reader *>(arg);
	int idx = srcu_read_lock(r->sp);
	complete(&r->inside);
	wait_for_completion(&r->release);
	WRITE_ONCE(r->done, true);
	srcu_read_unlock(r->sp, idx);
	return ktest_sleep_until_stopped();
}

struct releaser {
	sleepy_reader *r;
};
void release_later(timer_list *t);
timer_list release_timer;
sleepy_reader *timer_reader;
void release_later(timer_list *) { complete(&timer_reader->release); }
} // namespace

KTEST(srcu, grace_period_waits_for_sleeping_reader)
{
	static sleepy_reader r;
	r.sp = &ktest_srcu;
	init_completion(&r.inside);
	init_completion(&r.release);
	r.done = false;
	task_struct *t = kthread_run(sleepy_reader_fn, &r, "srcu_reader");
	KASSERT_FALSE(IS_ERR(t));
	wait_for_completion(&r.inside);
	timer_reader = &r;
	timer_setup(&release_timer, release_later, 0);
	mod_timer(&release_timer, jiffies + 20);
	synchronize_srcu(&ktest_srcu);
	KEXPECT_TRUE(READ_ONCE(r.done));
	kthread_stop(t);
}

KTEST(srcu, callbacks_and_barrier)
{
	srcu_struct *sp = static_cast<srcu_struct *>(kzalloc(sizeof(srcu_struct), GFP_KERNEL));
	KASSERT_TRUE(sp != nullptr);
	KASSERT_EQ(init_srcu_struct(sp), 0);
	// Nothing queued: the barrier only drops its own count.
	srcu_barrier(sp);
	atomic_set(&cb_count, 0);
	static rcu_head heads[8];
	for (rcu_head &h : heads)
		call_srcu(sp, &h, count_cb);
	srcu_barrier(sp);
	KEXPECT_EQ(atomic_read(&cb_count), 8);
	unsigned long before = srcu_batches_completed(sp);
	synchronize_srcu_expedited(sp);
	KEXPECT_GE(srcu_batches_completed(sp), before + 1);
	int flags = 7;
	unsigned long seq = 0;
	srcutorture_get_gp_data(3, sp, &flags, &seq);
	KEXPECT_EQ(flags, 7);
	srcutorture_get_gp_data(4, sp, &flags, &seq);
	KEXPECT_EQ(flags, 0);
	cleanup_srcu_struct(sp);
	KEXPECT_EQ(sp->sda, nullptr);
	kfree(sp);
}

namespace {
struct torture_obj {
	rcu_head rh;
	int alive;
};
torture_obj *torture_ptr;
srcu_struct torture_srcu;
atomic_t torture_errors, torture_reads, torture_stop, torture_frees;

void torture_free(rcu_head *rh)
{
	torture_obj *o = container_of(rh, torture_obj, rh);
	o->alive = 0;
	atomic_inc(&torture_frees);
	kfree(o);
}

int torture_reader(void *)
{
	unsigned long n = 0;
	while (!atomic_read(&torture_stop)) {
		int idx = srcu_read_lock(&torture_srcu);
		torture_obj *o = srcu_dereference(torture_ptr, &torture_srcu);
		if (o && READ_ONCE(o->alive) != 1)
			atomic_inc(&torture_errors);
		if (++n % 8 == 0)
			schedule_timeout_uninterruptible(1);
		if (o && READ_ONCE(o->alive) != 1)
			atomic_inc(&torture_errors);
		srcu_read_unlock(&torture_srcu, idx);
		atomic_inc(&torture_reads);
	}
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}
} // namespace

KTEST(srcu, torture)
{
	KASSERT_EQ(init_srcu_struct(&torture_srcu), 0);
	atomic_set(&torture_errors, 0);
	atomic_set(&torture_reads, 0);
	atomic_set(&torture_stop, 0);
	atomic_set(&torture_frees, 0);
	static task_struct *readers[16];
	int nr = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		for (int i = 0; i < 2 && nr < 16; i++) {
			task_struct *t = kthread_create(torture_reader, nullptr, "srcu_torture/%u", cpu);
			KASSERT_FALSE(IS_ERR(t));
			kthread_bind(t, cpu);
			wake_up_process(t);
			readers[nr++] = t;
		}
	}
	constexpr int updates = 200;
	for (int i = 0; i < updates; i++) {
		auto *o = static_cast<torture_obj *>(kzalloc(sizeof(torture_obj), GFP_KERNEL));
		KASSERT_TRUE(o != nullptr);
		o->alive = 1;
		torture_obj *old = torture_ptr;
		rcu_assign_pointer(torture_ptr, o);
		if (old) {
			if (i % 3 == 0) {
				synchronize_srcu(&torture_srcu);
				torture_free(&old->rh);
			} else {
				call_srcu(&torture_srcu, &old->rh, torture_free);
			}
		}
		if (i % 16 == 0)
			schedule_timeout_uninterruptible(1);
	}
	atomic_set(&torture_stop, 1);
	for (int i = 0; i < nr; i++)
		kthread_stop(readers[i]);
	srcu_barrier(&torture_srcu);
	KEXPECT_EQ(atomic_read(&torture_errors), 0);
	KEXPECT_EQ(atomic_read(&torture_frees), updates - 1);
	KEXPECT_GT(atomic_read(&torture_reads), 0);
	KTEST_INFO("srcu torture: %d reads, %d grace periods\n", atomic_read(&torture_reads),
		   static_cast<int>(srcu_batches_completed(&torture_srcu)));
	torture_obj *last = torture_ptr;
	torture_ptr = nullptr;
	kfree(last);
	cleanup_srcu_struct(&torture_srcu);
}

namespace {
int chain_seen[4], chain_n;
int chain_cb(notifier_block *nb, unsigned long val, void *)
{
	chain_seen[chain_n++] = nb->priority;
	return val == 2 && nb->priority == 5 ? NOTIFY_STOP : NOTIFY_OK;
}
} // namespace

KTEST(srcu, notifier_chain)
{
	static srcu_notifier_head nh;
	srcu_init_notifier_head(&nh);
	static notifier_block a, b;
	a.notifier_call = chain_cb;
	a.priority = 1;
	b.notifier_call = chain_cb;
	b.priority = 5;
	KEXPECT_EQ(srcu_notifier_chain_register(&nh, &a), 0);
	KEXPECT_EQ(srcu_notifier_chain_register(&nh, &b), 0);
	chain_n = 0;
	KEXPECT_EQ(srcu_notifier_call_chain(&nh, 1, nullptr), NOTIFY_OK);
	KEXPECT_EQ(chain_n, 2);
	KEXPECT_EQ(chain_seen[0], 5);
	chain_n = 0;
	KEXPECT_EQ(srcu_notifier_call_chain(&nh, 2, nullptr), NOTIFY_STOP);
	KEXPECT_EQ(chain_n, 1);
	KEXPECT_EQ(srcu_notifier_chain_unregister(&nh, &b), 0);
	KEXPECT_EQ(srcu_notifier_chain_unregister(&nh, &b), -ENOENT);
	chain_n = 0;
	srcu_notifier_call_chain(&nh, 2, nullptr);
	KEXPECT_EQ(chain_n, 1);
	KEXPECT_EQ(chain_seen[0], 1);
	cleanup_srcu_struct(&nh.srcu);
}
