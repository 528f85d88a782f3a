// High-resolution timers: per-CPU red-black trees, one per clock base,
// expired from the tick until the CPU switches to one-shot operation and
// from the clock-event interrupt after. Unmarked timers are soft and run in
// the timer soft-interrupt thread under a sleeping expiry lock, so a cancel
// that meets a running callback boosts that thread instead of spinning.
#include <asm/processor.h>
#include <korva/bug.h>
#include <korva/clockchips.h>
#include <korva/errno.h>
#include <korva/hrtimer.h>
#include <korva/sched.h>
#include <korva/timer.h>
#include <korva/init.h>
#include <korva/interrupt.h>
#include <korva/irqflags.h>
#include <korva/jiffies.h>
#include <korva/kernel.h>
#include <korva/kstrtox.h>
#include <korva/printk.h>
#include <korva/smp.h>
#include <korva/tick.h>

DEFINE_PER_CPU(hrtimer_cpu_base, hrtimer_bases);

unsigned int hrtimer_resolution = NSEC_PER_SEC / HZ;
bool hrtimer_hres_enabled = true;

// A timer moving between CPUs points at this base; lock_hrtimer_base waits
// until it lands.
// Never locked or queued on: only its address and its zero seq and running
// fields are ever read.
alignas(hrtimer_clock_base) static unsigned char migration_base_storage[sizeof(hrtimer_clock_base)];
#define migration_base (*reinterpret_cast<hrtimer_clock_base *>(migration_base_storage))

constexpr ktime_t HANG_LIMIT = 100 * NSEC_PER_MSEC;

static constexpr int hrtimer_clock_to_base_table[MAX_CLOCKS] = {
	HRTIMER_BASE_REALTIME,  HRTIMER_BASE_MONOTONIC, HRTIMER_MAX_CLOCK_BASES, HRTIMER_MAX_CLOCK_BASES,
	HRTIMER_MAX_CLOCK_BASES, HRTIMER_MAX_CLOCK_BASES, HRTIMER_MAX_CLOCK_BASES, HRTIMER_BASE_BOOTTIME,
	HRTIMER_MAX_CLOCK_BASES, HRTIMER_MAX_CLOCK_BASES, HRTIMER_MAX_CLOCK_BASES, HRTIMER_BASE_TAI,
	HRTIMER_MAX_CLOCK_BASES, HRTIMER_MAX_CLOCK_BASES, HRTIMER_MAX_CLOCK_BASES, HRTIMER_MAX_CLOCK_BASES,
};

int hrtimer_clockid_to_base(clockid_t clock_id)
{
	if (clock_id >= 0 && clock_id < MAX_CLOCKS) {
		int base = hrtimer_clock_to_base_table[clock_id];
		if (base != HRTIMER_MAX_CLOCK_BASES)
			return base;
	}
	WARN(1, "Invalid clockid %d. Using MONOTONIC\n", clock_id);
	return HRTIMER_BASE_MONOTONIC;
}

static ktime_t (*const base_get_time[4])(void) = {ktime_get, ktime_get_real, ktime_get_boottime, ktime_get_clocktai};
static constexpr clockid_t base_clockid[4] = {CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI};

static bool is_migration_base(const hrtimer_clock_base *base) { return base == &migration_base; }

static hrtimer_clock_base *lock_hrtimer_base(const hrtimer *timer, unsigned long *flags)
{
	for (;;) {
		hrtimer_clock_base *base = READ_ONCE(timer->base);
		if (likely(!is_migration_base(base))) {
			raw_spin_lock_irqsave(&base->cpu_base->lock, *flags);
			if (likely(base == timer->base))
				return base;
			raw_spin_unlock_irqrestore(&base->cpu_base->lock, *flags);
		}
		cpu_relax();
	}
}

static void unlock_hrtimer_base(const hrtimer *timer, unsigned long *flags)
{
	raw_spin_unlock_irqrestore(&timer->base->cpu_base->lock, *flags);
}

// ---------------------------------------------------------------------
// Next event.

