// Per-CPU counters: deltas folded into the shared count at the batch size.
#include <korva/bug.h>
#include <korva/cpuhotplug.h>
#include <korva/cpumask.h>
#include <korva/errno.h>
#include <korva/irqflags.h>
#include <korva/percpu_alloc.h>
#include <korva/percpu_counter.h>

int percpu_counter_batch = 32;

static LIST_HEAD(percpu_counters);
static DEFINE_SPINLOCK(percpu_counters_lock);

int __percpu_counter_init(percpu_counter *fbc, s64 amount, gfp_t gfp, void *)
{
	raw_spin_lock_init(&fbc->lock);
	fbc->count = amount;
	fbc->counters = alloc_percpu_gfp<s32>(gfp);
	if (!fbc->counters)
		return -ENOMEM;
	spin_lock(&percpu_counters_lock);
	list_add(&fbc->list, &percpu_counters);
	spin_unlock(&percpu_counters_lock);
	return 0;
}

void percpu_counter_destroy(percpu_counter *fbc)
{
	if (!fbc->counters)
		return;
	spin_lock(&percpu_counters_lock);
	list_del(&fbc->list);
	spin_unlock(&percpu_counters_lock);
	free_percpu(fbc->counters);
	fbc->counters = nullptr;
}

void percpu_counter_set(percpu_counter *fbc, s64 amount)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&fbc->lock, flags);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(fbc->counters, cpu) = 0;
	fbc->count = amount;
	raw_spin_unlock_irqrestore(&fbc->lock, flags);
}

void __percpu_counter_fold(percpu_counter *fbc, s64 count, s64 amount)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&fbc->lock, flags);
	fbc->count += count;
	// An interrupt's add since the read stays in the slot.
	this_cpu_sub(*fbc->counters, static_cast<s32>(count - amount));
	raw_spin_unlock_irqrestore(&fbc->lock, flags);
}

s64 __percpu_counter_sum(percpu_counter *fbc)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&fbc->lock, flags);
	s64 ret = fbc->count;
	unsigned int cpu;
	for_each_online_cpu(cpu)
		ret += *per_cpu_ptr(fbc->counters, cpu);
	raw_spin_unlock_irqrestore(&fbc->lock, flags);
	return ret;
}

int __percpu_counter_compare(percpu_counter *fbc, s64 rhs, s32 batch)
{
	s64 count = percpu_counter_read(fbc);
	s64 diff = count - rhs;
	if (diff < 0)
		diff = -diff;
	// Far enough apart that the deltas cannot change the answer.
	if (diff > static_cast<s64>(batch) * num_online_cpus())
		return count > rhs ? 1 : -1;
	count = percpu_counter_sum(fbc);
	if (count > rhs)
		return 1;
	if (count < rhs)
		return -1;
	return 0;
}

static int compute_batch_value(unsigned int)
{
	int nr = static_cast<int>(num_online_cpus());
	percpu_counter_batch = nr * 2 > 32 ? nr * 2 : 32;
	return 0;
}

int percpu_counter_cpu_dead(unsigned int cpu)
{
	compute_batch_value(cpu);
	spin_lock(&percpu_counters_lock);
	percpu_counter *fbc;
	list_for_each_entry(fbc, &percpu_counters, &percpu_counter::list) {
		unsigned long flags;
		raw_spin_lock_irqsave(&fbc->lock, flags);
		s32 *pcount = per_cpu_ptr(fbc->counters, cpu);
		fbc->count += *pcount;
		*pcount = 0;
		raw_spin_unlock_irqrestore(&fbc->lock, flags);
	}
	spin_unlock(&percpu_counters_lock);
	return 0;
}

int percpu_counter_startup()
{
	compute_batch_value(0);
#ifndef KORVA_HOST
	int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "lib/percpu_cnt:online", compute_batch_value, nullptr);
	WARN_ON(ret < 0);
	ret = cpuhp_setup_state_nocalls(CPUHP_PERCPU_CNT_DEAD, "lib/percpu_cnt:dead", nullptr,
					percpu_counter_cpu_dead);
	WARN_ON(ret);
#endif
	return 0;
}

#ifndef KORVA_HOST
#include <korva/init.h>
device_initcall(percpu_counter_startup);
#endif
