// Queued spinlocks and queued reader-writer locks with host threads as
// processors: mutual exclusion in both contended modes, the pending bit and
// the queue in arrival order with its tail code, and the reader rules.
#include <asm/processor.h>
#include <korva/ktest.h>
#include <korva/preempt.h>
#include <korva/qrwlock.h>
#include <korva/smp.h>
#include <korva/spinlock.h>

namespace {

constexpr unsigned int NCPUS = 4;

struct exclusion_run {
	raw_spinlock_t lock;
	unsigned long counter; // plain: only the lock orders its updates
	int loops;
};

void hammer(unsigned int, void *p)
{
	exclusion_run *run = static_cast<exclusion_run *>(p);
	for (int i = 0; i < run->loops; i++) {
		raw_spin_lock(&run->lock);
		run->counter++;
		raw_spin_unlock(&run->lock);
	}
}

u32 word(qspinlock *lock) { return static_cast<u32>(__atomic_load_n(&lock->val.counter, __ATOMIC_ACQUIRE)); }

} // namespace

KTEST(qspinlock_host, mutual_exclusion_queued_and_test_and_set)
{
	host_percpu_setup(NCPUS);
	const bool modes[] = {false, true};
	for (bool virt : modes) {
		virt_spin_lock_key = virt;
		exclusion_run run = {__RAW_SPIN_LOCK_UNLOCKED(run.lock), 0, 2000};
		host_run_cpus(NCPUS, hammer, &run);
		KEXPECT_EQ(run.counter, NCPUS * 2000ul);
		KEXPECT_EQ(word(&run.lock.raw_lock), 0u);
	}
	virt_spin_lock_key = true;
}

namespace {
// CPU 0 holds the lock; CPUs 1, 2 and 3 arrive one after another. CPU 1
// must take the pending bit and spin on the word, CPU 2 and 3 must queue,
// each publishing its tail code, and all must get the lock in arrival order.
struct order_run {
	raw_spinlock_t lock;
	int order[NCPUS];
	int next;
	u32 seen[NCPUS];
};

void arrive(unsigned int cpu, void *p)
{
	order_run *run = static_cast<order_run *>(p);
	qspinlock *q = &run->lock.raw_lock;
	const u32 want_before[NCPUS] = {
		0, _Q_LOCKED_VAL, _Q_LOCKED_VAL | _Q_PENDING_VAL,
		_Q_LOCKED_VAL | _Q_PENDING_VAL | (3u << _Q_TAIL_CPU_OFFSET)};
	if (cpu == 0) {
		raw_spin_lock(&run->lock);
		run->order[run->next++] = 0;
		u32 all = _Q_LOCKED_VAL | _Q_PENDING_VAL | (4u << _Q_TAIL_CPU_OFFSET);
		while (word(q) != all)
			cpu_relax();
		run->seen[0] = word(q);
		raw_spin_unlock(&run->lock);
		return;
	}
	// Wait until the previous arrival has reached its place.
	while (word(q) != want_before[cpu])
		cpu_relax();
	run->seen[cpu] = word(q);
	raw_spin_lock(&run->lock);
	run->order[run->next++] = static_cast<int>(cpu);
	raw_spin_unlock(&run->lock);
}
} // namespace

KTEST(qspinlock_host, pending_then_queue_in_arrival_order)
{
	host_percpu_setup(NCPUS);
	virt_spin_lock_key = false;
	order_run run = {};
	host_run_cpus(NCPUS, arrive, &run);
	KEXPECT_EQ(run.next, 4);
	for (int i = 0; i < 4; i++)
		KEXPECT_EQ(run.order[i], i);
	// CPU 3's tail: ((3 + 1) << 18) | (node 0 << 16), behind CPU 2's.
	KEXPECT_EQ(run.seen[0], 0x100101u);
	KEXPECT_EQ(run.seen[3], 0xc0101u);
	KEXPECT_EQ(word(&run.lock.raw_lock), 0u);
	virt_spin_lock_key = true;
}

