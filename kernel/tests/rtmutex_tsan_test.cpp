// Sleeping locks with host threads standing in for tasks (each thread is
// one CPU running one task): priority inheritance along a chain, hand-over
// order, both deadlock-detection modes, a chain longer than max_lock_depth,
// timed waits, the kept task state of spinlock waiters, semaphores and
// rw-semaphores, and a mixed stress run.
#include "../../lib/tests/log_capture.h"
#include "lock_test_tasks.h"

#include <asm/processor.h>
#include <korva/errno.h>
#include <korva/hrtimer.h>
#include <korva/ktest.h>
#include <korva/mutex.h>
#include <korva/rwlock.h>
#include <korva/semaphore.h>

void host_set_signal(task_struct *p, int sig);
void host_start_cpu_detached(unsigned int cpu, void (*fn)(void *), void *arg);

namespace {

constexpr int MAXT = 6;

struct world {
	task_struct tasks[MAXT];
	int stage;
	int order[MAXT];
	int next;
};

void set_stage(world *w, int s) { __atomic_store_n(&w->stage, s, __ATOMIC_RELEASE); }
void wait_stage(world *w, int s)
{
	while (__atomic_load_n(&w->stage, __ATOMIC_ACQUIRE) < s)
		cpu_relax();
}

rt_mutex *blocked_on(task_struct *p)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	rt_mutex_waiter *w = p->pi_blocked_on;
	rt_mutex *lock = rt_mutex_real_waiter(w) ? w->lock : nullptr;
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	return lock;
}
void wait_blocked(task_struct *p, rt_mutex *lock)
{
	while (blocked_on(p) != lock)
		cpu_relax();
}
void wait_prio(task_struct *p, int prio)
{
	while (prio_of(p) != prio)
		cpu_relax();
}

void setup(world *w, unsigned int ntasks, const int *prios)
{
	host_percpu_setup(ntasks);
	for (unsigned int i = 0; i < ntasks; i++)
		lock_test_task_init(&w->tasks[i], "task", prios[i]);
}
void become(world *w, unsigned int cpu) { this_cpu_write(current_task, &w->tasks[cpu]); }

// L (120) holds A; M (110) holds B and waits for A; H (90) waits for B.
struct chain_world : world {
	rt_mutex a, b;
	int l_boosted, m_prio_on_a, m_prio_after, l_prio_after;
};
void chain_task(unsigned int cpu, void *p)
{
	chain_world *w = static_cast<chain_world *>(p);
	become(w, cpu);
	task_struct *L = &w->tasks[0], *M = &w->tasks[1], *H = &w->tasks[2];
	switch (cpu) {
	case 0:
		rt_mutex_lock(&w->a);
		set_stage(w, 1);
		wait_blocked(H, &w->b);
		// The boost of H travels through M to L.
		wait_prio(L, 90);
		w->l_boosted = prio_of(L);
		rt_mutex_unlock(&w->a);
		w->l_prio_after = prio_of(L);
		break;
	case 1:
		wait_stage(w, 1);
		rt_mutex_lock(&w->b);
		set_stage(w, 2);
		rt_mutex_lock(&w->a);
		w->m_prio_on_a = prio_of(M);
		rt_mutex_unlock(&w->a);
		rt_mutex_unlock(&w->b);
		w->m_prio_after = prio_of(M);
		break;
	case 2:
		wait_stage(w, 2);
		wait_blocked(M, &w->a);
		rt_mutex_lock(&w->b);
		rt_mutex_unlock(&w->b);
		break;
	}
}

// The owner releases once every waiter has queued; waiters record the
// order in which they got the lock.
struct order_world : world {
	mutex m;
	unsigned int nwaiters;
};
void order_task(unsigned int cpu, void *p)
{
	order_world *w = static_cast<order_world *>(p);
	become(w, cpu);
	if (cpu == 0) {
		mutex_lock(&w->m);
		set_stage(w, 1);
		wait_blocked(&w->tasks[w->nwaiters], &w->m.lock);
		mutex_unlock(&w->m);
		return;
	}
	wait_stage(w, 1);
	if (cpu > 1)
		wait_blocked(&w->tasks[cpu - 1], &w->m.lock);
	mutex_lock(&w->m);
	w->order[w->next++] = static_cast<int>(cpu);
	mutex_unlock(&w->m);
}

} // namespace