static ktime_t __hrtimer_next_event_base(hrtimer_cpu_base *cpu_base, const hrtimer *exclude, unsigned int active,
					 ktime_t expires_next)
{
	while (active) {
		unsigned int idx = static_cast<unsigned int>(__builtin_ctz(active));
		active &= ~(1u << idx);
		hrtimer_clock_base *base = &cpu_base->clock_base[idx];
		timerqueue_node *next = timerqueue_getnext(&base->active);
		if (!next)
			continue;
		hrtimer *timer = container_of(next, hrtimer, node);
		if (timer == exclude) {
			next = timerqueue_iterate_next(next);
			if (!next)
				continue;
			timer = container_of(next, hrtimer, node);
		}
		ktime_t expires = timer->node.expires - base->offset;
		if (expires < expires_next) {
			expires_next = expires;
			if (exclude)
				continue;
			if (timer->is_soft)
				cpu_base->softirq_next_timer = timer;
			else
				cpu_base->next_timer = timer;
		}
	}
	return expires_next < 0 ? 0 : expires_next;
}

static ktime_t __hrtimer_get_next_event(hrtimer_cpu_base *cpu_base, unsigned int active_mask)
{
	ktime_t expires_next = KTIME_LIMIT;
	hrtimer *next_timer = nullptr;
	if (!cpu_base->softirq_activated && (active_mask & HRTIMER_ACTIVE_SOFT)) {
		unsigned int active = cpu_base->active_bases & HRTIMER_ACTIVE_SOFT;
		cpu_base->softirq_next_timer = nullptr;
		expires_next = __hrtimer_next_event_base(cpu_base, nullptr, active, KTIME_LIMIT);
		next_timer = cpu_base->softirq_next_timer;
	}
	if (active_mask & HRTIMER_ACTIVE_HARD) {
		unsigned int active = cpu_base->active_bases & HRTIMER_ACTIVE_HARD;
		cpu_base->next_timer = next_timer;
		expires_next = __hrtimer_next_event_base(cpu_base, nullptr, active, expires_next);
	}
	return expires_next;
}

static ktime_t hrtimer_update_next_event(hrtimer_cpu_base *cpu_base)
{
	ktime_t soft = KTIME_LIMIT;
	if (!cpu_base->softirq_activated) {
		soft = __hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_SOFT);
		cpu_base->softirq_expires_next = soft;
	}
	ktime_t hard = __hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_HARD);
	if (soft < hard) {
		cpu_base->next_timer = cpu_base->softirq_next_timer;
		return soft;
	}
	return hard;
}

static ktime_t hrtimer_update_base(hrtimer_cpu_base *base)
{
	ktime_t *offs_real = &base->clock_base[HRTIMER_BASE_REALTIME].offset;
	ktime_t *offs_boot = &base->clock_base[HRTIMER_BASE_BOOTTIME].offset;
	ktime_t *offs_tai = &base->clock_base[HRTIMER_BASE_TAI].offset;
	ktime_t now = ktime_get_update_offsets_now(&base->clock_was_set_seq, offs_real, offs_boot, offs_tai);
	base->clock_base[HRTIMER_BASE_REALTIME_SOFT].offset = *offs_real;
	base->clock_base[HRTIMER_BASE_BOOTTIME_SOFT].offset = *offs_boot;
	base->clock_base[HRTIMER_BASE_TAI_SOFT].offset = *offs_tai;
	return now;
}

static bool __hrtimer_hres_active(const hrtimer_cpu_base *cpu_base) { return cpu_base->hres_active; }

static void hrtimer_force_reprogram(hrtimer_cpu_base *cpu_base, int skip_equal)
{
	ktime_t expires_next = hrtimer_update_next_event(cpu_base);
	if (skip_equal && expires_next == cpu_base->expires_next)
		return;
	cpu_base->expires_next = expires_next;
	if (!__hrtimer_hres_active(cpu_base) || cpu_base->hang_detected || expires_next == KTIME_LIMIT)
		return;
	tick_program_event(expires_next, 1);
}

