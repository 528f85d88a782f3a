// Lock torture: many rounds of each lock kind with random hold times,
// checking exclusion and, for rt_mutex, priority inheritance by observing
// the owner's boosted priority and the order of hand-over.
//
// Until other processors and the scheduler run, this is the one-CPU form:
// the exclusion checks run on one flow of control and priority inheritance
// is driven through proxy waiters. Rounds: "locktorture.rounds=N" on the
// command line (default 300); "locktorture.seconds=N" also keeps the suite
// going for N seconds in all (each case its third), so that a run asked for a
// length lasts it; tools/locktorture and tools/torture run it for longer.
#include "lock_test_tasks.h"

#include <asm/processor.h>
#include <korva/init.h>
#include <korva/jiffies.h>
#include <korva/kstrtox.h>
#include <korva/ktest.h>
#include <korva/mutex.h>
#include <korva/prandom.h>
#include <korva/rwlock.h>
#include <korva/spinlock.h>

static unsigned long locktorture_rounds = 300;

static int __init locktorture_rounds_setup(char *arg)
{
	unsigned long n;
	if (arg && !kstrtoul(arg, 0, &n) && n)
		locktorture_rounds = n;
	return 0;
}
early_param("locktorture.rounds", locktorture_rounds_setup);

static unsigned long locktorture_seconds;

static int __init locktorture_seconds_setup(char *arg)
{
	unsigned long n;
	if (arg && !kstrtoul(arg, 0, &n))
		locktorture_seconds = n;
	return 0;
}
early_param("locktorture.seconds", locktorture_seconds_setup);

namespace {
constexpr unsigned long LOCKTORTURE_CASES = 3;

// A case runs its rounds, and on until its share of the asked time is over.
struct round_budget {
	unsigned long end = jiffies + locktorture_seconds * HZ / LOCKTORTURE_CASES;

	bool more(unsigned long done) const
	{
		return done < locktorture_rounds || (locktorture_seconds && time_before(jiffies, end));
	}
};
struct torture_state {
	rnd_state rnd;
	int inside; // holders of the lock under test
	unsigned long errors;
};

void seed(torture_state *t, u32 x)
{
	t->rnd = {__seed(x, 2), __seed(x ^ 0x5a5a5a5a, 8), __seed(x * 3, 16), __seed(x + 77, 128)};
}

void hold_for_a_while(torture_state *t)
{
	for (u32 n = prandom_u32_state(&t->rnd) % 64; n; n--)
		cpu_relax();
}

template <typename Lock, typename Unlock> void exclusive_round(torture_state *t, Lock lock, Unlock unlock)
{
	lock();
	if (t->inside++)
		t->errors++;
	hold_for_a_while(t);
	t->inside--;
	unlock();
}
} // namespace

KTEST(locktorture, raw_and_sleeping_spinlocks)
{
	torture_state t = {};
	seed(&t, 0x10c4);
	DEFINE_RAW_SPINLOCK(raw);
	DEFINE_SPINLOCK(sleeping);
	bool irqs_off = irqs_disabled();
	round_budget budget;
	for (unsigned long i = 0; budget.more(i); i++) {
		exclusive_round(&t, [&] { raw_spin_lock(&raw); }, [&] { raw_spin_unlock(&raw); });
		exclusive_round(&t, [&] { spin_lock(&sleeping); }, [&] { spin_unlock(&sleeping); });
		if (spin_trylock(&sleeping)) {
			KEXPECT_EQ(current->sleeping_lock, 1);
			spin_unlock(&sleeping);
		} else {
			t.errors++;
		}
	}
	KEXPECT_EQ(t.errors, 0ul);
	KEXPECT_EQ(irqs_disabled(), irqs_off);
	KEXPECT_EQ(current->sleeping_lock, 0);
}