KTEST(rtmutex_host, boost_travels_along_a_chain)
{
	static chain_world w;
	const int prios[] = {120, 110, 90};
	setup(&w, 3, prios);
	__rt_mutex_init(&w.a, nullptr, nullptr);
	__rt_mutex_init(&w.b, nullptr, nullptr);
	host_run_cpus(3, chain_task, &w);
	KEXPECT_EQ(w.l_boosted, 90);
	KEXPECT_EQ(w.l_prio_after, 120);
	// M took A while H still waited for B.
	KEXPECT_EQ(w.m_prio_on_a, 90);
	KEXPECT_EQ(w.m_prio_after, 110);
	KEXPECT_EQ(owner_word(&w.a), 0ul);
	KEXPECT_EQ(owner_word(&w.b), 0ul);
}

KTEST(rtmutex_host, hand_over_in_priority_then_arrival_order)
{
	struct row {
		int prios[5];
		unsigned int n;
		int expect[4];
	};
	static const row rows[] = {
		{{120, 120, 120, 120}, 3, {1, 2, 3}},
		{{120, 120, 120, 120, 100}, 4, {4, 1, 2, 3}},
	};
	for (const row &r : rows) {
		static order_world w;
		w = order_world{};
		setup(&w, r.n + 1, r.prios);
		mutex_init(&w.m);
		w.nwaiters = r.n;
		host_run_cpus(r.n + 1, order_task, &w);
		for (unsigned int i = 0; i < r.n; i++)
			KEXPECT_EQ(w.order[i], r.expect[i]);
	}
}

namespace {
// A holds L1 and waits for L2; B (more important) holds L2 and takes L1 with
// a plain lock: B reports the deadlock and sleeps for ever.
struct deadlock_world : world {
	rt_mutex l1, l2;
};
void deadlock_a(void *p)
{
	deadlock_world *w = static_cast<deadlock_world *>(p);
	become(w, 1);
	rt_mutex_lock(&w->l1);
	set_stage(w, 1);
	wait_stage(w, 2);
	rt_mutex_lock(&w->l2); // never returns
}
void deadlock_b(void *p)
{
	deadlock_world *w = static_cast<deadlock_world *>(p);
	become(w, 2);
	wait_stage(w, 1);
	rt_mutex_lock(&w->l2);
	set_stage(w, 2);
	wait_blocked(&w->tasks[1], &w->l2);
	rt_mutex_lock(&w->l1); // never returns
}
bool parked_for_ever(task_struct *p)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	bool parked = __atomic_load_n(&p->state, __ATOMIC_RELAXED) == TASK_INTERRUPTIBLE && !p->pi_blocked_on;
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	return parked;
}
} // namespace

KTEST(rtmutex_host, plain_lock_deadlock_parks_the_task)
{
	static deadlock_world w;
	const int prios[] = {120, 120, 90};
	setup(&w, 3, prios);
	__rt_mutex_init(&w.l1, nullptr, nullptr);
	__rt_mutex_init(&w.l2, nullptr, nullptr);
	host_start_cpu_detached(1, deadlock_a, &w);
	host_start_cpu_detached(2, deadlock_b, &w);
	while (!parked_for_ever(&w.tasks[2]))
		cpu_relax();
	// B's waiter is gone and A is deboosted; L1 stays usable (its
	// wait_lock was not kept by the parked task) and still belongs to A.
	unsigned long flags;
	KEXPECT_TRUE(raw_spin_trylock(&w.l1.wait_lock));
	KEXPECT_FALSE(rt_mutex_has_waiters(&w.l1));
	KEXPECT_EQ(rt_mutex_owner(&w.l1), &w.tasks[1]);
	raw_spin_unlock(&w.l1.wait_lock);
	raw_spin_lock_irqsave(&w.tasks[1].pi_lock, flags);
	int a_prio = w.tasks[1].prio;
	raw_spin_unlock_irqrestore(&w.tasks[1].pi_lock, flags);
	KEXPECT_EQ(a_prio, 120);
	KEXPECT_EQ(blocked_on(&w.tasks[1]), &w.l2);
}

