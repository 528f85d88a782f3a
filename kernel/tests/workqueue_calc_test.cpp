// Workqueue arithmetic: the barrier colour kept out of the data word,
// max_active defaults and clamps, idle-worker surplus, the data-word layout
// and worker-name formats.
#include <korva/ktest.h>
#include <korva/sprintf.h>
#include <korva/string.h>
#include <korva/workqueue_calc.h>

KTEST(workqueue_calc, colours_cycle_and_barriers_stay_out)
{
	KEXPECT_EQ(work_next_color(14), 0);
	KEXPECT_EQ(WORK_NO_COLOR, 15);
	for (int c = 0; c <= WORK_NO_COLOR; c++) {
		unsigned long data = static_cast<unsigned long>(work_color_to_flags(c)) | WORK_STRUCT_PENDING |
				     WORK_STRUCT_PWQ | WORK_STRUCT_LINKED;
		KEXPECT_EQ(get_work_color_of(data), c);
		KEXPECT_EQ(data & WORK_STRUCT_WQ_DATA_MASK, 0ul);
	}
	KEXPECT_EQ(WORK_STRUCT_NO_POOL >> WORK_OFFQ_POOL_SHIFT, WORK_OFFQ_POOL_NONE);
	KEXPECT_EQ(WORK_STRUCT_NO_POOL & WORK_STRUCT_PENDING, 0ul);
}

KTEST(workqueue_calc, max_active_limits)
{
	struct row {
		int requested;
		bool unbound;
		int cpus;
		int expect;
		bool clamped;
	} rows[] = {
		{1, false, 4, 1, false},      {256, false, 4, 256, false}, {512, false, 4, 512, false},
		{1000, false, 4, 512, true},  {-3, false, 4, 1, true},     {1000, true, 4, 512, true},
		{1000, true, 256, 1000, false}, {2000, true, 256, 1024, true},
	};
	for (const row &r : rows) {
		bool clamped = false;
		KEXPECT_EQ(wq_clamp_max_active_value(r.requested, r.unbound, r.cpus, &clamped), r.expect);
		KEXPECT_EQ(clamped, r.clamped);
	}
	KEXPECT_EQ(WQ_DFL_ACTIVE, 256);
}

KTEST(workqueue_calc, idle_surplus)
{
	// 3 idle, 2 busy: (3 - 2) x 4 = 4 >= 2, surplus; 3 idle, 5 busy: not.
	KEXPECT_TRUE(wq_too_many_workers(3, 5, false));
	KEXPECT_FALSE(wq_too_many_workers(3, 8, false));
	KEXPECT_FALSE(wq_too_many_workers(2, 2, false));
	// A manager at work counts as idle.
	KEXPECT_TRUE(wq_too_many_workers(2, 4, true));
}