static __always_inline void hrtimer_reprogram(hrtimer *timer, bool reprogram)
{
	hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	hrtimer_clock_base *base = timer->base;
	ktime_t expires = timer->node.expires - base->offset;
	if (expires < 0)
		expires = 0;
	if (timer->is_soft) {
		hrtimer_cpu_base *timer_cpu_base = base->cpu_base;
		if (timer_cpu_base->softirq_activated)
			return;
		if (expires >= timer_cpu_base->softirq_expires_next)
			return;
		timer_cpu_base->softirq_next_timer = timer;
		timer_cpu_base->softirq_expires_next = expires;
		if (expires >= timer_cpu_base->expires_next || !reprogram)
			return;
	}
	if (base->cpu_base != cpu_base)
		return;
	if (cpu_base->in_hrtirq)
		return;
	if (expires >= cpu_base->expires_next)
		return;
	cpu_base->next_timer = timer;
	cpu_base->expires_next = expires;
	if (!__hrtimer_hres_active(cpu_base) || cpu_base->hang_detected)
		return;
	tick_program_event(expires, 1);
}

// ---------------------------------------------------------------------
// Queueing.

static bool enqueue_hrtimer(hrtimer *timer, hrtimer_clock_base *base, hrtimer_mode)
{
	base->cpu_base->active_bases |= 1u << base->index;
	WRITE_ONCE(timer->state, HRTIMER_STATE_ENQUEUED);
	return timerqueue_add(&base->active, &timer->node);
}

static __always_inline void __remove_hrtimer(hrtimer *timer, hrtimer_clock_base *base, u8 newstate,
					     int reprogram)
{
	hrtimer_cpu_base *cpu_base = base->cpu_base;
	u8 state = timer->state;
	WRITE_ONCE(timer->state, newstate);
	if (!(state & HRTIMER_STATE_ENQUEUED))
		return;
	if (!timerqueue_del(&base->active, &timer->node))
		cpu_base->active_bases &= ~(1u << base->index);
	if (reprogram && timer == cpu_base->next_timer)
		hrtimer_force_reprogram(cpu_base, 1);
}

static __always_inline int remove_hrtimer(hrtimer *timer, hrtimer_clock_base *base, bool restart, bool keep_local)
{
	u8 state = timer->state;
	if (!(state & HRTIMER_STATE_ENQUEUED))
		return 0;
	bool reprogram = base->cpu_base == this_cpu_ptr(&hrtimer_bases);
	if (!restart)
		state = HRTIMER_STATE_INACTIVE;
	else
		reprogram &= !keep_local;
	__remove_hrtimer(timer, base, state, reprogram);
	return 1;
}

static void __hrtimer_init(hrtimer *timer, clockid_t clock_id, hrtimer_mode mode)
{
	bool softtimer = !!(mode & HRTIMER_MODE_SOFT);
	// Timers that ask for nothing expire in the soft-interrupt thread.
	if (!(mode & (HRTIMER_MODE_SOFT | HRTIMER_MODE_HARD)))
		softtimer = true;
	*timer = hrtimer{};
	if (clock_id == CLOCK_REALTIME && (mode & HRTIMER_MODE_REL))
		clock_id = CLOCK_MONOTONIC;
	int base = softtimer ? HRTIMER_MAX_CLOCK_BASES / 2 : 0;
	base += hrtimer_clockid_to_base(clock_id);
	timer->is_soft = softtimer;
	timer->base = &this_cpu_ptr(&hrtimer_bases)->clock_base[base];
	timerqueue_init(&timer->node);
}

void hrtimer_init(hrtimer *timer, clockid_t clock_id, hrtimer_mode mode) { __hrtimer_init(timer, clock_id, mode); }

// A remote CPU's device is never programmed from here: a timer that would
// become its first goes to this CPU instead.
static bool hrtimer_check_target(const hrtimer *timer, const hrtimer_clock_base *new_base)
{
	ktime_t expires = timer->node.expires - new_base->offset;
	return expires < new_base->cpu_base->expires_next;
}

