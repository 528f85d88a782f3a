// Tick scheduling: once a CPU's tick device runs one-shot, the tick is a
// per-CPU hrtimer (high resolution) or a directly programmed event (low
// resolution), and an idle CPU stops it until its next real event. The CPU
// holding the do-timer duty keeps jiffies and wall time current.
#include <korva/sched_clock.h>
#include <asm/hw_irq.h>
#include <asm/ptrace.h>
#include <korva/bitops.h>
#include <korva/bug.h>
#include <korva/clockchips.h>
#include <korva/hrtimer.h>
#include <korva/init.h>
#include <korva/interrupt.h>
#include <korva/irq_work.h>
#include <korva/jiffies.h>
#include <korva/kstrtox.h>
#include <korva/percpu.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/seqlock.h>
#include <korva/smp.h>
#include <korva/tick.h>
#include <korva/tick_broadcast.h>
#include <korva/tick_nohz_full.h>
#include <korva/context_tracking.h>
#include <korva/cpuhotplug.h>
#include "../sched/sched.h"
#include <korva/tick_sched.h>
#include <korva/timekeeping.h>
#include <korva/timer.h>
#include <korva/vmstat.h>
#include <asm/smp.h>

static DEFINE_PER_CPU(tick_sched, tick_cpu_sched);

ktime_t last_jiffies_update;
bool tick_nohz_enabled = true;
unsigned long tick_nohz_active;
int sched_skew_tick;

tick_sched *tick_get_tick_sched(int cpu) { return &per_cpu(tick_cpu_sched, static_cast<unsigned int>(cpu)); }

static void __tick_nohz_full_update_tick(tick_sched *ts, ktime_t now);


void tick_do_update_jiffies64(ktime_t now)
{
	ktime_t delta = now - READ_ONCE(last_jiffies_update);
	if (delta < tick_period)
		return;
	raw_spin_lock(&jiffies_lock);
	write_seqcount_begin(&jiffies_seq);
	delta = now - last_jiffies_update;
	if (delta >= tick_period) {
		delta -= tick_period;
		last_jiffies_update += tick_period;
		unsigned long ticks = 1;
		if (unlikely(delta >= tick_period)) {
			s64 incr = tick_period;
			s64 n = delta / incr;
			last_jiffies_update += n * incr;
			ticks += static_cast<unsigned long>(n);
		}
		do_timer(ticks);
		tick_next_period = last_jiffies_update + tick_period;
		write_seqcount_end(&jiffies_seq);
		raw_spin_unlock(&jiffies_lock);
		update_wall_time();
		return;
	}
	write_seqcount_end(&jiffies_seq);
	raw_spin_unlock(&jiffies_lock);
}

static ktime_t tick_init_jiffy_update(void)
{
	raw_spin_lock(&jiffies_lock);
	write_seqcount_begin(&jiffies_seq);
	if (last_jiffies_update == 0)
		last_jiffies_update = tick_next_period;
	ktime_t period = last_jiffies_update;
	write_seqcount_end(&jiffies_seq);
	raw_spin_unlock(&jiffies_lock);
	return period;
}

static void tick_sched_do_timer(tick_sched *ts, ktime_t now)
{
	int cpu = smp_processor_id();
	if (unlikely(tick_do_timer_cpu == TICK_DUTY_NONE) && !tick_nohz_full_cpu(cpu))
		tick_do_timer_cpu = cpu;
	if (tick_do_timer_cpu == cpu)
		tick_do_update_jiffies64(now);
	if (ts->inidle)
		ts->got_idle_tick = 1;
}

static void tick_sched_handle(tick_sched *ts, pt_regs *regs)
{
	if (ts->tick_stopped) {
		if (is_idle_task(current))
			ts->idle_jiffies++;
		ts->next_tick = 0;
	}
	update_process_times((regs->cs & 3) != 0);
	profile_tick(CPU_PROFILING);
}

