#pragma once
// Load weights: nice levels to weights and their cached inverses, and the
// multiply-shift that scales a time by a weight ratio without dividing.
#include <korva/sched.h>

constexpr unsigned SCHED_FIXEDPOINT_SHIFT = 10;
constexpr unsigned long NICE_0_LOAD_SHIFT = 2 * SCHED_FIXEDPOINT_SHIFT;
constexpr unsigned long NICE_0_LOAD = 1ul << NICE_0_LOAD_SHIFT;
constexpr unsigned long WEIGHT_IDLEPRIO = 3;
constexpr u32 WMULT_IDLEPRIO = 1431655765;
constexpr u32 WMULT_CONST = ~0u;
constexpr unsigned WMULT_SHIFT = 32;
constexpr unsigned long SCHED_CAPACITY_SCALE = 1024;

extern const int sched_prio_to_weight[40];
extern const u32 sched_prio_to_wmult[40];

constexpr unsigned long scale_load(unsigned long w) { return w << SCHED_FIXEDPOINT_SHIFT; }
constexpr unsigned long scale_load_down(unsigned long w)
{
	return w ? (w >> SCHED_FIXEDPOINT_SHIFT > 2 ? w >> SCHED_FIXEDPOINT_SHIFT : 2) : 0;
}

u64 __calc_delta(u64 delta_exec, unsigned long weight, load_weight *lw);