static hrtimer_clock_base *switch_hrtimer_base(hrtimer *timer, hrtimer_clock_base *base, int pinned)
{
	hrtimer_cpu_base *this_cpu_base = this_cpu_ptr(&hrtimer_bases);
	// An idle CPU hands its new timers to a busy one while migration is
	// on; a CPU running a task is its own target.
	hrtimer_cpu_base *new_cpu_base = this_cpu_base;
	if (static_branch_likely(&timers_migration_enabled) && !pinned && unlikely(is_idle_task(current)))
		new_cpu_base = &per_cpu(hrtimer_bases, static_cast<unsigned int>(get_nohz_timer_target()));
	unsigned int basenum = base->index;
	for (;;) {
		hrtimer_clock_base *new_base = &new_cpu_base->clock_base[basenum];
		if (base == new_base) {
			if (new_cpu_base != this_cpu_base && hrtimer_check_target(timer, new_base)) {
				new_cpu_base = this_cpu_base;
				continue;
			}
			return new_base;
		}
		if (unlikely(hrtimer_callback_running(timer)))
			return base;
		WRITE_ONCE(timer->base, &migration_base);
		raw_spin_unlock(&base->cpu_base->lock);
		raw_spin_lock(&new_base->cpu_base->lock);
		if (new_cpu_base != this_cpu_base && hrtimer_check_target(timer, new_base)) {
			raw_spin_unlock(&new_base->cpu_base->lock);
			raw_spin_lock(&base->cpu_base->lock);
			new_cpu_base = this_cpu_base;
			WRITE_ONCE(timer->base, base);
			continue;
		}
		WRITE_ONCE(timer->base, new_base);
		return new_base;
	}
}

// Returns the base whose lock is held now.
static hrtimer_clock_base *__hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, u64 delta_ns, hrtimer_mode mode,
						   hrtimer_clock_base *base)
{
	hrtimer_cpu_base *this_cpu_base = this_cpu_ptr(&hrtimer_bases);
	// Re-arming this CPU's first timer: program the device once, after
	// the enqueue, not also on the removal.
	bool force_local = base->cpu_base == this_cpu_base && this_cpu_base->next_timer == timer;
	remove_hrtimer(timer, base, true, force_local);
	if (mode & HRTIMER_MODE_REL)
		tim = ktime_add_safe(tim, base->get_time());
	hrtimer_set_expires_range_ns(timer, tim, delta_ns);
	hrtimer_clock_base *new_base = force_local ? base : switch_hrtimer_base(timer, base, mode & HRTIMER_MODE_PINNED);
	bool first = enqueue_hrtimer(timer, new_base, mode);
	if (force_local)
		hrtimer_force_reprogram(new_base->cpu_base, 1);
	else if (first)
		hrtimer_reprogram(timer, true);
	return new_base;
}

void hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, u64 delta_ns, hrtimer_mode mode)
{
	unsigned long flags;
	hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
	base = __hrtimer_start_range_ns(timer, tim, delta_ns, mode, base);
	raw_spin_unlock_irqrestore(&base->cpu_base->lock, flags);
}

bool hrtimer_active(const hrtimer *timer)
{
	for (;;) {
		hrtimer_clock_base *base = READ_ONCE(timer->base);
		unsigned int seq = raw_read_seqcount(&base->seq);
		if (timer->state != HRTIMER_STATE_INACTIVE || READ_ONCE(base->running) == timer)
			return true;
		if (!read_seqcount_retry(&base->seq, seq) && base == READ_ONCE(timer->base))
			return false;
	}
}

static __always_inline int __hrtimer_try_to_cancel(hrtimer *timer)
{
	// A queued timer is active: the lockless check is for the others.
	if (!(READ_ONCE(timer->state) & HRTIMER_STATE_ENQUEUED) && !hrtimer_active(timer))
		return 0;
	unsigned long flags;
	hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
	int ret = -1;
	if (!hrtimer_callback_running(timer))
		ret = remove_hrtimer(timer, base, false, false);
	// Removal leaves the timer on its base: the lock taken is the one held.
	raw_spin_unlock_irqrestore(&base->cpu_base->lock, flags);
	return ret;
}

int hrtimer_try_to_cancel(hrtimer *timer) { return __hrtimer_try_to_cancel(timer); }

void hrtimer_grab_expiry_lock(const hrtimer *timer)
{
	hrtimer_clock_base *base = READ_ONCE(timer->base);
	if (timer->is_soft && !is_migration_base(base)) {
		spin_lock(&base->cpu_base->softirq_expiry_lock);
		spin_unlock(&base->cpu_base->softirq_expiry_lock);
	}
}