static hrtimer_restart tick_sched_timer(hrtimer *timer)
{
	tick_sched *ts = container_of(timer, tick_sched, sched_timer);
	pt_regs *regs = get_irq_regs();
	ktime_t now = ktime_get();
	tick_sched_do_timer(ts, now);
	if (regs)
		tick_sched_handle(ts, regs);
	else
		ts->next_tick = 0;
	if (unlikely(ts->tick_stopped))
		return HRTIMER_NORESTART;
	hrtimer_forward(timer, now, tick_period);
	return HRTIMER_RESTART;
}

static void tick_nohz_activate(tick_sched *ts, tick_nohz_mode mode)
{
	if (!tick_nohz_enabled)
		return;
	ts->nohz_mode = mode;
	// The first CPU to go tickless turns on timer migration and the
	// wheel's idle kick.
	if (!test_and_set_bit(0, &tick_nohz_active))
		timers_update_nohz();
}

static void tick_nohz_handler(clock_event_device *dev)
{
	tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	pt_regs *regs = get_irq_regs();
	ktime_t now = ktime_get();
	dev->next_event = KTIME_LIMIT;
	tick_sched_do_timer(ts, now);
	if (regs)
		tick_sched_handle(ts, regs);
	if (unlikely(ts->tick_stopped))
		return;
	hrtimer_forward(&ts->sched_timer, now, tick_period);
	tick_program_event(hrtimer_get_expires(&ts->sched_timer), 1);
}

int tick_check_oneshot_change(int allow_nohz)
{
	tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	if (!test_and_clear_bit(0, &ts->check_clocks))
		return 0;
	if (ts->nohz_mode != NOHZ_MODE_INACTIVE)
		return 0;
	if (!timekeeping_valid_for_hres() || !tick_is_oneshot_available())
		return 0;
	if (!allow_nohz)
		return 1;
	if (!tick_nohz_enabled)
		return 0;
	if (tick_switch_to_oneshot(tick_nohz_handler))
		return 0;
	hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_set_expires(&ts->sched_timer, tick_init_jiffy_update());
	hrtimer_forward_now(&ts->sched_timer, tick_period);
	tick_program_event(hrtimer_get_expires(&ts->sched_timer), 1);
	tick_nohz_activate(ts, NOHZ_MODE_LOWRES);
	return 0;
}

int tick_init_highres(void) { return tick_switch_to_oneshot(hrtimer_interrupt); }

void tick_setup_sched_timer(void)
{
	tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	ktime_t now = ktime_get();
	hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
	ts->sched_timer.function = tick_sched_timer;
	hrtimer_set_expires(&ts->sched_timer, tick_init_jiffy_update());
	if (sched_skew_tick) {
		u64 offset = static_cast<u64>(tick_period) / 2;
		offset /= cpumask_weight(cpu_possible_mask);
		offset *= static_cast<u64>(smp_processor_id());
		hrtimer_set_expires(&ts->sched_timer, hrtimer_get_expires(&ts->sched_timer) + static_cast<ktime_t>(offset));
	}
	hrtimer_forward(&ts->sched_timer, now, tick_period);
	hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED_HARD);
	tick_nohz_activate(ts, NOHZ_MODE_HIGHRES);
}

void tick_cancel_sched_timer(int cpu)
{
	tick_sched *ts = &per_cpu(tick_cpu_sched, static_cast<unsigned int>(cpu));
	if (ts->sched_timer.base)
		hrtimer_cancel(&ts->sched_timer);
	*ts = tick_sched{};
}

void tick_clock_notify(void)
{
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (cpu_possible(cpu))
			set_bit(0, &per_cpu(tick_cpu_sched, cpu).check_clocks);
}

void tick_oneshot_notify(void) { set_bit(0, &this_cpu_ptr(&tick_cpu_sched)->check_clocks); }

bool tick_nohz_tick_stopped(void) { return this_cpu_ptr(&tick_cpu_sched)->tick_stopped; }
bool tick_nohz_tick_stopped_cpu(int cpu) { return per_cpu(tick_cpu_sched, static_cast<unsigned int>(cpu)).tick_stopped; }

// ---------------------------------------------------------------------
// Tickless idle.

