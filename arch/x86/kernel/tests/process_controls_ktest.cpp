// Per-thread controls: the time-stamp-counter mode with its CR4 bit, the
// speculation flags recomputed from the task's wishes, and the waiting
// channel of tasks that cannot have one.
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <korva/bitops.h>
#include <korva/ktest.h>
#include <korva/preempt.h>
#include <korva/sched.h>

int set_tsc_mode(unsigned int val);
unsigned long speculation_ctrl_update_tif(task_struct *tsk);
unsigned long get_wchan(task_struct *p);

KTEST(process_controls, tsc_mode_follows_flag_and_cr4)
{
	preempt_disable(); // the bit is this CPU's
	KEXPECT_EQ(set_tsc_mode(2), 0);
	KEXPECT_TRUE(test_bit(TIF_TSC_FAULT, &current->thread_info.flags));
	KEXPECT_TRUE(__read_cr4() & 4);
	KEXPECT_EQ(set_tsc_mode(3), -22);
	KEXPECT_TRUE(test_bit(TIF_TSC_FAULT, &current->thread_info.flags));
	KEXPECT_EQ(set_tsc_mode(1), 0);
	KEXPECT_FALSE(test_bit(TIF_TSC_FAULT, &current->thread_info.flags));
	KEXPECT_FALSE(__read_cr4() & 4);
	preempt_enable();
}

KTEST(process_controls, speculation_flags_follow_the_wishes)
{
	static task_struct t;
	t.thread_info.flags = 1ul << TIF_IBRANCH_PROTECT;
	t.atomic_flags = 1ul << 3; // store-bypass disable wanted
	// Without the update request nothing changes.
	KEXPECT_EQ(speculation_ctrl_update_tif(&t), 1ul << TIF_IBRANCH_PROTECT);
	set_bit(TIF_SPEC_UPDATE, &t.thread_info.flags);
	KEXPECT_EQ(speculation_ctrl_update_tif(&t), 1ul << TIF_SSB_DISABLE);
	t.atomic_flags = 1ul << 5;
	set_bit(TIF_SPEC_UPDATE, &t.thread_info.flags);
	KEXPECT_EQ(speculation_ctrl_update_tif(&t), 1ul << TIF_IBRANCH_PROTECT);
}

KTEST(process_controls, no_wait_channel_for_running_or_current)
{
	KEXPECT_EQ(get_wchan(nullptr), 0ul);
	KEXPECT_EQ(get_wchan(current), 0ul);
	static task_struct t;
	t.state = 0;
	KEXPECT_EQ(get_wchan(&t), 0ul);
}
