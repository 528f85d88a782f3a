// Flexible proportions: the global total is aged when a period is
// declared; each source ages itself the next time it is touched.
#include <korva/bitops.h>
#include <korva/cpumask.h>
#include <korva/flex_proportions.h>
#include <korva/irqflags.h>

namespace {
// Wide enough that a source's per-CPU error stays small against its count.
s32 prop_local_batch() { return 8 * (1 + static_cast<s32>(ilog2(nr_cpu_ids))); }

void fprop_reflect_period_single(fprop_global *p, fprop_local_single *pl)
{
	unsigned int period = READ_ONCE(p->period);
	if (READ_ONCE(pl->period) == period)
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&pl->lock, flags);
	if (static_cast<int>(pl->period - period) >= 0) {
		raw_spin_unlock_irqrestore(&pl->lock, flags);
		return;
	}
	unsigned int d = period - pl->period;
	if (d < 8 * sizeof(unsigned long))
		pl->events >>= d;
	else
		pl->events = 0;
	WRITE_ONCE(pl->period, period);
	raw_spin_unlock_irqrestore(&pl->lock, flags);
}

void fprop_reflect_period_percpu(fprop_global *p, fprop_local_percpu *pl)
{
	unsigned int period = READ_ONCE(p->period);
	if (READ_ONCE(pl->period) == period)
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&pl->lock, flags);
	if (static_cast<int>(pl->period - period) >= 0) {
		raw_spin_unlock_irqrestore(&pl->lock, flags);
		return;
	}
	unsigned int d = period - pl->period;
	if (d < 64) {
		s32 batch = prop_local_batch();
		s64 val = percpu_counter_read(&pl->events);
		// Near zero the per-CPU deltas could outweigh the rough count.
		if (val < static_cast<s64>(nr_cpu_ids) * batch)
			val = percpu_counter_sum(&pl->events);
		percpu_counter_add_batch(&pl->events, (val >> d) - val, batch);
	} else {
		percpu_counter_set(&pl->events, 0);
	}
	WRITE_ONCE(pl->period, period);
	raw_spin_unlock_irqrestore(&pl->lock, flags);
}

// The share never exceeds one and the denominator is never zero, whatever
// the counters' per-CPU error.
void clamp_fraction(unsigned long *numerator, unsigned long *denominator, s64 num, s64 den)
{
	if (num < 0)
		num = 0;
	if (den < 0)
		den = 0;
	if (den <= num)
		den = num ? num : 1;
	*numerator = static_cast<unsigned long>(num);
	*denominator = static_cast<unsigned long>(den);
}
} // namespace

int fprop_global_init(fprop_global *p, gfp_t gfp)
{
	p->period = 0;
	// A period never starts with no events at all.
	int err = percpu_counter_init(&p->events, 1, gfp);
	if (err)
		return err;
	p->sequence = seqcount_t{};
	return 0;
}

void fprop_global_destroy(fprop_global *p) { percpu_counter_destroy(&p->events); }

bool fprop_new_period(fprop_global *p, int periods)
{
	unsigned long flags;
	local_irq_save(flags);
	s64 events = percpu_counter_sum(&p->events);
	if (events <= 1) {
		local_irq_restore(flags);
		return false;
	}
	write_seqcount_begin(&p->sequence);
	if (periods < 64)
		events -= events >> periods;
	// Subtracting keeps the events counted since the sum.
	percpu_counter_add(&p->events, -events);
	p->period += periods;
	write_seqcount_end(&p->sequence);
	local_irq_restore(flags);
	return true;
}

int fprop_local_init_single(fprop_local_single *pl)
{
	pl->events = 0;
	pl->period = 0;
	raw_spin_lock_init(&pl->lock);
	return 0;
}

void fprop_local_destroy_single(fprop_local_single *) {}

void __fprop_inc_single(fprop_global *p, fprop_local_single *pl)
{
	fprop_reflect_period_single(p, pl);
	pl->events++;
	percpu_counter_add(&p->events, 1);
}

void fprop_fraction_single(fprop_global *p, fprop_local_single *pl, unsigned long *numerator,
			   unsigned long *denominator)
{
	unsigned int seq;
	s64 num, den;
	do {
		seq = read_seqcount_begin(&p->sequence);
		fprop_reflect_period_single(p, pl);
		num = static_cast<s64>(READ_ONCE(pl->events));
		den = percpu_counter_read(&p->events);
	} while (read_seqcount_retry(&p->sequence, seq));
	clamp_fraction(numerator, denominator, num, den);
}

int fprop_local_init_percpu(fprop_local_percpu *pl, gfp_t gfp)
{
	int err = percpu_counter_init(&pl->events, 0, gfp);
	if (err)
		return err;
	pl->period = 0;
	raw_spin_lock_init(&pl->lock);
	return 0;
}

void fprop_local_destroy_percpu(fprop_local_percpu *pl) { percpu_counter_destroy(&pl->events); }

void __fprop_inc_percpu(fprop_global *p, fprop_local_percpu *pl)
{
	fprop_reflect_period_percpu(p, pl);
	percpu_counter_add_batch(&pl->events, 1, prop_local_batch());
	percpu_counter_add(&p->events, 1);
}

void fprop_fraction_percpu(fprop_global *p, fprop_local_percpu *pl, unsigned long *numerator,
			   unsigned long *denominator)
{
	unsigned int seq;
	s64 num, den;
	do {
		seq = read_seqcount_begin(&p->sequence);
		fprop_reflect_period_percpu(p, pl);
		num = percpu_counter_read_positive(&pl->events);
		den = percpu_counter_read_positive(&p->events);
	} while (read_seqcount_retry(&p->sequence, seq));
	clamp_fraction(numerator, denominator, num, den);
}

void __fprop_inc_percpu_max(fprop_global *p, fprop_local_percpu *pl, int max_frac)
{
	if (unlikely(max_frac < FPROP_FRAC_BASE)) {
		unsigned long numerator, denominator;
		fprop_fraction_percpu(p, pl, &numerator, &denominator);
		if (numerator > ((static_cast<u64>(denominator) * static_cast<u64>(max_frac)) >> FPROP_FRAC_SHIFT))
			return;
	} else {
		fprop_reflect_period_percpu(p, pl);
	}
	percpu_counter_add_batch(&pl->events, 1, prop_local_batch());
	percpu_counter_add(&p->events, 1);
}