static bool can_stop_idle_tick(int cpu, tick_sched *ts)
{
	if (unlikely(!cpu_online(static_cast<unsigned int>(cpu)))) {
		if (cpu == tick_do_timer_cpu)
			tick_do_timer_cpu = TICK_DUTY_NONE;
		ts->next_tick = 0;
		return false;
	}
	if (unlikely(ts->nohz_mode == NOHZ_MODE_INACTIVE))
		return false;
	if (need_resched())
		return false;
	if (unlikely(local_softirq_pending())) {
		softirq_check_pending_idle();
		return false;
	}
	if (tick_nohz_full_enabled()) {
		// Full-dynticks CPUs rely on this one for timekeeping.
		if (tick_do_timer_cpu == cpu)
			return false;
		// The duty must be taken by a housekeeping CPU first.
		if (tick_do_timer_cpu == TICK_DUTY_NONE)
			return false;
	}
	return true;
}

u64 tick_nohz_next_event(tick_sched *ts, int cpu)
{
	u64 basemono, next_tick, next_tmr, next_rcu, delta, expires;
	unsigned long basejiff;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&jiffies_seq);
		basemono = static_cast<u64>(last_jiffies_update);
		basejiff = jiffies;
	} while (read_seqcount_retry(&jiffies_seq, seq));
	ts->last_jiffies = basejiff;
	ts->timer_expires_base = basemono;
	if (rcu_needs_cpu(basemono, &next_rcu) || irq_work_needs_cpu() || (local_softirq_pending() & (1u << TIMER_SOFTIRQ))) {
		next_tick = basemono + TICK_NSEC;
	} else {
		next_tmr = get_next_timer_interrupt(basejiff, basemono);
		ts->next_timer = next_tmr;
		next_tick = next_rcu < next_tmr ? next_rcu : next_tmr;
	}
	if (next_tick - basemono <= TICK_NSEC) {
		timer_clear_idle();
		if (!ts->tick_stopped) {
			ts->timer_expires = 0;
			return 0;
		}
	}
	if (cpu == tick_do_timer_cpu || (tick_do_timer_cpu == TICK_DUTY_NONE && ts->do_timer_last))
		delta = timekeeping_max_deferment();
	else
		delta = static_cast<u64>(KTIME_LIMIT);
	expires = delta < static_cast<u64>(KTIME_LIMIT) - basemono ? basemono + delta : static_cast<u64>(KTIME_LIMIT);
	ts->timer_expires = expires < next_tick ? expires : next_tick;
	return ts->timer_expires;
}

static void tick_nohz_stop_tick(tick_sched *ts, int cpu)
{
	u64 basemono = ts->timer_expires_base;
	u64 expires = ts->timer_expires;
	ktime_t tick = static_cast<ktime_t>(expires);
	ts->timer_expires_base = 0;
	if (cpu == tick_do_timer_cpu) {
		tick_do_timer_cpu = TICK_DUTY_NONE;
		ts->do_timer_last = 1;
	} else if (tick_do_timer_cpu != TICK_DUTY_NONE) {
		ts->do_timer_last = 0;
	}
	if (ts->tick_stopped && tick == ts->next_tick) {
		if (tick == KTIME_LIMIT || ts->next_tick == hrtimer_get_expires(&ts->sched_timer))
			return;
		if (WARN_ON_ONCE(1))
			printk_deferred_once("basemono: %llu ts->next_tick: %llu dev->next_event: %llu timer->active: %d timer->expires: %llu\n",
				    static_cast<unsigned long long>(basemono), static_cast<unsigned long long>(ts->next_tick),
				    static_cast<unsigned long long>(tick_get_device(cpu)->evtdev->next_event),
				    hrtimer_active(&ts->sched_timer),
				    static_cast<unsigned long long>(hrtimer_get_expires(&ts->sched_timer)));
	}
	if (!ts->tick_stopped) {
		quiet_vmstat();
		ts->last_tick = hrtimer_get_expires(&ts->sched_timer);
		ts->tick_stopped = 1;
	}
	ts->next_tick = tick;
	if (unlikely(tick == KTIME_LIMIT)) {
		if (ts->nohz_mode == NOHZ_MODE_HIGHRES)
			hrtimer_cancel(&ts->sched_timer);
		return;
	}
	if (ts->nohz_mode == NOHZ_MODE_HIGHRES) {
		hrtimer_start(&ts->sched_timer, tick, HRTIMER_MODE_ABS_PINNED_HARD);
	} else {
		hrtimer_set_expires(&ts->sched_timer, tick);
		tick_program_event(tick, 1);
	}
}

