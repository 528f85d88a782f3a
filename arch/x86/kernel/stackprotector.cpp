// The stack-protector value of the initial task and the boot processor.
#include <asm/processor.h>
#include <korva/init.h>
#include <korva/percpu.h>
#include <korva/random.h>
#include <korva/sched.h>

// The word compiled code compares against; the entry code's interrupt-stack
// area carries it for each processor once that exists.
DEFINE_PER_CPU(unsigned long, stack_canary);

// A value an attacker cannot predict from the time alone: random bits from
// a source that never sleeps, plus the time-stamp counter. The lowest byte
// is zero so that string functions stop at the canary.
unsigned long boot_stack_canary_value(u64 random, u64 tsc)
{
	unsigned long canary = random + tsc + (tsc << 32);
	return canary & ~0xfful;
}

void __init boot_init_stack_canary(void)
{
	unsigned long canary = boot_stack_canary_value(get_random_u64(), rdtsc());
	current->stack_canary = canary;
	this_cpu_write(stack_canary, canary);
}