namespace {
void relock(void *p)
{
	deadlock_world *w = static_cast<deadlock_world *>(p);
	become(w, 0);
	rt_mutex_lock(&w->l1);
	rt_mutex_lock(&w->l1); // never returns
}
} // namespace

// Taking a held rt_mutex again is a deadlock of one task.
KTEST(rtmutex_host, relocking_parks_the_task)
{
	static deadlock_world w;
	const int prios[] = {120, 120};
	setup(&w, 2, prios); // the test runs as CPU 0, the task as CPU 1
	__rt_mutex_init(&w.l1, nullptr, nullptr);
	host_start_cpu_detached(1, relock, &w);
	while (!parked_for_ever(&w.tasks[0]))
		cpu_relax();
	KEXPECT_EQ(rt_mutex_owner(&w.l1), &w.tasks[0]);
	KEXPECT_FALSE(rt_mutex_has_waiters(&w.l1));
	KEXPECT_FALSE(raw_spin_is_locked(&w.l1.wait_lock));
}

// The same situation through the proxy start returns -EDEADLK, whatever the
// priorities (full detection).
KTEST(rtmutex_host, proxy_deadlock_is_returned)
{
	host_percpu_setup(1);
	const int b_prios[] = {90, 120, 130};
	for (int b_prio : b_prios) {
		task_struct a, b, me;
		lock_test_task_init(&a, "a", 120);
		lock_test_task_init(&b, "b", b_prio);
		lock_test_task_init(&me, "me", 120);
		as_task as(&me);
		rt_mutex l1, l2;
		rt_mutex_waiter wa, wb;
		rt_mutex_init_waiter(&wa, false);
		rt_mutex_init_waiter(&wb, false);
		rt_mutex_init_proxy_locked(&l1, &a);
		rt_mutex_init_proxy_locked(&l2, &b);
		KASSERT_EQ(rt_mutex_start_proxy_lock(&l2, &wa, &a), 0);
		KEXPECT_EQ(rt_mutex_start_proxy_lock(&l1, &wb, &b), -EDEADLK);
		KEXPECT_FALSE(rt_mutex_has_waiters(&l1));
		KEXPECT_TRUE(b.pi_blocked_on == nullptr);
		KEXPECT_EQ(prio_of(&a), 120);
		KEXPECT_EQ(a.pi_blocked_on, &wa);
	}
}

namespace {
constexpr int CHAIN = 1028;
struct long_chain {
	task_struct tasks[CHAIN + 1];
	rt_mutex locks[CHAIN + 1];
	rt_mutex_waiter waiters[CHAIN + 1];
};
} // namespace

// Task i+1 waits for lock i, owned by task i. Blocking task 1,026 on lock
// 1,025 makes the walk follow 1,025 locks down to task 0: one more step
// than the limit allows.
KTEST(rtmutex_host, chain_longer_than_max_lock_depth)
{
	host_percpu_setup(1);
	static long_chain c;
	task_struct me;
	lock_test_task_init(&me, "me", 120);
	as_task as(&me);
	for (int i = 0; i <= CHAIN; i++) {
		lock_test_task_init(&c.tasks[i], "chain", 120);
		rt_mutex_init_proxy_locked(&c.locks[i], &c.tasks[i]);
		rt_mutex_init_waiter(&c.waiters[i], false);
	}
	KEXPECT_EQ(max_lock_depth, 1024);
	static log_capture cap;
	cap.start();
	int first_refused = 0;
	for (int i = 1; i < CHAIN && !first_refused; i++) {
		int ret = rt_mutex_start_proxy_lock(&c.locks[i - 1], &c.waiters[i], &c.tasks[i]);
		if (ret)
			first_refused = i;
		KEXPECT_TRUE(ret == 0 || ret == -EDEADLK);
	}
	KEXPECT_EQ(first_refused, 1026);
	KEXPECT_TRUE(c.tasks[1026].pi_blocked_on == nullptr);
	KEXPECT_FALSE(rt_mutex_has_waiters(&c.locks[1025]));
	// With a higher limit the same block succeeds; with a lower one the
	// walk is refused again (and the message names the new limit).
	max_lock_depth = 2000;
	KEXPECT_EQ(rt_mutex_start_proxy_lock(&c.locks[1025], &c.waiters[1026], &c.tasks[1026]), 0);
	max_lock_depth = 10;
	KEXPECT_EQ(rt_mutex_start_proxy_lock(&c.locks[1026], &c.waiters[1027], &c.tasks[1027]), -EDEADLK);
	max_lock_depth = 1024;
	cap.stop();
	KEXPECT_TRUE(cap.has("Maximum lock depth 1024 reached task: chain ("));
	KEXPECT_TRUE(cap.has("Maximum lock depth 10 reached task: chain ("));
	KEXPECT_EQ(cap.count("Maximum lock depth"), 2ul);
}