namespace {
struct virt_run {
	raw_spinlock_t lock;
	int waiting;
	bool extra_bits;
};
void virt_contend(unsigned int cpu, void *p)
{
	virt_run *run = static_cast<virt_run *>(p);
	if (cpu == 0) {
		raw_spin_lock(&run->lock);
		while (__atomic_load_n(&run->waiting, __ATOMIC_ACQUIRE) != NCPUS - 1)
			cpu_relax();
		for (int i = 0; i < 2000; i++)
			if (word(&run->lock.raw_lock) & ~_Q_LOCKED_MASK)
				run->extra_bits = true;
		raw_spin_unlock(&run->lock);
		return;
	}
	while (!raw_spin_is_locked(&run->lock))
		cpu_relax();
	__atomic_fetch_add(&run->waiting, 1, __ATOMIC_RELEASE);
	raw_spin_lock(&run->lock);
	if (word(&run->lock.raw_lock) & ~_Q_LOCKED_MASK)
		run->extra_bits = true;
	raw_spin_unlock(&run->lock);
}
} // namespace

KTEST(qspinlock_host, test_and_set_uses_neither_pending_nor_queue)
{
	host_percpu_setup(NCPUS);
	virt_spin_lock_key = true;
	virt_run run = {};
	host_run_cpus(NCPUS, virt_contend, &run);
	KEXPECT_FALSE(run.extra_bits);
}

KTEST(qspinlock_host, trylock_on_held_lock_keeps_preempt_count)
{
	host_percpu_setup(1);
	DEFINE_RAW_SPINLOCK(lock);
	int before = preempt_count();
	KEXPECT_TRUE(raw_spin_trylock(&lock));
	KEXPECT_EQ(preempt_count(), before + 1);
	KEXPECT_FALSE(raw_spin_trylock(&lock));
	KEXPECT_EQ(preempt_count(), before + 1);
	raw_spin_unlock(&lock);
	KEXPECT_EQ(preempt_count(), before);
	KEXPECT_TRUE(in_lock_functions(reinterpret_cast<unsigned long>(&_raw_spin_lock)));
	KEXPECT_FALSE(in_lock_functions(reinterpret_cast<unsigned long>(&hammer)));
}

namespace {
struct rw_run {
	qrwlock lock;
	unsigned long a, b; // a writer keeps them equal
	bool torn;
};
void rw_hammer(unsigned int cpu, void *p)
{
	rw_run *run = static_cast<rw_run *>(p);
	for (int i = 0; i < 1000; i++) {
		if (cpu % 2 == 0) {
			queued_write_lock(&run->lock);
			run->a++;
			run->b++;
			queued_write_unlock(&run->lock);
		} else {
			queued_read_lock(&run->lock);
			if (run->a != run->b)
				run->torn = true;
			queued_read_unlock(&run->lock);
		}
	}
}

struct rw_irq_run {
	qrwlock lock;
	int stage;
	bool irq_reader_got_in, trylock_refused;
};
void rw_irq(unsigned int cpu, void *p)
{
	rw_irq_run *run = static_cast<rw_irq_run *>(p);
	if (cpu == 1) {
		while (__atomic_load_n(&run->stage, __ATOMIC_ACQUIRE) != 1)
			cpu_relax();
		queued_write_lock(&run->lock);
		queued_write_unlock(&run->lock);
		return;
	}
	queued_read_lock(&run->lock);
	__atomic_store_n(&run->stage, 1, __ATOMIC_RELEASE);
	while (!(static_cast<u32>(__atomic_load_n(&run->lock.cnts.counter, __ATOMIC_ACQUIRE)) & _QW_WAITING))
		cpu_relax();
	// A waiting writer keeps task-context readers out ...
	run->trylock_refused = !queued_read_trylock(&run->lock);
	// ... but not a reader in a hard interrupt on this processor.
	preempt_count_set(preempt_count() + HARDIRQ_OFFSET);
	queued_read_lock(&run->lock);
	run->irq_reader_got_in = true;
	queued_read_unlock(&run->lock);
	preempt_count_set(preempt_count() - HARDIRQ_OFFSET);
	queued_read_unlock(&run->lock);
}
} // namespace

KTEST(qrwlock_host, readers_and_writers)
{
	host_percpu_setup(NCPUS);
	rw_run run = {};
	host_run_cpus(NCPUS, rw_hammer, &run);
	KEXPECT_FALSE(run.torn);
	KEXPECT_EQ(run.a, 2 * 1000ul);
	KEXPECT_EQ(run.lock.cnts.counter, 0);

	rw_irq_run irq = {};
	host_run_cpus(2, rw_irq, &irq);
	KEXPECT_TRUE(irq.trylock_refused);
	KEXPECT_TRUE(irq.irq_reader_got_in);
	KEXPECT_EQ(irq.lock.cnts.counter, 0);
}
