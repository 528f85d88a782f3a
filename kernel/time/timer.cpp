// The timer wheel: nine levels of 64 buckets per wheel, each level eight
// times coarser than the one below. Queueing is index arithmetic and one
// bitmap bit; the granularity a timer gets grows with its distance, so it is
// late by at most one granule of its level and never early.
#include <korva/rcupdate.h>
#include "timer_wheel.h"
#include <asm/processor.h>
#include <korva/bitmap.h>
#include <korva/bitops.h>
#include <korva/bug.h>
#include <korva/hrtimer.h>
#include <korva/cpumask.h>
#include <korva/kernel.h>
#include <korva/percpu.h>
#include <korva/smp.h>
#include <korva/interrupt.h>
#include <korva/irq_work.h>
#include <korva/kernel_stat.h>
#include <korva/sched.h>
#include <korva/tick.h>
#include <korva/tick_nohz_full.h>

static DEFINE_PER_CPU(timer_base, timer_bases[NR_BASES]);

DEFINE_STATIC_KEY_FALSE(timers_migration_enabled);
// Tickless operation is active: enqueueing may have to kick an idle CPU.
DEFINE_STATIC_KEY_FALSE(timers_nohz_active);
int sysctl_timer_migration = 1;

// A wheel's lock is only ever held with interrupts off, so nothing can
// preempt its holder: arming and cancelling take it inline and leave the
// preemption count alone. Every section that takes it this way releases it
// the same way.
static __always_inline unsigned long base_lock_irqsave(timer_base *base)
{
	unsigned long flags = arch_local_irq_save();
	queued_spin_lock(&base->lock.raw_lock);
	return flags;
}
static __always_inline void base_unlock_irqrestore(timer_base *base, unsigned long flags)
{
	queued_spin_unlock(&base->lock.raw_lock);
	arch_local_irq_restore(flags);
}

static __always_inline unsigned int calc_index(unsigned long expires, unsigned int lvl, unsigned long *bucket_expiry)
{
	// Round up by one granule so the timer never fires before expires.
	expires = (expires >> LVL_SHIFT(lvl)) + 1;
	*bucket_expiry = expires << LVL_SHIFT(lvl);
	return lvl * LVL_SIZE + (expires & LVL_MASK);
}

// The fast paths of arming and cancelling inline the wheel's helpers; the
// out-of-line forms are for the tests.
static __always_inline unsigned int __calc_wheel_index(unsigned long expires, unsigned long clk,
						       unsigned long *bucket_expiry)
{
	unsigned long delta = expires - clk;
	// Unrolled: each level is one compare against a constant.
	static_assert(LVL_DEPTH == 9);
	if (delta < LVL_START(1))
		return calc_index(expires, 0, bucket_expiry);
	if (delta < LVL_START(2))
		return calc_index(expires, 1, bucket_expiry);
	if (delta < LVL_START(3))
		return calc_index(expires, 2, bucket_expiry);
	if (delta < LVL_START(4))
		return calc_index(expires, 3, bucket_expiry);
	if (delta < LVL_START(5))
		return calc_index(expires, 4, bucket_expiry);
	if (delta < LVL_START(6))
		return calc_index(expires, 5, bucket_expiry);
	if (delta < LVL_START(7))
		return calc_index(expires, 6, bucket_expiry);
	if (delta < LVL_START(8))
		return calc_index(expires, 7, bucket_expiry);
	if (static_cast<long>(delta) < 0) {
		// Already due: the current level-0 bucket runs at the next pass.
		*bucket_expiry = clk;
		return clk & LVL_MASK;
	}
	if (delta >= WHEEL_TIMEOUT_CUTOFF)
		expires = clk + WHEEL_TIMEOUT_MAX;
	return calc_index(expires, LVL_DEPTH - 1, bucket_expiry);
}

unsigned int calc_wheel_index(unsigned long expires, unsigned long clk, unsigned long *bucket_expiry)
{
	return __calc_wheel_index(expires, clk, bucket_expiry);
}