namespace {
struct timed_world : world {
	rt_mutex lock;
	hrtimer_sleeper sleeper;
	int result, owner_prio_after;
	unsigned long word_after;
	bool timer_queued_after;
};
hrtimer_restart never_fires(hrtimer *) { return HRTIMER_NORESTART; }
void timed_task(unsigned int cpu, void *p)
{
	timed_world *w = static_cast<timed_world *>(p);
	become(w, cpu);
	if (cpu == 0) {
		rt_mutex_lock(&w->lock);
		set_stage(w, 1);
		wait_prio(&w->tasks[0], 90);
		// The timer fires: what the sleeper's timer function does.
		__atomic_store_n(&w->sleeper.task, nullptr, __ATOMIC_RELEASE);
		wake_up_process(&w->tasks[1]);
		wait_stage(w, 2);
		w->owner_prio_after = prio_of(&w->tasks[0]);
		w->word_after = owner_word(&w->lock);
		rt_mutex_unlock(&w->lock);
		return;
	}
	wait_stage(w, 1);
	// The lock arms the sleeper's timer itself; it is set far enough out
	// that only the stand-in expiry above ends the wait.
	if (!this_cpu_ptr(&hrtimer_bases)->clock_base[0].cpu_base)
		hrtimers_prepare_cpu(cpu);
	hrtimer_init(&w->sleeper.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	w->sleeper.timer.function = never_fires;
	hrtimer_set_expires(&w->sleeper.timer, KTIME_MAX);
	__atomic_store_n(&w->sleeper.task, &w->tasks[1], __ATOMIC_RELEASE);
	w->result = rt_mutex_timed_lock(&w->lock, &w->sleeper);
	w->timer_queued_after = hrtimer_is_queued(&w->sleeper.timer);
	set_stage(w, 2);
}
} // namespace

KTEST(rtmutex_host, timed_lock_expires)
{
	static timed_world w;
	const int prios[] = {120, 90};
	setup(&w, 2, prios);
	__rt_mutex_init(&w.lock, nullptr, nullptr);
	host_run_cpus(2, timed_task, &w);
	KEXPECT_EQ(w.result, -ETIMEDOUT);
	KEXPECT_FALSE(w.timer_queued_after);
	KEXPECT_EQ(w.owner_prio_after, 120);
	KEXPECT_EQ(w.word_after, reinterpret_cast<unsigned long>(&w.tasks[0]));
	KEXPECT_EQ(owner_word(&w.lock), 0ul);
}

namespace {
// A task prepares to sleep, then takes a contended spinlock.
struct state_world : world {
	spinlock_t lock;
	bool send_wakeup;
	long state_on_return;
	int sleeping_locks_held;
	bool waited_through_wakeup;
};
void state_task(unsigned int cpu, void *p)
{
	state_world *w = static_cast<state_world *>(p);
	become(w, cpu);
	task_struct *waiter = &w->tasks[1];
	if (cpu == 0) {
		spin_lock(&w->lock);
		set_stage(w, 1);
		wait_blocked(waiter, &w->lock.lock);
		if (w->send_wakeup) {
			wake_up_process(waiter);
			// A normal wake-up does not end the lock wait.
			for (int i = 0; i < 1000; i++)
				cpu_relax();
			w->waited_through_wakeup = blocked_on(waiter) == &w->lock.lock;
		}
		spin_unlock(&w->lock);
		return;
	}
	wait_stage(w, 1);
	set_current_state(TASK_INTERRUPTIBLE);
	spin_lock(&w->lock);
	w->state_on_return = __atomic_load_n(&current->state, __ATOMIC_RELAXED);
	w->sleeping_locks_held = current->sleeping_lock;
	__set_current_state(TASK_RUNNING);
	spin_unlock(&w->lock);
}
} // namespace

KTEST(rtmutex_host, spinlock_waiter_keeps_its_state)
{
	const bool wakeups[] = {false, true};
	for (bool wakeup : wakeups) {
		static state_world w;
		w = state_world{};
		const int prios[] = {120, 120};
		setup(&w, 2, prios);
		spin_lock_init(&w.lock);
		w.send_wakeup = wakeup;
		host_run_cpus(2, state_task, &w);
		KEXPECT_EQ(w.state_on_return, wakeup ? TASK_RUNNING : TASK_INTERRUPTIBLE);
		KEXPECT_EQ(w.sleeping_locks_held, 1);
		KEXPECT_EQ(w.tasks[1].sleeping_lock, 0);
		KEXPECT_EQ(w.tasks[1].migrate_disable, 0);
		if (wakeup)
			KEXPECT_TRUE(w.waited_through_wakeup);
	}
}

namespace {
struct sem_world : world {
	semaphore sem;
	int got[MAXT];
};
int sem_waiters(semaphore *sem)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&sem->lock, flags);
	int n = 0;
	for (list_head *p = sem->wait_list.next; p != &sem->wait_list; p = p->next)
		n++;
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	return n;
}
void sem_task(unsigned int cpu, void *p)
{
	sem_world *w = static_cast<sem_world *>(p);
	become(w, cpu);
	if (cpu == 0) {
		while (sem_waiters(&w->sem) != 3)
			cpu_relax();
		for (int i = 1; i <= 3; i++) {
			up(&w->sem);
			// Exactly the oldest waiter got the unit; the count stays 0.
			while (sem_waiters(&w->sem) != 3 - i)
				cpu_relax();
			int got;
			while ((got = __atomic_load_n(&w->next, __ATOMIC_ACQUIRE)) == (i > 1 ? w->order[i - 2] : 0))
				cpu_relax();
			w->order[i - 1] = got;
		}
		return;
	}
	while (sem_waiters(&w->sem) != static_cast<int>(cpu) - 1)
		cpu_relax();
	down(&w->sem);
	__atomic_store_n(&w->next, static_cast<int>(cpu), __ATOMIC_RELEASE);
}
} // namespace