static void tick_nohz_restart(tick_sched *ts, ktime_t now)
{
	hrtimer_cancel(&ts->sched_timer);
	hrtimer_set_expires(&ts->sched_timer, ts->last_tick);
	hrtimer_forward(&ts->sched_timer, now, tick_period);
	if (ts->nohz_mode == NOHZ_MODE_HIGHRES)
		hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED_HARD);
	else
		tick_program_event(hrtimer_get_expires(&ts->sched_timer), 1);
	ts->next_tick = 0;
}

static void tick_nohz_restart_sched_tick(tick_sched *ts, ktime_t now)
{
	tick_do_update_jiffies64(now);
	timer_clear_idle();
	ts->tick_stopped = 0;
	tick_nohz_restart(ts, now);
}

static void tick_nohz_account_idle_ticks(tick_sched *ts, ktime_t now)
{
	ts->idle_exittime = now;
	unsigned long ticks = jiffies - ts->idle_jiffies;
	if (ticks && ticks < static_cast<unsigned long>(LONG_MAX))
		account_idle_ticks(ticks);
}

unsigned long nr_iowait_cpu(int cpu);

// Idle time while tasks of this CPU wait for I/O is accounted apart.
static void update_ts_time_stats(int cpu, tick_sched *ts, ktime_t now, u64 *last_update_time)
{
	if (ts->idle_active) {
		ktime_t delta = now - ts->idle_entrytime;
		if (nr_iowait_cpu(cpu) > 0)
			ts->iowait_sleeptime += delta;
		else
			ts->idle_sleeptime += delta;
		ts->idle_entrytime = now;
	}
	if (last_update_time)
		*last_update_time = static_cast<u64>(now / NSEC_PER_USEC);
}

static void tick_nohz_stop_idle(tick_sched *ts, ktime_t now)
{
	update_ts_time_stats(smp_processor_id(), ts, now, nullptr);
	ts->idle_active = 0;
	sched_clock_idle_wakeup_event();
}

static void tick_nohz_start_idle(tick_sched *ts)
{
	ts->idle_entrytime = ktime_get();
	ts->idle_active = 1;
	sched_clock_idle_sleep_event();
}

void tick_nohz_idle_enter(void)
{
	local_irq_disable();
	tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	WARN_ON_ONCE(ts->timer_expires_base);
	ts->inidle = 1;
	tick_nohz_start_idle(ts);
	local_irq_enable();
}

void tick_nohz_idle_stop_tick(void)
{
	tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	int cpu = smp_processor_id();
	ktime_t expires;
	if (ts->timer_expires_base)
		expires = static_cast<ktime_t>(ts->timer_expires);
	else if (can_stop_idle_tick(cpu, ts))
		expires = static_cast<ktime_t>(tick_nohz_next_event(ts, cpu));
	else
		return;
	ts->idle_calls++;
	if (expires > 0) {
		bool was_stopped = ts->tick_stopped;
		tick_nohz_stop_tick(ts, cpu);
		ts->idle_sleeps++;
		ts->idle_expires = expires;
		if (!was_stopped && ts->tick_stopped) {
			ts->idle_jiffies = ts->last_jiffies;
			nohz_balance_enter_idle(cpu);
		}
	} else {
		ts->timer_expires_base = 0;
	}
}

void tick_nohz_idle_retain_tick(void)
{
	this_cpu_ptr(&tick_cpu_sched)->timer_expires_base = 0;
	timer_clear_idle();
}

void tick_nohz_idle_restart_tick(void)
{
	tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	if (ts->tick_stopped) {
		ktime_t now = ktime_get();
		tick_nohz_restart_sched_tick(ts, now);
		tick_nohz_account_idle_ticks(ts, now);
	}
}