// Each round: a task owns the lock, up to four proxy waiters of random
// priority queue on it; the owner must run at the best of them, and the
// lock must pass to the waiters in priority order (arrival among equals),
// each in turn boosted by those still waiting.
KTEST(locktorture, rt_mutex_priority_inheritance)
{
	torture_state t = {};
	seed(&t, 0x9e3779b9);
	static const int prios[] = {-1, 0, 10, 50, 99, 100, 120, 139};
	round_budget budget;
	for (unsigned long round = 0; budget.more(round); round++) {
		static task_struct owner, waiters[4]; // too large for a kernel stack
		rt_mutex_waiter w[4];
		rt_mutex lock;
		int n = 1 + static_cast<int>(prandom_u32_state(&t.rnd) % 4);
		int owner_prio = prios[prandom_u32_state(&t.rnd) % 8];
		if (owner_prio < 0)
			owner_prio = 120;
		lock_test_task_init(&owner, "owner", owner_prio);
		int best = owner_prio;
		{
			as_task as(&owner);
			__rt_mutex_init(&lock, nullptr, nullptr);
			rt_mutex_lock(&lock);
			for (int i = 0; i < n; i++) {
				int p = prios[prandom_u32_state(&t.rnd) % 8];
				lock_test_task_init(&waiters[i], "waiter", p, prandom_u32_state(&t.rnd) % 4);
				rt_mutex_init_waiter(&w[i], false);
				KASSERT_EQ(rt_mutex_start_proxy_lock(&lock, &w[i], &waiters[i]), 0);
				if (p < best)
					best = p;
				KEXPECT_EQ(prio_of(&owner), best);
			}
			hold_for_a_while(&t);
			rt_mutex_unlock(&lock);
			KEXPECT_EQ(prio_of(&owner), owner_prio);
		}
		int prev_prio = -1000;
		u64 prev_deadline = 0;
		for (int taken = 0; taken < n; taken++) {
			task_struct *next = rt_mutex_next_owner(&lock);
			KASSERT_TRUE(next != nullptr);
			int idx = static_cast<int>(next - waiters);
			// Never a less important waiter before a more important one.
			KEXPECT_GE(next->normal_prio, prev_prio);
			if (next->normal_prio == prev_prio && prev_prio < 0)
				KEXPECT_GE(static_cast<s64>(next->dl.deadline - prev_deadline), 0);
			prev_prio = next->normal_prio;
			prev_deadline = next->dl.deadline;
			as_task as(next);
			// The handed-over waiter takes the lock.
			KEXPECT_FALSE(rt_mutex_cleanup_proxy_lock(&lock, &w[idx]));
			KEXPECT_EQ(rt_mutex_owner(&lock), next);
			rt_mutex_waiter *top = rt_mutex_top_waiter(&lock);
			int expect = next->normal_prio;
			if (top && top->prio < expect)
				expect = top->prio;
			KEXPECT_EQ(prio_of(next), expect);
			hold_for_a_while(&t);
			rt_mutex_unlock(&lock);
			KEXPECT_EQ(prio_of(next), next->normal_prio);
		}
		KEXPECT_EQ(owner_word(&lock), 0ul);
	}
}

KTEST(locktorture, rw_semaphores_and_rwlocks)
{
	torture_state t = {};
	seed(&t, 0x5eed);
	DECLARE_RWSEM(sem);
	DEFINE_RWLOCK(rw);
	round_budget budget;
	for (unsigned long i = 0; budget.more(i); i++) {
		int readers = 1 + static_cast<int>(prandom_u32_state(&t.rnd) % 3);
		for (int r = 0; r < readers; r++) {
			down_read(&sem);
			read_lock(&rw);
		}
		KEXPECT_EQ(down_write_trylock(&sem), 0);
		KEXPECT_EQ(write_trylock(&rw), 0);
		hold_for_a_while(&t);
		for (int r = 0; r < readers; r++) {
			read_unlock(&rw);
			up_read(&sem);
		}
		exclusive_round(&t, [&] { down_write(&sem); }, [&] { up_write(&sem); });
		exclusive_round(&t, [&] { write_lock(&rw); }, [&] { write_unlock(&rw); });
	}
	KEXPECT_EQ(t.errors, 0ul);
	KEXPECT_EQ(atomic_read(&sem.readers), RT_RW_READER_BIAS);
	KEXPECT_EQ(atomic_read(&rw.readers), RT_RW_READER_BIAS);
}
