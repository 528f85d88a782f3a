// The queued spinlock's contended path and the raw spinlock entry points.
//
// The first contender spins on the lock word itself through the pending
// bit; later ones queue, each spinning on the locked flag of its own
// per-processor node, and are handed the lock in arrival order. A processor
// has four nodes, one per context that can be spinning at once (task, soft
// interrupt, hard interrupt, NMI).
#include <asm/processor.h>
#include <korva/percpu.h>
#include <korva/smp.h>
#include <korva/spinlock.h>

struct mcs_spinlock {
	mcs_spinlock *next;
	int locked;
	int count; // node 0 only: nodes of this processor in use
};

constexpr int MAX_NODES = 4;
static DEFINE_PER_CPU_ALIGNED(mcs_spinlock[MAX_NODES], mcs_nodes);

bool virt_spin_lock_key = true;

static u32 encode_tail(int cpu, int idx)
{
	return (static_cast<u32>(cpu + 1) << _Q_TAIL_CPU_OFFSET) | (static_cast<u32>(idx) << _Q_TAIL_IDX_OFFSET);
}

static mcs_spinlock *decode_tail(u32 tail)
{
	int cpu = static_cast<int>(tail >> _Q_TAIL_CPU_OFFSET) - 1;
	int idx = (tail & _Q_TAIL_IDX_MASK) >> _Q_TAIL_IDX_OFFSET;
	return &per_cpu_ptr(&mcs_nodes, cpu)[0][idx];
}

static u32 lock_word(qspinlock *lock, int order = __ATOMIC_RELAXED)
{
	return static_cast<u32>(__atomic_load_n(&lock->val.counter, order));
}

