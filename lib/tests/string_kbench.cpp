// Benchmarks of the block routines, and a loop of known length that shows
// what the figures count.
#include <korva/kbench.h>
#include <korva/string.h>

namespace {
alignas(64) char src[4096], dst[4096];
} // namespace

// Two instructions per turn (decrement, branch): the runner must report 2.00
// when the time-stamp counter counts instructions.
KBENCH_GOAL(insn_count_loop, 2)
{
	unsigned long n = ops;
	if (!n)
		return;
	asm volatile("1: dec %0\n\tjnz 1b" : "+r"(n) : : "cc");
}

// The emulator counts each turn of a repeated string instruction as one
// instruction, so a copy by "rep movsb" costs about one per byte.
KBENCH_GOAL(memcpy_4k, 4200)
{
	for (unsigned long i = 0; i < ops; i++) {
		memcpy(dst, src, sizeof(dst));
		asm volatile("" : : "r"(dst) : "memory");
	}
}