void timer_base_init(timer_base *base, unsigned int cpu)
{
	raw_spin_lock_init(&base->lock);
	spin_lock_init(&base->expiry_lock);
	base->running_timer = nullptr;
	base->cpu = cpu;
	base->clk = jiffies;
	base->next_expiry = base->clk + NEXT_TIMER_MAX_DELTA;
	base->is_idle = false;
	bitmap_zero(base->pending_map, WHEEL_SIZE);
	for (auto &v : base->vectors)
		INIT_HLIST_HEAD(&v);
}

static __always_inline unsigned int timer_get_idx(const timer_list *timer) { return (timer->flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT; }
static void timer_set_idx(timer_list *timer, unsigned int idx)
{
	timer->flags = (timer->flags & ~TIMER_ARRAYMASK) | (idx << TIMER_ARRAYSHIFT);
}

// A tickless CPU computed its sleep without this timer: wake it. Deferrable
// timers wake only a full-dynticks CPU, whose tick may stay off for good.
static __always_inline void trigger_dyntick_cpu(timer_base *base, timer_list *timer)
{
	if (!static_branch_likely(&timers_nohz_active))
		return;
	if (timer->flags & TIMER_DEFERRABLE) {
		if (tick_nohz_full_cpu(static_cast<int>(base->cpu)))
			wake_up_nohz_cpu(static_cast<int>(base->cpu));
		return;
	}
	if (base->is_idle)
		wake_up_nohz_cpu(static_cast<int>(base->cpu));
}

// Files the timer; true when it became the wheel's earliest, so that a
// tickless CPU must hear of it.
static __always_inline bool file_timer(timer_base *base, timer_list *timer, unsigned int idx,
				       unsigned long bucket_expiry)
{
	hlist_add_head(&timer->entry, &base->vectors[idx]);
	__set_bit(idx, base->pending_map);
	timer_set_idx(timer, idx);
	if (static_cast<long>(bucket_expiry - base->next_expiry) < 0) {
		base->next_expiry = bucket_expiry;
		return true;
	}
	return false;
}

static __always_inline void __enqueue_timer(timer_base *base, timer_list *timer, unsigned int idx,
					     unsigned long bucket_expiry)
{
	if (file_timer(base, timer, idx, bucket_expiry))
		trigger_dyntick_cpu(base, timer);
}

void enqueue_timer(timer_base *base, timer_list *timer, unsigned int idx, unsigned long bucket_expiry)
{
	__enqueue_timer(base, timer, idx, bucket_expiry);
}

static __always_inline void __internal_add_timer(timer_base *base, timer_list *timer)
{
	unsigned long bucket_expiry;
	unsigned int idx = __calc_wheel_index(timer->expires, base->clk, &bucket_expiry);
	__enqueue_timer(base, timer, idx, bucket_expiry);
}

void internal_add_timer(timer_base *base, timer_list *timer) { __internal_add_timer(base, timer); }

// The clock lags while nothing expires (an idle CPU); bring it up to date
// before indexing, but never past the earliest queued timer. False, leaving
// the clock, when that timer lies before the clock.
static __always_inline bool forward_clock(timer_base *base)
{
	unsigned long jnow = READ_ONCE(jiffies);
	if (likely(static_cast<long>(jnow - base->clk) < 1))
		return true;
	if (time_after(base->next_expiry, jnow)) {
		base->clk = jnow;
		return true;
	}
	if (time_before(base->next_expiry, base->clk))
		return false;
	base->clk = base->next_expiry;
	return true;
}

static __always_inline void __forward_timer_base(timer_base *base)
{
	WARN_ON_ONCE(!forward_clock(base));
}

void forward_timer_base(timer_base *base) { __forward_timer_base(base); }

static __always_inline void detach_timer(timer_list *timer, bool clear_pending)
{
	__hlist_del(&timer->entry);
	if (clear_pending)
		timer->entry.pprev = nullptr;
	timer->entry.next = reinterpret_cast<hlist_node *>(LIST_POISON2);
}

static __always_inline int __detach_if_pending(timer_list *timer, timer_base *base, bool clear_pending)
{
	hlist_node **pprev = timer->entry.pprev, *next = timer->entry.next;
	if (!pprev)
		return 0;
	unsigned int idx = timer_get_idx(timer);
	if (!next && pprev == &base->vectors[idx].first)
		__clear_bit(idx, base->pending_map);
	// detach_timer() with the link already in hand.
	WRITE_ONCE(*pprev, next);
	if (next)
		next->pprev = pprev;
	if (clear_pending)
		timer->entry.pprev = nullptr;
	timer->entry.next = reinterpret_cast<hlist_node *>(LIST_POISON2);
	return 1;
}

int detach_if_pending(timer_list *timer, timer_base *base, bool clear_pending)
{
	return __detach_if_pending(timer, base, clear_pending);
}

static __always_inline timer_base *get_timer_cpu_base(u32 tflags, unsigned int cpu)
{
	return &per_cpu(timer_bases, cpu)[(tflags & TIMER_DEFERRABLE) ? BASE_DEF : BASE_STD];
}
static __always_inline timer_base *get_timer_this_cpu_base(u32 tflags)
{
	return this_cpu_ptr(&timer_bases[(tflags & TIMER_DEFERRABLE) ? BASE_DEF : BASE_STD]);
}

// The scheduler's target is this CPU whenever it runs a task other than
// its idle task: only an idle CPU asks.
static __always_inline bool may_migrate(u32 tflags)
{
	return static_branch_likely(&timers_migration_enabled) && !(tflags & TIMER_PINNED) &&
	       unlikely(is_idle_task(current));
}

static __always_inline timer_base *get_target_base(timer_base *, u32 tflags)
{
	if (may_migrate(tflags))
		return get_timer_cpu_base(tflags, static_cast<unsigned int>(get_nohz_timer_target()));
	return get_timer_this_cpu_base(tflags);
}

// Whether get_target_base would keep the timer on base, without a call;
// false sends the caller to the general path.
static __always_inline bool stays_on_base(const timer_base *base, u32 tflags)
{
	return !may_migrate(tflags) && base->cpu == static_cast<unsigned int>(smp_processor_id());
}

// The wheel a timer sits on can change under us; recheck after locking and
// wait out a migration in progress.
static __always_inline timer_base *lock_timer_base(timer_list *timer, unsigned long *flags)
{
	for (;;) {
		u32 tf = READ_ONCE(timer->flags);
		if (!(tf & TIMER_MIGRATING)) {
			timer_base *base = get_timer_cpu_base(tf, tf & TIMER_CPUMASK);
			*flags = base_lock_irqsave(base);
			if (timer->flags == tf)
				return base;
			base_unlock_irqrestore(base, *flags);
		}
		cpu_relax();
	}
}

enum { MOD_TIMER_PENDING_ONLY = 1, MOD_TIMER_REDUCE = 2, MOD_TIMER_NOTPENDING = 4 };

static noinline int __mod_timer(timer_list *timer, unsigned long expires, unsigned int options)
{
	unsigned long flags, bucket_expiry = 0, clk = 0;
	unsigned int idx = ~0u;
	timer_base *base;
	int ret = 0;

	BUG_ON(!timer->function);

	if (!(options & MOD_TIMER_NOTPENDING) && timer_pending(timer)) {
		long diff = static_cast<long>(timer->expires - expires);
		if (!diff)
			return 1;
		if ((options & MOD_TIMER_REDUCE) && diff <= 0)
			return 1;
		base = lock_timer_base(timer, &flags);
		__forward_timer_base(base);
		if (timer_pending(timer) && (options & MOD_TIMER_REDUCE) && !time_after(timer->expires, expires)) {
			base_unlock_irqrestore(base, flags);
			return 1;
		}
		clk = base->clk;
		idx = __calc_wheel_index(expires, clk, &bucket_expiry);
		// Same bucket: only the expiry changes.
		if (idx == timer_get_idx(timer)) {
			if (!(options & MOD_TIMER_REDUCE))
				timer->expires = expires;
			else if (time_after(timer->expires, expires))
				timer->expires = expires;
			base_unlock_irqrestore(base, flags);
			return 1;
		}
	} else {
		base = lock_timer_base(timer, &flags);
		__forward_timer_base(base);
	}

	ret = __detach_if_pending(timer, base, false);
	if (!ret && (options & MOD_TIMER_PENDING_ONLY)) {
		base_unlock_irqrestore(base, flags);
		return 0;
	}

	timer_base *new_base = get_target_base(base, timer->flags);
	if (base != new_base && base->running_timer != timer) {
		// A running callback keeps its timer here, so it never runs on
		// two CPUs at once.
		timer->flags |= TIMER_MIGRATING;
		queued_spin_unlock(&base->lock.raw_lock);
		base = new_base;
		queued_spin_lock(&base->lock.raw_lock);
		WRITE_ONCE(timer->flags, (timer->flags & ~TIMER_BASEMASK) | base->cpu);
		__forward_timer_base(base);
	}

	timer->expires = expires;
	if (idx != ~0u && clk == base->clk)
		__enqueue_timer(base, timer, idx, bucket_expiry);
	else
		__internal_add_timer(base, timer);
	base_unlock_irqrestore(base, flags);
	return ret;
}

void init_timer_key(timer_list *timer, void (*func)(timer_list *), unsigned int flags, const char *, void *)
{
	timer->entry.pprev = nullptr;
	timer->function = func;
	timer->flags = flags | smp_processor_id();
}

// The common cases, arming a timer that is not pending and cancelling a
// pending one on an uncontended wheel of this CPU, make no calls. Anything
// unusual (a migration in progress, a contended or changed wheel, a clock
// to warn about, a timer to move) leaves the wheel untouched and takes the
// general path.
static __always_inline bool try_lock_timer_base(timer_list *timer, timer_base **basep, unsigned long *flags)
{
	u32 tf = READ_ONCE(timer->flags);
	if (unlikely(tf & TIMER_MIGRATING))
		return false;
	timer_base *base = get_timer_cpu_base(tf, tf & TIMER_CPUMASK);
	// One address for every later field access: without this the
	// compiler rebuilds it from the CPU number after each barrier.
	asm("" : "+r"(base));
	*flags = arch_local_irq_save();
	int unlocked = 0;
	if (likely(__atomic_compare_exchange_n(&base->lock.raw_lock.val.counter, &unlocked,
					       static_cast<int>(_Q_LOCKED_VAL), false, __ATOMIC_ACQUIRE,
					       __ATOMIC_RELAXED))) {
		if (likely(timer->flags == tf)) {
			*basep = base;
			return true;
		}
		queued_spin_unlock(&base->lock.raw_lock);
	}
	arch_local_irq_restore(*flags);
	return false;
}

// Out of line so that the fast path keeps no registers across a call.
static noinline int trigger_dyntick_cpu_unlock(timer_base *base, timer_list *timer, unsigned long flags)
{
	trigger_dyntick_cpu(base, timer);
	base_unlock_irqrestore(base, flags);
	return 0;
}

int mod_timer(timer_list *timer, unsigned long expires)
{
	// A pending timer's shortcuts (same expiry, same bucket) are the
	// general path's.
	if (timer_pending(timer) || unlikely(!timer->function))
		return __mod_timer(timer, expires, 0);
	unsigned long flags;
	timer_base *base;
	if (unlikely(!try_lock_timer_base(timer, &base, &flags)))
		return __mod_timer(timer, expires, 0);
	// A clock to warn about, a timer armed meanwhile by another CPU or
	// one to move: the general path.
	if (unlikely(!forward_clock(base) || timer_pending(timer) || !stays_on_base(base, timer->flags)))
		goto general;
	{
		timer->expires = expires;
		unsigned long bucket_expiry;
		unsigned int idx = __calc_wheel_index(expires, base->clk, &bucket_expiry);
		if (file_timer(base, timer, idx, bucket_expiry))
			return trigger_dyntick_cpu_unlock(base, timer, flags);
	}
	base_unlock_irqrestore(base, flags);
	return 0;
general:
	base_unlock_irqrestore(base, flags);
	return __mod_timer(timer, expires, 0);
}

int mod_timer_pending(timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, MOD_TIMER_PENDING_ONLY);
}
int timer_reduce(timer_list *timer, unsigned long expires) { return __mod_timer(timer, expires, MOD_TIMER_REDUCE); }

