#pragma once
// Flexible proportions: each source's share of recent events, aged by
// halving every count per declared period. Sources catch up with missed
// periods lazily, so a period costs the same however many sources exist.
#include <korva/gfp.h>
#include <korva/percpu_counter.h>
#include <korva/seqlock.h>
#include <korva/spinlock.h>
#include <korva/types.h>

constexpr int FPROP_FRAC_SHIFT = 10;
constexpr int FPROP_FRAC_BASE = 1 << FPROP_FRAC_SHIFT;

struct fprop_global {
	percpu_counter events;
	unsigned int period;
	seqcount_t sequence;
};

struct fprop_local_single {
	unsigned long events;
	unsigned int period;
	raw_spinlock_t lock;
};

struct fprop_local_percpu {
	percpu_counter events;
	unsigned int period;
	raw_spinlock_t lock;
};

int fprop_global_init(fprop_global *p, gfp_t gfp);
void fprop_global_destroy(fprop_global *p);
bool fprop_new_period(fprop_global *p, int periods);

int fprop_local_init_single(fprop_local_single *pl);
void fprop_local_destroy_single(fprop_local_single *pl);
void __fprop_inc_single(fprop_global *p, fprop_local_single *pl);
void fprop_fraction_single(fprop_global *p, fprop_local_single *pl, unsigned long *numerator,
			   unsigned long *denominator);

int fprop_local_init_percpu(fprop_local_percpu *pl, gfp_t gfp);
void fprop_local_destroy_percpu(fprop_local_percpu *pl);
void __fprop_inc_percpu(fprop_global *p, fprop_local_percpu *pl);
void __fprop_inc_percpu_max(fprop_global *p, fprop_local_percpu *pl, int max_frac);
void fprop_fraction_percpu(fprop_global *p, fprop_local_percpu *pl, unsigned long *numerator,
			   unsigned long *denominator);