int hrtimer_cancel(hrtimer *timer)
{
	for (;;) {
		int ret = __hrtimer_try_to_cancel(timer);
		if (ret >= 0)
			return ret;
		hrtimer_grab_expiry_lock(timer);
		cpu_relax();
	}
}

u64 hrtimer_forward(hrtimer *timer, ktime_t now, ktime_t interval)
{
	ktime_t delta = now - timer->node.expires;
	if (delta < 0)
		return 0;
	if (WARN_ON(timer->state & HRTIMER_STATE_ENQUEUED))
		return 0;
	if (interval < static_cast<ktime_t>(hrtimer_resolution))
		interval = static_cast<ktime_t>(hrtimer_resolution);
	u64 orun = 1;
	if (unlikely(delta >= interval)) {
		s64 incr = interval;
		orun = static_cast<u64>(delta / incr);
		timer->node.expires += incr * static_cast<s64>(orun);
		timer->_softexpires += incr * static_cast<s64>(orun);
		if (timer->node.expires > now)
			return orun;
		orun++;
	}
	timer->node.expires = ktime_add_safe(timer->node.expires, interval);
	timer->_softexpires = ktime_add_safe(timer->_softexpires, interval);
	return orun;
}

ktime_t __hrtimer_get_remaining(const hrtimer *timer, bool)
{
	unsigned long flags;
	lock_hrtimer_base(timer, &flags);
	ktime_t rem = timer->node.expires - timer->base->get_time();
	unlock_hrtimer_base(timer, &flags);
	return rem;
}

u64 hrtimer_get_next_event(void)
{
	hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	u64 expires = static_cast<u64>(KTIME_LIMIT);
	unsigned long flags;
	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	if (!__hrtimer_hres_active(cpu_base))
		expires = static_cast<u64>(__hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_ALL));
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	return expires;
}

u64 hrtimer_next_event_without(const hrtimer *exclude)
{
	hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	u64 expires = static_cast<u64>(KTIME_LIMIT);
	unsigned long flags;
	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	if (__hrtimer_hres_active(cpu_base)) {
		ktime_t e = KTIME_LIMIT;
		if (!cpu_base->softirq_activated)
			e = __hrtimer_next_event_base(cpu_base, exclude, cpu_base->active_bases & HRTIMER_ACTIVE_SOFT, e);
		e = __hrtimer_next_event_base(cpu_base, exclude, cpu_base->active_bases & HRTIMER_ACTIVE_HARD, e);
		expires = static_cast<u64>(e);
	}
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	return expires;
}

// ---------------------------------------------------------------------
// Expiry.

static void __run_hrtimer(hrtimer_cpu_base *cpu_base, hrtimer_clock_base *base, hrtimer *timer, ktime_t,
			  unsigned long flags)
{
	WRITE_ONCE(base->running, timer);
	// hrtimer_active readers see running before the timer turns inactive.
	raw_write_seqcount_begin(&base->seq);
	raw_write_seqcount_end(&base->seq);
	__remove_hrtimer(timer, base, HRTIMER_STATE_INACTIVE, 0);
	hrtimer_restart (*fn)(hrtimer *) = timer->function;
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	hrtimer_restart restart = fn(timer);
	raw_spin_lock_irq(&cpu_base->lock);
	if (restart != HRTIMER_NORESTART && !(timer->state & HRTIMER_STATE_ENQUEUED))
		enqueue_hrtimer(timer, base, HRTIMER_MODE_ABS);
	raw_write_seqcount_begin(&base->seq);
	raw_write_seqcount_end(&base->seq);
	WARN_ON_ONCE(base->running != timer);
	WRITE_ONCE(base->running, nullptr);
}