void add_timer(timer_list *timer)
{
	BUG_ON(timer_pending(timer));
	__mod_timer(timer, timer->expires, MOD_TIMER_NOTPENDING);
}

void add_timer_on(timer_list *timer, int cpu)
{
	BUG_ON(timer_pending(timer) || !timer->function);
	timer_base *new_base = get_timer_cpu_base(timer->flags, static_cast<unsigned int>(cpu));
	unsigned long flags;
	timer_base *base = lock_timer_base(timer, &flags);
	if (base != new_base) {
		timer->flags |= TIMER_MIGRATING;
		queued_spin_unlock(&base->lock.raw_lock);
		base = new_base;
		queued_spin_lock(&base->lock.raw_lock);
		WRITE_ONCE(timer->flags, (timer->flags & ~TIMER_BASEMASK) | static_cast<u32>(cpu));
	}
	forward_timer_base(base);
	internal_add_timer(base, timer);
	base_unlock_irqrestore(base, flags);
}

static noinline int del_timer_general(timer_list *timer)
{
	unsigned long flags;
	timer_base *base = lock_timer_base(timer, &flags);
	int ret = __detach_if_pending(timer, base, true);
	base_unlock_irqrestore(base, flags);
	return ret;
}

int del_timer(timer_list *timer)
{
	if (!timer_pending(timer))
		return 0;
	unsigned long flags;
	timer_base *base;
	if (unlikely(!try_lock_timer_base(timer, &base, &flags)))
		return del_timer_general(timer);
	int ret = __detach_if_pending(timer, base, true);
	base_unlock_irqrestore(base, flags);
	return ret;
}

