// The global load averages: each processor folds its active count once per
// sample window; the time-keeping processor recomputes the averages.
#include <korva/jiffies.h>
#include "loadavg_math.h"
#include "sched.h"

unsigned long avenrun[3];
unsigned long calc_load_update;
atomic_long_t calc_load_tasks;
static int calc_load_idx;
static atomic_long_t calc_load_nohz[2];

void get_avenrun(unsigned long *loads, unsigned long offset, int shift)
{
	for (int i = 0; i < 3; i++)
		loads[i] = (avenrun[i] + offset) << shift;
}

long calc_load_fold_active(rq *this_rq, long adjust)
{
	long nr_active = static_cast<long>(this_rq->nr_running) - adjust;
	nr_active += static_cast<long>(this_rq->nr_uninterruptible);
	long delta = 0;
	if (nr_active != this_rq->calc_load_active) {
		delta = nr_active - this_rq->calc_load_active;
		this_rq->calc_load_active = nr_active;
	}
	return delta;
}

void calc_global_load_tick(rq *this_rq)
{
	if (time_before(jiffies, this_rq->calc_load_update))
		return;
	long delta = calc_load_fold_active(this_rq, 0);
	if (delta)
		atomic_long_add(delta, &calc_load_tasks);
	this_rq->calc_load_update += LOAD_FREQ;
}

static int calc_load_write_idx(void)
{
	int idx = calc_load_idx;
	smp_rmb();
	if (!time_before(jiffies, calc_load_update))
		idx++;
	return idx & 1;
}

void calc_load_nohz_start(void)
{
	long delta = calc_load_fold_active(this_rq(), 0);
	if (delta)
		atomic_long_add(delta, &calc_load_nohz[calc_load_write_idx()]);
}

void calc_load_nohz_stop(void)
{
	rq *this_rq = this_rq();
	this_rq->calc_load_update = READ_ONCE(calc_load_update);
	if (time_before(jiffies, this_rq->calc_load_update))
		return;
	if (time_before(jiffies, this_rq->calc_load_update + 10))
		this_rq->calc_load_update += LOAD_FREQ;
}

static long calc_load_nohz_fold(void)
{
	int idx = calc_load_idx & 1;
	if (atomic_long_read(&calc_load_nohz[idx]))
		return atomic_long_xchg(&calc_load_nohz[idx], 0);
	return 0;
}

static void calc_global_nohz(void)
{
	unsigned long sample_window = READ_ONCE(calc_load_update);
	if (!time_before(jiffies, sample_window + 10)) {
		unsigned n = static_cast<unsigned>(1 + (jiffies - sample_window - 10) / LOAD_FREQ);
		long active = atomic_long_read(&calc_load_tasks);
		unsigned long act = active > 0 ? static_cast<unsigned long>(active) * FIXED_1 : 0;
		avenrun[0] = calc_load_n(avenrun[0], EXP_1, act, n);
		avenrun[1] = calc_load_n(avenrun[1], EXP_5, act, n);
		avenrun[2] = calc_load_n(avenrun[2], EXP_15, act, n);
		WRITE_ONCE(calc_load_update, sample_window + n * LOAD_FREQ);
	}
	smp_wmb();
	calc_load_idx++;
}

void calc_global_load(unsigned long)
{
	unsigned long sample_window = READ_ONCE(calc_load_update);
	if (time_before(jiffies, sample_window + 10))
		return;
	long delta = calc_load_nohz_fold();
	if (delta)
		atomic_long_add(delta, &calc_load_tasks);
	long active = atomic_long_read(&calc_load_tasks);
	unsigned long act = active > 0 ? static_cast<unsigned long>(active) * FIXED_1 : 0;
	avenrun[0] = calc_load(avenrun[0], EXP_1, act);
	avenrun[1] = calc_load(avenrun[1], EXP_5, act);
	avenrun[2] = calc_load(avenrun[2], EXP_15, act);
	WRITE_ONCE(calc_load_update, sample_window + LOAD_FREQ);
	calc_global_nohz();
}