static bool cmpxchg_word(qspinlock *lock, u32 old, u32 val)
{
	int o = static_cast<int>(old);
	return __atomic_compare_exchange_n(&lock->val.counter, &o, static_cast<int>(val), false,
					   __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

// A preempted virtual processor at the head of a fair queue would stall
// every waiter behind it, so under a hypervisor any spinner may win.
static bool virt_spin_lock(qspinlock *lock)
{
	if (!__atomic_load_n(&virt_spin_lock_key, __ATOMIC_RELAXED))
		return false;
	for (;;) {
		if (lock_word(lock) == 0 && cmpxchg_word(lock, 0, _Q_LOCKED_VAL))
			return true;
		cpu_relax();
	}
}

void queued_spin_lock_slowpath(qspinlock *lock, u32 val)
{
	if (virt_spin_lock(lock))
		return;

	// Pending set and nobody holding: a hand-over is under way, briefly.
	if (val == _Q_PENDING_VAL) {
		for (int cnt = 512; cnt && (val = lock_word(lock)) == _Q_PENDING_VAL; cnt--)
			cpu_relax();
	}
	if (val & ~_Q_LOCKED_MASK)
		goto queue;

	val = static_cast<u32>(__atomic_fetch_or(&lock->val.counter, (int)_Q_PENDING_VAL, __ATOMIC_ACQUIRE));
	if (val & _Q_PENDING_MASK)
		goto queue;
	if (val & _Q_TAIL_MASK) {
		__atomic_store_n(&lock->pending, 0, __ATOMIC_RELAXED);
		goto queue;
	}

	// The pending owner waits on the word and takes it with one store that
	// also clears pending.
	while (__atomic_load_n(&lock->locked, __ATOMIC_ACQUIRE))
		cpu_relax();
	__atomic_store_n(&lock->locked_pending, static_cast<u16>(_Q_LOCKED_VAL), __ATOMIC_RELAXED);
	return;

queue: {
	mcs_spinlock *node = this_cpu_ptr(&mcs_nodes)[0];
	int idx = node->count++;
	u32 tail = encode_tail(smp_processor_id(), idx);
	if (unlikely(idx >= MAX_NODES)) {
		// More nested contexts than nodes: spin without a queue.
		while (!queued_spin_trylock(lock))
			cpu_relax();
		goto release;
	}
	node += idx;
	barrier();
	__atomic_store_n(&node->locked, 0, __ATOMIC_RELAXED);
	__atomic_store_n(&node->next, nullptr, __ATOMIC_RELAXED);

	if (queued_spin_trylock(lock))
		goto release;

	// Publish the node; the release orders its initialisation before a
	// successor or the previous tail can see it.
	u32 old = static_cast<u32>(__atomic_exchange_n(&lock->tail, static_cast<u16>(tail >> 16),
							 __ATOMIC_ACQ_REL))
		  << 16;
	mcs_spinlock *next = nullptr;
	if (old & _Q_TAIL_MASK) {
		mcs_spinlock *prev = decode_tail(old);
		__atomic_store_n(&prev->next, node, __ATOMIC_RELEASE);
		while (!__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE))
			cpu_relax();
		next = __atomic_load_n(&node->next, __ATOMIC_ACQUIRE);
		if (next)
			__builtin_prefetch(next, 1);
	}

	// Head of the queue: wait for the owner and any pending waiter.
	while ((val = lock_word(lock, __ATOMIC_ACQUIRE)) & _Q_LOCKED_PENDING_MASK)
		cpu_relax();

	if ((val & _Q_TAIL_MASK) == tail && cmpxchg_word(lock, val, _Q_LOCKED_VAL))
		goto release;

	__atomic_store_n(&lock->locked, static_cast<u8>(_Q_LOCKED_VAL), __ATOMIC_RELAXED);
	if (!next)
		while (!(next = __atomic_load_n(&node->next, __ATOMIC_ACQUIRE)))
			cpu_relax();
	__atomic_store_n(&next->locked, 1, __ATOMIC_RELEASE);
}
release:
	this_cpu_ptr(&mcs_nodes)[0][0].count--;
}

#ifdef KORVA_HOST
extern "C" char __start_korva_lock_text[], __stop_korva_lock_text[];
#define __lock_text_start __start_korva_lock_text
#define __lock_text_end __stop_korva_lock_text
#else
extern "C" char __lock_text_start[], __lock_text_end[];
#endif

// The entry points of the lock text, for callers that want a call rather
// than the inline forms.
void __lockfunc _raw_spin_lock(raw_spinlock_t *lock) { raw_spin_lock(lock); }
void __lockfunc _raw_spin_lock_irq(raw_spinlock_t *lock) { raw_spin_lock_irq(lock); }
unsigned long __lockfunc _raw_spin_lock_irqsave(raw_spinlock_t *lock) { return __raw_spin_lock_irqsave(lock); }
int __lockfunc _raw_spin_trylock(raw_spinlock_t *lock) { return raw_spin_trylock(lock); }
void __lockfunc _raw_spin_lock_bh(raw_spinlock_t *lock) { raw_spin_lock_bh(lock); }
int __lockfunc _raw_spin_trylock_bh(raw_spinlock_t *lock) { return raw_spin_trylock_bh(lock); }
void __lockfunc _raw_spin_unlock_bh(raw_spinlock_t *lock) { raw_spin_unlock_bh(lock); }
void __lockfunc _raw_spin_unlock_irq(raw_spinlock_t *lock) { raw_spin_unlock_irq(lock); }
void __lockfunc _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
	raw_spin_unlock_irqrestore(lock, flags);
}

int in_lock_functions(unsigned long addr)
{
	return addr >= reinterpret_cast<unsigned long>(__lock_text_start) &&
	       addr < reinterpret_cast<unsigned long>(__lock_text_end);
}

// Off the hypervisor the queue is fair and cheap; under one, the plain
// test-and-set loop stays.
void native_pv_lock_init(void)
{
	if (!(cpuid(1).ecx & (1u << 31)))
		__atomic_store_n(&virt_spin_lock_key, false, __ATOMIC_RELAXED);
}