static int __try_to_del_timer_sync(timer_list *timer, timer_base **basep)
{
	unsigned long flags;
	timer_base *base = lock_timer_base(timer, &flags);
	*basep = base;
	int ret = -1;
	if (base->running_timer != timer)
		ret = __detach_if_pending(timer, base, true);
	base_unlock_irqrestore(base, flags);
	return ret;
}

int try_to_del_timer_sync(timer_list *timer)
{
	timer_base *base;
	return __try_to_del_timer_sync(timer, &base);
}

int del_timer_sync(timer_list *timer)
{
	// Waiting for the callback could spin on this very CPU's expiry.
	WARN_ON(in_irq() && !(timer->flags & TIMER_IRQSAFE));
	for (;;) {
		timer_base *base;
		int ret = __try_to_del_timer_sync(timer, &base);
		if (ret >= 0)
			return ret;
		// The expiring thread holds expiry_lock around the callback;
		// taking it waits (boosting that thread) until it returns.
		spin_lock(&base->expiry_lock);
		spin_unlock(&base->expiry_lock);
	}
}

// A callback that returns with a different preemption count would break
// everything that runs after it in this thread: report it and repair it.
static void call_timer_fn(timer_list *timer, void (*fn)(timer_list *))
{
	int count = preempt_count();
	fn(timer);
	if (unlikely(count != preempt_count())) {
		WARN_ONCE(1, "timer: %pF preempt leak: %08x -> %08x\n", reinterpret_cast<void *>(fn), count, preempt_count());
		preempt_count_set(count);
	}
}