static void __hrtimer_run_queues(hrtimer_cpu_base *cpu_base, ktime_t now, unsigned long flags,
				 unsigned int active_mask)
{
	unsigned int active = cpu_base->active_bases & active_mask;
	while (active) {
		unsigned int idx = static_cast<unsigned int>(__builtin_ctz(active));
		active &= ~(1u << idx);
		hrtimer_clock_base *base = &cpu_base->clock_base[idx];
		ktime_t basenow = now + base->offset;
		timerqueue_node *node;
		while ((node = timerqueue_getnext(&base->active))) {
			hrtimer *timer = container_of(node, hrtimer, node);
			// The soft expiry decides: one pass runs every timer whose
			// slack window has opened.
			if (basenow < timer->_softexpires)
				break;
			__run_hrtimer(cpu_base, base, timer, basenow, flags);
		}
	}
}

static void hrtimer_raise_soft(hrtimer_cpu_base *cpu_base, ktime_t now)
{
	if (now >= cpu_base->softirq_expires_next) {
		cpu_base->softirq_expires_next = KTIME_LIMIT;
		cpu_base->softirq_activated = 1;
		raise_softirq_irqoff(HRTIMER_SOFTIRQ);
	}
}

static void hrtimer_update_softirq_timer(hrtimer_cpu_base *cpu_base, bool reprogram)
{
	ktime_t expires = __hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_SOFT);
	if (expires == KTIME_LIMIT)
		return;
	hrtimer_reprogram(cpu_base->softirq_next_timer, reprogram);
}

static void hrtimer_run_softirq(softirq_action *)
{
	hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	unsigned long flags;
	spin_lock(&cpu_base->softirq_expiry_lock);
	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	ktime_t now = hrtimer_update_base(cpu_base);
	__hrtimer_run_queues(cpu_base, now, flags, HRTIMER_ACTIVE_SOFT);
	cpu_base->softirq_activated = 0;
	hrtimer_update_softirq_timer(cpu_base, true);
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	spin_unlock(&cpu_base->softirq_expiry_lock);
}

void hrtimer_interrupt(clock_event_device *dev)
{
	hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	BUG_ON(!cpu_base->hres_active);
	cpu_base->nr_events++;
	dev->next_event = KTIME_LIMIT;
	unsigned long flags;
	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	ktime_t entry_time = hrtimer_update_base(cpu_base), now = entry_time;
	for (int retries = 0;;) {
		cpu_base->in_hrtirq = 1;
		// A timer migrated here meanwhile compares against this.
		cpu_base->expires_next = KTIME_LIMIT;
		hrtimer_raise_soft(cpu_base, now);
		__hrtimer_run_queues(cpu_base, now, flags, HRTIMER_ACTIVE_HARD);
		ktime_t expires_next = hrtimer_update_next_event(cpu_base);
		cpu_base->expires_next = expires_next;
		cpu_base->in_hrtirq = 0;
		raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
		if (expires_next == KTIME_LIMIT || !tick_program_event(expires_next, 0)) {
			cpu_base->hang_detected = 0;
			return;
		}
		raw_spin_lock_irqsave(&cpu_base->lock, flags);
		now = hrtimer_update_base(cpu_base);
		cpu_base->nr_retries++;
		if (++retries < 3)
			continue;
		break;
	}
	// Three passes and still behind: pause the device for as long as the
	// passes took (at most 100 ms) so the rest of the system gets to run.
	cpu_base->nr_hangs++;
	cpu_base->hang_detected = 1;
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	ktime_t delta = now - entry_time;
	if (static_cast<unsigned int>(delta) > cpu_base->max_hang_time)
		cpu_base->max_hang_time = static_cast<unsigned int>(delta);
	ktime_t next = delta > HANG_LIMIT ? now + HANG_LIMIT : now + delta;
	tick_program_event(next, 1);
	printk_deferred_once(KERN_WARNING "hrtimer: interrupt took %llu ns\n", static_cast<unsigned long long>(delta));
}

static void hrtimer_switch_to_hres(void)
{
	hrtimer_cpu_base *base = this_cpu_ptr(&hrtimer_bases);
	if (tick_init_highres()) {
		pr_warn("Could not switch to high resolution mode on CPU %u\n", base->cpu);
		return;
	}
	base->hres_active = 1;
	hrtimer_resolution = 1;
	tick_setup_sched_timer();
	retrigger_next_event(nullptr);
}