KTEST(semaphore_host, up_wakes_the_oldest_waiter)
{
	static sem_world w;
	const int prios[] = {120, 120, 120, 120};
	setup(&w, 4, prios);
	sema_init(&w.sem, 0);
	KEXPECT_EQ(down_trylock(&w.sem), 1);
	KEXPECT_EQ(w.sem.count, 0u);
	host_run_cpus(4, sem_task, &w);
	// Each up() was taken by the next waiter in arrival order.
	for (int i = 0; i < 3; i++)
		KEXPECT_EQ(w.order[i], i + 1);
	KEXPECT_EQ(w.sem.count, 0u);
	up(&w.sem);
	KEXPECT_EQ(down_trylock(&w.sem), 0);
}

namespace {
// R1 reads; W wants to write and drains; R2 arrives while W drains and
// must enter at once. R1 leaving last wakes W.
struct rwsem_world : world {
	rw_semaphore sem;
	bool r2_entered_while_draining;
	bool writer_saw_no_readers;
};
void rwsem_task(unsigned int cpu, void *p)
{
	rwsem_world *w = static_cast<rwsem_world *>(p);
	become(w, cpu);
	switch (cpu) {
	case 0:
		down_read(&w->sem);
		set_stage(w, 1);
		wait_stage(w, 3);
		up_read(&w->sem);
		break;
	case 1:
		wait_stage(w, 1);
		down_write(&w->sem);
		w->writer_saw_no_readers = __atomic_load_n(&w->sem.readers.counter, __ATOMIC_RELAXED) == RT_RW_WRITER_BIAS;
		up_write(&w->sem);
		break;
	case 2:
		wait_stage(w, 1);
		while (__atomic_load_n(&w->sem.readers.counter, __ATOMIC_RELAXED) != 1) // bias removed, R1 inside
			cpu_relax();
		down_read(&w->sem);
		w->r2_entered_while_draining = __atomic_load_n(&w->sem.readers.counter, __ATOMIC_RELAXED) == 2;
		up_read(&w->sem);
		set_stage(w, 3);
		break;
	}
}
} // namespace