static void expire_timers(timer_base *base, hlist_head *head)
{
	while (!hlist_empty(head)) {
		timer_list *timer = hlist_entry(head->first, timer_list, entry);
		base->running_timer = timer;
		detach_timer(timer, true);
		void (*fn)(timer_list *) = timer->function;
		raw_spin_unlock_irq(&base->lock);
		call_timer_fn(timer, fn);
		base->running_timer = nullptr;
		// Hand-over point for a del_timer_sync() waiting on this callback.
		spin_unlock(&base->expiry_lock);
		spin_lock(&base->expiry_lock);
		raw_spin_lock_irq(&base->lock);
	}
}

static int collect_expired_timers(timer_base *base, hlist_head *heads)
{
	unsigned long clk = base->clk = base->next_expiry;
	int levels = 0;
	for (unsigned int i = 0; i < LVL_DEPTH; i++) {
		unsigned int idx = (clk & LVL_MASK) + i * LVL_SIZE;
		if (__test_and_clear_bit(idx, base->pending_map))
			hlist_move_list(&base->vectors[idx], heads++), levels++;
		// The next level is due only when this level's clock wraps.
		if (clk & LVL_CLK_MASK)
			break;
		clk >>= LVL_CLK_SHIFT;
	}
	return levels;
}

// Distance in buckets from offset+clk to the next pending bucket of the
// level, wrapping round; -1 when the level is empty.
static int next_pending_bucket(timer_base *base, unsigned int offset, unsigned int clk)
{
	unsigned int pos, start = offset + clk, end = offset + LVL_SIZE;
	pos = static_cast<unsigned int>(find_next_bit(base->pending_map, end, start));
	if (pos < end)
		return static_cast<int>(pos - start);
	pos = static_cast<unsigned int>(find_next_bit(base->pending_map, start, offset));
	return pos < start ? static_cast<int>(pos + LVL_SIZE - start) : -1;
}

