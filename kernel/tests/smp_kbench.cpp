// Across processors: a function call on another processor waited for
// (the round trip of the cross-call and its acknowledgement), and taking
// one processor off line and bringing it back.
#include <korva/cpu.h>
#include <korva/kbench.h>
#include <korva/smp.h>
#include <korva/smp_call.h>

namespace {
void nothing(void *) {}

// The highest online processor other than the caller's.
int other_cpu(void)
{
	int self = raw_smp_processor_id();
	int other = -1;
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if (static_cast<int>(cpu) != self)
			other = static_cast<int>(cpu);
	return other;
}
} // namespace

KBENCH_SMP(smp_call_function_single_round_trip, 2)
{
	int cpu = other_cpu();
	for (unsigned long i = 0; i < ops; i++)
		smp_call_function_single(cpu, nothing, nullptr, 1);
}

KBENCH_SMP(cpu_down_up, 2)
{
	int cpu = other_cpu();
	for (unsigned long i = 0; i < ops; i++) {
		cpu_down(static_cast<unsigned int>(cpu));
		cpu_up(static_cast<unsigned int>(cpu));
	}
}