KTEST(rwsem_host, reader_enters_while_writer_drains)
{
	static rwsem_world w;
	const int prios[] = {120, 120, 120};
	setup(&w, 3, prios);
	init_rwsem(&w.sem);
	host_run_cpus(3, rwsem_task, &w);
	KEXPECT_TRUE(w.r2_entered_while_draining);
	KEXPECT_TRUE(w.writer_saw_no_readers);
	KEXPECT_EQ(atomic_read(&w.sem.readers), RT_RW_READER_BIAS);

	// Downgrade: the writer becomes a reader, a second reader enters on the
	// fast path, and a writer must wait for both.
	become(&w, 0);
	down_write(&w.sem);
	downgrade_write(&w.sem);
	KEXPECT_EQ(down_read_trylock(&w.sem), 1);
	KEXPECT_EQ(down_write_trylock(&w.sem), 0);
	up_read(&w.sem);
	KEXPECT_EQ(down_write_trylock(&w.sem), 0);
	up_read(&w.sem);
	KEXPECT_EQ(down_write_trylock(&w.sem), 1);
	up_write(&w.sem);
}

namespace {
struct stress_world : world {
	rt_mutex m;
	spinlock_t s;
	rw_semaphore rw;
	rwlock_t rwl;
	unsigned long in_m, in_s, a, b, c, d;
	bool torn;
};
void stress_task(unsigned int cpu, void *p)
{
	stress_world *w = static_cast<stress_world *>(p);
	become(w, cpu);
	for (int i = 0; i < 300; i++) {
		rt_mutex_lock(&w->m);
		w->in_m++;
		rt_mutex_unlock(&w->m);
		spin_lock(&w->s);
		w->in_s++;
		spin_unlock(&w->s);
		if ((i + cpu) % 3) {
			down_read(&w->rw);
			if (w->a != w->b)
				w->torn = true;
			up_read(&w->rw);
			read_lock(&w->rwl);
			if (w->c != w->d)
				w->torn = true;
			read_unlock(&w->rwl);
		} else {
			down_write(&w->rw);
			w->a++;
			w->b++;
			up_write(&w->rw);
			write_lock(&w->rwl);
			w->c++;
			w->d++;
			write_unlock(&w->rwl);
		}
	}
}
} // namespace

KTEST(rtmutex_host, mixed_contention)
{
	static stress_world w;
	const int prios[] = {120, 100, 120, 50};
	setup(&w, 4, prios);
	__rt_mutex_init(&w.m, nullptr, nullptr);
	spin_lock_init(&w.s);
	init_rwsem(&w.rw);
	rwlock_init(&w.rwl);
	host_run_cpus(4, stress_task, &w);
	KEXPECT_EQ(w.in_m, 1200ul);
	KEXPECT_EQ(w.in_s, 1200ul);
	KEXPECT_EQ(w.a, w.c);
	KEXPECT_FALSE(w.torn);
	KEXPECT_EQ(owner_word(&w.m), 0ul);
	KEXPECT_EQ(owner_word(&w.s.lock), 0ul);
	for (int i = 0; i < 4; i++)
		KEXPECT_EQ(prio_of(&w.tasks[i]), w.tasks[i].normal_prio);
}