unsigned long __next_timer_interrupt(timer_base *base)
{
	unsigned long clk = base->clk, next = clk + NEXT_TIMER_MAX_DELTA;
	unsigned int offset = 0;
	for (unsigned int lvl = 0; lvl < LVL_DEPTH; lvl++, offset += LVL_SIZE) {
		int pos = next_pending_bucket(base, offset, clk & LVL_MASK);
		unsigned long lvl_clk = clk & LVL_CLK_MASK;
		if (pos >= 0) {
			unsigned long tmp = (clk + static_cast<unsigned long>(pos)) << LVL_SHIFT(lvl);
			if (time_before(tmp, next))
				next = tmp;
			// Nothing in a higher level can expire before this one.
			if (static_cast<unsigned long>(pos) <= ((LVL_CLK_DIV - lvl_clk) & LVL_CLK_MASK))
				break;
		}
		clk >>= LVL_CLK_SHIFT;
		clk += lvl_clk != 0;
	}
	return next;
}

void __run_timers(timer_base *base)
{
	hlist_head heads[LVL_DEPTH];
	if (time_before(READ_ONCE(jiffies), base->next_expiry))
		return;
	spin_lock(&base->expiry_lock);
	raw_spin_lock_irq(&base->lock);
	while (!time_before(jiffies, base->clk) && !time_before(jiffies, base->next_expiry)) {
		int levels = collect_expired_timers(base, heads);
		base->clk++;
		base->next_expiry = __next_timer_interrupt(base);
		while (levels--)
			expire_timers(base, heads + levels);
	}
	raw_spin_unlock_irq(&base->lock);
	spin_unlock(&base->expiry_lock);
}

void run_timer_softirq(void)
{
	irq_work_tick_soft();
	timer_base *base = this_cpu_ptr(&timer_bases[BASE_STD]);
	__run_timers(base);
	__run_timers(this_cpu_ptr(&timer_bases[BASE_DEF]));
}

static void run_timer_softirq_action(softirq_action *) { run_timer_softirq(); }

// From the tick: raise the timer soft interrupt only when a wheel of this
// CPU has reached its next expiry, or lazy interrupt work waits for it (it
// has no other way to run).
void run_local_timers(void)
{
	hrtimer_run_queues();
	if (irq_work_lazy_pending()) {
		raise_softirq(TIMER_SOFTIRQ);
		return;
	}
	timer_base *base = this_cpu_ptr(&timer_bases[BASE_STD]);
	if (time_before(jiffies, base->next_expiry)) {
		base = this_cpu_ptr(&timer_bases[BASE_DEF]);
		if (time_before(jiffies, base->next_expiry))
			return;
	}
	raise_softirq(TIMER_SOFTIRQ);
}

