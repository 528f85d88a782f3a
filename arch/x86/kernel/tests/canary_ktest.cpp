// The start-up stack-protector value: random bits and the time-stamp
// counter, lowest byte zero, the same in the initial task and its processor.
#include <korva/ktest.h>
#include <korva/percpu.h>
#include <korva/sched.h>

unsigned long boot_stack_canary_value(u64 random, u64 tsc);
DECLARE_PER_CPU(unsigned long, stack_canary);

KTEST(canary, boot_value)
{
	// The time stamp alone would give the low word's copy in the high word.
	KEXPECT_EQ(boot_stack_canary_value(0, 0x12345678), 0x1234567812345600ul);
	KEXPECT_EQ(boot_stack_canary_value(0x1000, 0x12345678), 0x1234567812346600ul);
	KEXPECT_EQ(boot_stack_canary_value(0xff, 0) & 0xff, 0ul);

	KEXPECT_NE(init_task.stack_canary, 0ul);
	KEXPECT_EQ(init_task.stack_canary & 0xff, 0ul);
	KEXPECT_EQ(this_cpu_read(stack_canary), init_task.stack_canary);
}
