// The scheduler clock: a cheap nanosecond stamp per processor, filtered
// against the time of day until it is known to be stable.
#include <korva/init.h>
#include <korva/sched_clock.h>
#include <korva/timekeeping.h>
#include <korva/workqueue.h>
#include "clock_math.h"
#include "sched.h"

struct sched_clock_data {
	u64 tick_raw;
	u64 tick_gtod;
	u64 clock;
};

DEFINE_PER_CPU_ALIGNED(struct sched_clock_data, sched_clock_data);
u64 __sched_clock_offset;
static u64 __gtod_offset;
static int __sched_clock_stable_early = 1;
bool __sched_clock_stable;
static int sched_clock_running;


static struct sched_clock_data *cpu_sdc(int cpu) { return &per_cpu(sched_clock_data, cpu); }
static struct sched_clock_data *this_scd() { return this_cpu_ptr(&sched_clock_data); }

int sched_clock_stable(void) { return __sched_clock_stable; }

static void __scd_stamp(struct sched_clock_data *scd)
{
	scd->tick_gtod = ktime_get_ns();
	scd->tick_raw = sched_clock();
}

static u64 sched_clock_local(struct sched_clock_data *scd)
{
	u64 clock, old_clock;
again:
	u64 now = sched_clock();
	old_clock = READ_ONCE(scd->clock);
	clock = sched_clock_filter(now, scd->tick_raw, scd->tick_gtod + __gtod_offset, old_clock);
	if (!__atomic_compare_exchange_n(&scd->clock, &old_clock, clock, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_SEQ_CST))
		goto again;
	return clock;
}

static u64 sched_clock_remote(struct sched_clock_data *scd)
{
	struct sched_clock_data *my_scd = this_scd();
	sched_clock_local(my_scd);
	for (;;) {
		u64 this_clock = READ_ONCE(my_scd->clock);
		u64 remote_clock = READ_ONCE(scd->clock);
		u64 *ptr, old_val, val;
		if (sched_clock_remote_behind(this_clock, remote_clock)) {
			ptr = &scd->clock;
			old_val = remote_clock;
			val = this_clock;
		} else {
			ptr = &my_scd->clock;
			old_val = this_clock;
			val = remote_clock;
		}
		if (__atomic_compare_exchange_n(ptr, &old_val, val, false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST))
			return val;
	}
}

u64 sched_clock_cpu(int cpu)
{
	if (__sched_clock_stable)
		return sched_clock() + __sched_clock_offset;
	if (unlikely(!sched_clock_running))
		return sched_clock();
	preempt_disable();
	struct sched_clock_data *scd = cpu_sdc(cpu);
	u64 clock = cpu == smp_processor_id() ? sched_clock_local(scd) : sched_clock_remote(scd);
	preempt_enable_no_resched();
	return clock;
}

u64 local_clock(void) { return sched_clock_cpu(raw_smp_processor_id()); }
u64 running_clock(void) { return local_clock(); }

void sched_clock_tick(void)
{
	if (__sched_clock_stable || !sched_clock_running)
		return;
	struct sched_clock_data *scd = this_scd();
	__scd_stamp(scd);
	sched_clock_local(scd);
}

void sched_clock_tick_stable(void)
{
	if (!__sched_clock_stable)
		return;
	unsigned long flags;
	local_irq_save(flags);
	struct sched_clock_data *scd = this_scd();
	__scd_stamp(scd);
	__gtod_offset = (scd->tick_raw + __sched_clock_offset) - scd->tick_gtod;
	local_irq_restore(flags);
}

void sched_clock_idle_sleep_event(void) { sched_clock_cpu(smp_processor_id()); }

void sched_clock_idle_wakeup_event(void)
{
	if (__sched_clock_stable || timekeeping_suspended)
		return;
	unsigned long flags;
	local_irq_save(flags);
	sched_clock_tick();
	local_irq_restore(flags);
}

static void __sched_clock_gtod_offset(void)
{
	struct sched_clock_data *scd = this_scd();
	__scd_stamp(scd);
	__gtod_offset = (scd->tick_raw + __sched_clock_offset) - scd->tick_gtod;
}

void __init sched_clock_init(void)
{
	unsigned long flags;
	local_irq_save(flags);
	__sched_clock_gtod_offset();
	local_irq_restore(flags);
	__atomic_add_fetch(&sched_clock_running, 1, __ATOMIC_SEQ_CST);
}

static void __set_sched_clock_stable(void)
{
	struct sched_clock_data *scd = this_scd();
	unsigned long flags;
	local_irq_save(flags);
	__sched_clock_offset = (scd->tick_gtod + __gtod_offset) - scd->tick_raw;
	local_irq_restore(flags);
	pr_info("sched_clock: Marking stable (%lld, %lld)->(%lld, %lld)\n",
		static_cast<long long>(scd->tick_gtod), static_cast<long long>(__gtod_offset),
		static_cast<long long>(scd->tick_raw), static_cast<long long>(__sched_clock_offset));
	__sched_clock_stable = true;
}

// Runs in a worker: the switch re-stamps every CPU's record, which must
// not happen inside whatever context found the clock unstable.
static void __sched_clock_work(work_struct *)
{
	preempt_disable();
	struct sched_clock_data *scd = this_scd();
	__scd_stamp(scd);
	scd->clock = scd->tick_gtod + __gtod_offset;
	struct sched_clock_data copy = *scd;
	preempt_enable();
	for (unsigned cpu = cpumask_first(cpu_possible_mask); cpu < nr_cpu_ids;
	     cpu = cpumask_next(cpu, cpu_possible_mask))
		*cpu_sdc(cpu) = copy;
	printk(KERN_WARNING "TSC found unstable after boot, most likely due to broken BIOS. Use 'tsc=unstable'.\n");
	pr_info("sched_clock: Marking unstable (%lld, %lld)<-(%lld, %lld)\n",
		static_cast<long long>(copy.tick_gtod), static_cast<long long>(__gtod_offset),
		static_cast<long long>(copy.tick_raw), static_cast<long long>(__sched_clock_offset));
	__sched_clock_stable = false;
}

static DECLARE_WORK(sched_clock_work, __sched_clock_work);

void clear_sched_clock_stable(void)
{
	__sched_clock_stable_early = 0;
	smp_mb();
	if (__atomic_load_n(&sched_clock_running, __ATOMIC_SEQ_CST) == 2 && __sched_clock_stable)
		schedule_work(&sched_clock_work);
}

static int __init sched_clock_init_late(void)
{
	__atomic_add_fetch(&sched_clock_running, 1, __ATOMIC_SEQ_CST);
	smp_mb();
	if (__sched_clock_stable_early)
		__set_sched_clock_stable();
	return 0;
}
late_initcall(sched_clock_init_late);