bool scheduler_tick_held;

// Per-tick work of every CPU: the wheel and the scheduler.
void update_process_times(int user_tick)
{
#ifndef KORVA_HOST
	account_process_tick(current, user_tick);
#endif
	run_local_timers();
#ifndef KORVA_HOST
	rcu_check_callbacks(user_tick);
	if (in_irq())
		irq_work_tick();
	if (!READ_ONCE(scheduler_tick_held))
		scheduler_tick();
#endif
}

// The next wheel event of this CPU as monotonic time, for the tickless
// layer; in low-resolution operation an earlier hrtimer counts too. Marks
// the wheel idle when nothing is due within a tick.
u64 get_next_timer_interrupt(unsigned long basej, u64 basem)
{
	timer_base *base = this_cpu_ptr(&timer_bases[BASE_STD]);
	u64 expires = static_cast<u64>(KTIME_LIMIT);
	raw_spin_lock(&base->lock);
	unsigned long nextevt = __next_timer_interrupt(base);
	bool is_max_delta = nextevt == base->clk + NEXT_TIMER_MAX_DELTA;
	base->next_expiry = nextevt;
	if (time_after(basej, base->clk)) {
		if (time_after(nextevt, basej))
			base->clk = basej;
		else if (time_after(nextevt, base->clk))
			base->clk = nextevt;
	}
	if (!time_after(nextevt, basej)) {
		expires = basem;
		base->is_idle = false;
	} else {
		if (!is_max_delta)
			expires = basem + static_cast<u64>(nextevt - basej) * TICK_NSEC;
		if (time_after(nextevt, basej + 1))
			base->is_idle = true;
	}
	raw_spin_unlock(&base->lock);
	u64 hr = hrtimer_get_next_event();
	if (expires <= basem)
		return basem;
	if (hr < expires)
		expires = hr <= basem ? basem : hr;
	return expires;
}

void timer_clear_idle(void)
{
	this_cpu_ptr(&timer_bases[BASE_STD])->is_idle = false;
}

int timers_prepare_cpu(unsigned int cpu)
{
	for (unsigned int b = 0; b < NR_BASES; b++) {
		timer_base *base = &per_cpu(timer_bases, cpu)[b];
		base->clk = jiffies;
		base->next_expiry = base->clk + NEXT_TIMER_MAX_DELTA;
		base->is_idle = false;
	}
	return 0;
}

static void migrate_timer_list(timer_base *new_base, hlist_head *head)
{
	while (!hlist_empty(head)) {
		timer_list *timer = hlist_entry(head->first, timer_list, entry);
		detach_timer(timer, false);
		timer->flags = (timer->flags & ~TIMER_BASEMASK) | new_base->cpu;
		internal_add_timer(new_base, timer);
	}
}

int timers_dead_cpu(unsigned int cpu)
{
	BUG_ON(cpu_online(cpu));
	for (unsigned int b = 0; b < NR_BASES; b++) {
		timer_base *old_base = &per_cpu(timer_bases, cpu)[b];
		preempt_disable();
		timer_base *new_base = this_cpu_ptr(&timer_bases[b]);
		raw_spin_lock_irq(&new_base->lock);
		raw_spin_lock(&old_base->lock);
		forward_timer_base(new_base);
		BUG_ON(old_base->running_timer);
		for (unsigned int i = 0; i < WHEEL_SIZE; i++)
			migrate_timer_list(new_base, old_base->vectors + i);
		bitmap_zero(old_base->pending_map, WHEEL_SIZE);
		raw_spin_unlock(&old_base->lock);
		raw_spin_unlock_irq(&new_base->lock);
		preempt_enable();
	}
	return 0;
}

void init_timers(void)
{
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		for (unsigned int b = 0; b < NR_BASES; b++)
			timer_base_init(&per_cpu(timer_bases, cpu)[b], cpu);
	open_softirq(TIMER_SOFTIRQ, run_timer_softirq_action);
}