void tick_nohz_idle_exit(void)
{
	tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	local_irq_disable();
	WARN_ON_ONCE(!ts->inidle);
	WARN_ON_ONCE(ts->timer_expires_base);
	ts->inidle = 0;
	if (ts->idle_active || ts->tick_stopped) {
		ktime_t now = ktime_get();
		if (ts->idle_active)
			tick_nohz_stop_idle(ts, now);
		if (ts->tick_stopped) {
			if (tick_nohz_full_cpu(smp_processor_id()))
				__tick_nohz_full_update_tick(ts, now);
			else
				tick_nohz_restart_sched_tick(ts, now);
			tick_nohz_account_idle_ticks(ts, now);
		}
	}
	local_irq_enable();
}

void tick_irq_enter(void)
{
	tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	tick_check_oneshot_broadcast_this_cpu();
	if (!ts->idle_active && !ts->tick_stopped)
		return;
	ktime_t now = ktime_get();
	if (ts->idle_active)
		tick_nohz_stop_idle(ts, now);
	if (ts->tick_stopped) {
		ts->idle_waketime = now;
		unsigned long flags;
		local_irq_save(flags);
		tick_do_update_jiffies64(now);
		local_irq_restore(flags);
	}
}

void tick_nohz_irq_exit(void)
{
	tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	if (ts->inidle)
		tick_nohz_start_idle(ts);
	else if (tick_nohz_full_cpu(smp_processor_id()) && (ts->tick_stopped || ts->nohz_mode != NOHZ_MODE_INACTIVE))
		__tick_nohz_full_update_tick(ts, ktime_get());
}

ktime_t tick_nohz_get_sleep_length(ktime_t *delta_next)
{
	clock_event_device *dev = tick_get_device(smp_processor_id())->evtdev;
	tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	int cpu = smp_processor_id();
	ktime_t now = ts->idle_entrytime;
	WARN_ON_ONCE(!ts->inidle);
	*delta_next = dev->next_event - now;
	if (!can_stop_idle_tick(cpu, ts))
		return *delta_next;
	ktime_t next_event = static_cast<ktime_t>(tick_nohz_next_event(ts, cpu));
	if (!next_event)
		return *delta_next;
	ktime_t hr = static_cast<ktime_t>(hrtimer_next_event_without(&ts->sched_timer));
	return (next_event < hr ? next_event : hr) - now;
}

bool tick_nohz_idle_got_tick(void)
{
	tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	if (ts->got_idle_tick) {
		ts->got_idle_tick = 0;
		return true;
	}
	return false;
}

u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time)
{
	if (!tick_nohz_active)
		return ~0ULL;
	tick_sched *ts = &per_cpu(tick_cpu_sched, static_cast<unsigned int>(cpu));
	ktime_t now = ktime_get();
	if (last_update_time) {
		update_ts_time_stats(cpu, ts, now, last_update_time);
		return static_cast<u64>(ts->idle_sleeptime / NSEC_PER_USEC);
	}
	ktime_t idle = ts->idle_sleeptime;
	if (ts->idle_active && !nr_iowait_cpu(cpu))
		idle += now - ts->idle_entrytime;
	return static_cast<u64>(idle / NSEC_PER_USEC);
}

u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time)
{
	if (!tick_nohz_active)
		return ~0ULL;
	tick_sched *ts = &per_cpu(tick_cpu_sched, static_cast<unsigned int>(cpu));
	ktime_t now = ktime_get();
	if (last_update_time) {
		update_ts_time_stats(cpu, ts, now, last_update_time);
		return static_cast<u64>(ts->iowait_sleeptime / NSEC_PER_USEC);
	}
	ktime_t iowait = ts->iowait_sleeptime;
	if (ts->idle_active && nr_iowait_cpu(cpu) > 0)
		iowait += now - ts->idle_entrytime;
	return static_cast<u64>(iowait / NSEC_PER_USEC);
}

static int __init setup_tick_nohz(char *str)
{
	bool v;
	if (kstrtobool(str, &v))
		return 0;
	tick_nohz_enabled = v;
	return 1;
}
__setup("nohz=", setup_tick_nohz);

static int __init skew_tick(char *str)
{
	return kstrtoint(str, 0, &sched_skew_tick);
}
early_param("skew_tick", skew_tick);

