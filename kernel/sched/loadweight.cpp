// Nice-to-weight tables and the weight-ratio multiply.
#include "loadweight.h"

// Each nice step changes the share by about 10%: weights differ by ~1.25.
const int sched_prio_to_weight[40] = {
	88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916,
	9548,  7620,  6100,  4904,  3906,  3121,  2501,  1991,  1586,  1277,
	1024,  820,   655,   526,   423,   335,   272,   215,   172,   137,
	110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};

// 2^32 / weight, so that the fast path multiplies instead of dividing.
const u32 sched_prio_to_wmult[40] = {
	48388,     59856,     76040,     92818,     118348,    147320,    184698,    229616,
	287308,    360437,    449829,    563644,    704093,    875809,    1099582,   1376151,
	1717300,   2157191,   2708050,   3363326,   4194304,   5237765,   6557202,   8165337,
	10153587,  12820798,  15790321,  19976592,  24970740,  31350126,  39045157,  49367440,
	61356676,  76695844,  95443717,  119304647, 148102320, 186737708, 238609294, 286331153,
};

static void __update_inv_weight(load_weight *lw)
{
	if (likely(lw->inv_weight))
		return;
	unsigned long w = scale_load_down(lw->weight);
	if (w >= WMULT_CONST)
		lw->inv_weight = 1;
	else if (unlikely(!w))
		lw->inv_weight = WMULT_CONST;
	else
		lw->inv_weight = static_cast<u32>(WMULT_CONST / w);
}

// delta_exec * weight / lw->weight, kept within 64 bits by trading shift
// for precision where the factors are wide.
u64 __calc_delta(u64 delta_exec, unsigned long weight, load_weight *lw)
{
	u64 fact = scale_load_down(weight);
	int shift = WMULT_SHIFT;

	__update_inv_weight(lw);
	while (fact >> 32) {
		fact >>= 1;
		shift--;
	}
	fact = static_cast<u64>(static_cast<u32>(fact)) * lw->inv_weight;
	while (fact >> 32) {
		fact >>= 1;
		shift--;
	}
	return static_cast<u64>((static_cast<unsigned __int128>(delta_exec) * fact) >> shift);
}