void hrtimer_run_queues(void)
{
	hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	if (__hrtimer_hres_active(cpu_base))
		return;
	if (tick_check_oneshot_change(!hrtimer_hres_enabled)) {
		hrtimer_switch_to_hres();
		return;
	}
	unsigned long flags;
	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	ktime_t now = hrtimer_update_base(cpu_base);
	hrtimer_raise_soft(cpu_base, now);
	__hrtimer_run_queues(cpu_base, now, flags, HRTIMER_ACTIVE_HARD);
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
}

void retrigger_next_event(void *)
{
	hrtimer_cpu_base *base = this_cpu_ptr(&hrtimer_bases);
	if (!__hrtimer_hres_active(base))
		return;
	raw_spin_lock(&base->lock);
	hrtimer_update_base(base);
	hrtimer_force_reprogram(base, 0);
	raw_spin_unlock(&base->lock);
}

// ---------------------------------------------------------------------
// CPU hot-plug and start-up.

int hrtimers_prepare_cpu(unsigned int cpu)
{
	hrtimer_cpu_base *cpu_base = &per_cpu(hrtimer_bases, cpu);
	raw_spin_lock_init(&cpu_base->lock);
	for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		hrtimer_clock_base *b = &cpu_base->clock_base[i];
		b->cpu_base = cpu_base;
		b->index = i;
		b->clockid = base_clockid[i % 4];
		b->get_time = base_get_time[i % 4];
		b->seq = seqcount_t{};
		b->running = nullptr;
		timerqueue_init_head(&b->active);
	}
	cpu_base->cpu = cpu;
	cpu_base->active_bases = 0;
	cpu_base->hres_active = 0;
	cpu_base->hang_detected = 0;
	cpu_base->next_timer = nullptr;
	cpu_base->softirq_next_timer = nullptr;
	cpu_base->expires_next = KTIME_LIMIT;
	cpu_base->softirq_expires_next = KTIME_LIMIT;
	spin_lock_init(&cpu_base->softirq_expiry_lock);
	return 0;
}

static void migrate_hrtimer_list(hrtimer_clock_base *old_base, hrtimer_clock_base *new_base)
{
	timerqueue_node *node;
	while ((node = timerqueue_getnext(&old_base->active))) {
		hrtimer *timer = container_of(node, hrtimer, node);
		BUG_ON(hrtimer_callback_running(timer));
		// The timer stays enqueued throughout, so it never looks
		// inactive to hrtimer_active.
		__remove_hrtimer(timer, old_base, HRTIMER_STATE_ENQUEUED, 0);
		timer->base = new_base;
		enqueue_hrtimer(timer, new_base, HRTIMER_MODE_ABS);
	}
}

int hrtimers_dead_cpu(unsigned int scpu)
{
	BUG_ON(cpu_online(scpu));
	tick_cancel_sched_timer(static_cast<int>(scpu));
	local_bh_disable();
	local_irq_disable();
	hrtimer_cpu_base *old_base = &per_cpu(hrtimer_bases, scpu);
	hrtimer_cpu_base *new_base = this_cpu_ptr(&hrtimer_bases);
	raw_spin_lock(&new_base->lock);
	raw_spin_lock(&old_base->lock);
	for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++)
		migrate_hrtimer_list(&old_base->clock_base[i], &new_base->clock_base[i]);
	hrtimer_update_softirq_timer(new_base, false);
	raw_spin_unlock(&old_base->lock);
	raw_spin_unlock(&new_base->lock);
	// Expire what is already due and reprogram for the rest.
	clock_event_device *dev = tick_get_device(static_cast<int>(smp_processor_id()))->evtdev;
	if (new_base->hres_active && dev)
		hrtimer_interrupt(dev);
	local_irq_enable();
	local_bh_enable();
	return 0;
}

void hrtimers_init(void)
{
	hrtimers_prepare_cpu(smp_processor_id());
	open_softirq(HRTIMER_SOFTIRQ, hrtimer_run_softirq);
}

static int __init setup_hrtimer_hres(char *str)
{
	return kstrtobool(str, &hrtimer_hres_enabled) == 0;
}
__setup("highres=", setup_hrtimer_hres);