void wake_up_nohz_cpu(int cpu)
{
	if (!cpu_online(static_cast<unsigned int>(cpu)))
		return;
	// A full-dynticks CPU may be busy with its tick off: only its
	// interrupt exit re-evaluates the tick.
	if (tick_nohz_full_cpu(cpu)) {
		if (cpu != smp_processor_id() || tick_nohz_tick_stopped())
			tick_nohz_full_kick_cpu(cpu);
		return;
	}
	if (cpu != smp_processor_id() && tick_nohz_tick_stopped_cpu(cpu))
		smp_send_reschedule(cpu);
}


// ---------------------------------------------------------------------
// Full dynticks: the tick of a full-dynticks CPU stays stopped while it
// runs one task that nothing needs the tick for. Dependencies are bits
// set globally, per CPU or per task; setting the first bit kicks the
// affected CPUs through irq work, whose interrupt exit re-evaluates.

static int tick_dep_mask;
static DEFINE_PER_CPU(irq_work, nohz_full_kick_work);

bool tick_nohz_full_enabled(void) { return context_tracking_is_enabled() && tick_nohz_full_running; }

bool tick_nohz_full_cpu(int cpu)
{
	return tick_nohz_full_enabled() && cpumask_test_cpu(static_cast<unsigned int>(cpu), &tick_nohz_full_mask);
}

void tick_nohz_full_setup(cpumask *cpumask)
{
	cpumask_copy(&tick_nohz_full_mask, cpumask);
	tick_nohz_full_running = true;
}

static bool check_tick_dependency(int *dep)
{
	// The trace event of the first dependency found has no consumer here.
	return tick_dep_first_bit_mask(__atomic_load_n(dep, __ATOMIC_RELAXED)) != 0;
}

static bool can_stop_full_tick(int cpu, tick_sched *ts)
{
	if (unlikely(!cpu_online(static_cast<unsigned int>(cpu))))
		return false;
	if (check_tick_dependency(&tick_dep_mask))
		return false;
	if (check_tick_dependency(&ts->tick_dep_mask))
		return false;
	if (check_tick_dependency(&current->tick_dep_mask))
		return false;
	return true;
}

void __sched_update_tick_dependency(rq *rq)
{
	int cpu = rq->cpu;
	if (!tick_nohz_full_cpu(cpu))
		return;
	if (sched_can_stop_tick(rq))
		tick_nohz_dep_clear_cpu(cpu, TICK_DEP_BIT_SCHED);
	else
		tick_nohz_dep_set_cpu(cpu, TICK_DEP_BIT_SCHED);
}

static void __tick_nohz_full_update_tick(tick_sched *ts, ktime_t now)
{
	int cpu = smp_processor_id();
	if (can_stop_full_tick(cpu, ts)) {
		if (tick_nohz_next_event(ts, cpu))
			tick_nohz_stop_tick(ts, cpu);
		else
			ts->timer_expires_base = 0;
	} else if (ts->tick_stopped) {
		tick_nohz_restart_sched_tick(ts, now);
	}
}

// The work does nothing: its interrupt's exit re-evaluates the tick.
static void nohz_full_kick_func(irq_work *) {}

void tick_nohz_full_kick(void)
{
	if (!tick_nohz_full_cpu(smp_processor_id()))
		return;
	irq_work_queue(this_cpu_ptr(&nohz_full_kick_work));
}

void tick_nohz_full_kick_cpu(int cpu)
{
	if (!tick_nohz_full_cpu(cpu))
		return;
	irq_work_queue_on(&per_cpu(nohz_full_kick_work, static_cast<unsigned int>(cpu)), cpu);
}

static void tick_nohz_full_kick_all(void)
{
	if (!tick_nohz_full_running)
		return;
	preempt_disable();
	unsigned int cpu;
	for_each_cpu_and(cpu, &tick_nohz_full_mask, cpu_online_mask)
		tick_nohz_full_kick_cpu(static_cast<int>(cpu));
	preempt_enable();
}

static int dep_set(int *dep, tick_dep_bits bit) { return __atomic_fetch_or(dep, 1 << bit, __ATOMIC_SEQ_CST); }
static void dep_clear(int *dep, tick_dep_bits bit) { __atomic_fetch_and(dep, ~(1 << bit), __ATOMIC_SEQ_CST); }

void tick_nohz_dep_set(tick_dep_bits bit)
{
	if (!dep_set(&tick_dep_mask, bit))
		tick_nohz_full_kick_all();
}

void tick_nohz_dep_clear(tick_dep_bits bit) { dep_clear(&tick_dep_mask, bit); }

void tick_nohz_dep_set_cpu(int cpu, tick_dep_bits bit)
{
	tick_sched *ts = tick_get_tick_sched(cpu);
	if (dep_set(&ts->tick_dep_mask, bit))
		return;
	preempt_disable();
	if (cpu == smp_processor_id())
		tick_nohz_full_kick();
	else if (!WARN_ON_ONCE(in_nmi()))
		tick_nohz_full_kick_cpu(cpu);
	preempt_enable();
}

void tick_nohz_dep_clear_cpu(int cpu, tick_dep_bits bit) { dep_clear(&tick_get_tick_sched(cpu)->tick_dep_mask, bit); }

void tick_nohz_dep_set_task(task_struct *tsk, tick_dep_bits bit)
{
	if (dep_set(&tsk->tick_dep_mask, bit))
		return;
	// A task not on a runqueue picks the bit up at its next switch-in.
	if (!READ_ONCE(tsk->on_rq))
		return;
	preempt_disable();
	int cpu = task_cpu(tsk);
	if (cpu_online(static_cast<unsigned int>(cpu)))
		tick_nohz_full_kick_cpu(cpu);
	preempt_enable();
}

void tick_nohz_dep_clear_task(task_struct *tsk, tick_dep_bits bit) { dep_clear(&tsk->tick_dep_mask, bit); }

void __tick_nohz_task_switch(void)
{
	unsigned long flags;
	local_irq_save(flags);
	if (tick_nohz_full_cpu(smp_processor_id())) {
		tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
		if (ts->tick_stopped && __atomic_load_n(&current->tick_dep_mask, __ATOMIC_RELAXED))
			tick_nohz_full_kick();
	}
	local_irq_restore(flags);
}

int tick_nohz_cpu_down(unsigned int cpu)
{
	// The do-timer CPU keeps time for the full-dynticks ones.
	if (tick_nohz_full_running && tick_do_timer_cpu == static_cast<int>(cpu))
		return -EBUSY;
	return 0;
}

void tick_nohz_init(void)
{
	if (!tick_nohz_full_running)
		return;
	if (!arch_irq_work_has_interrupt()) {
		pr_warn("NO_HZ: Can't run full dynticks because arch doesn't support irq work self-IPIs\n");
		cpumask_clear(&tick_nohz_full_mask);
		tick_nohz_full_running = false;
		return;
	}
	int cpu = smp_processor_id();
	if (cpumask_test_cpu(static_cast<unsigned int>(cpu), &tick_nohz_full_mask)) {
		pr_warn("NO_HZ: Clearing %d from nohz_full range for timekeeping\n", cpu);
		cpumask_clear_cpu(static_cast<unsigned int>(cpu), &tick_nohz_full_mask);
	}
	unsigned int c;
	// The kick must raise an interrupt of its own: a lazy item would wait
	// for the timer soft interrupt and, while queued, keep the tick on.
	for_each_possible_cpu(c) {
		init_irq_work(&per_cpu(nohz_full_kick_work, c), nohz_full_kick_func);
		per_cpu(nohz_full_kick_work, c).flags = IRQ_WORK_HARD_IRQ;
	}
	for_each_cpu(c, &tick_nohz_full_mask)
		context_tracking_cpu_set(static_cast<int>(c));
	int ret = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "kernel/nohz:predown", nullptr, tick_nohz_cpu_down);
	WARN_ON(ret < 0);
	pr_info("NO_HZ: Full dynticks CPUs: %*pbl.\n", static_cast<int>(nr_cpu_ids), cpumask_bits(&tick_nohz_full_mask));
}
