// Runs the test image's benchmarks, as selected by "kbench=".
#include <asm/processor.h>
#include <korva/kbench.h>
#include <korva/ktest.h>
#include <korva/printk.h>
#include <korva/cpumask.h>
#include <korva/sprintf.h>
#include <korva/string.h>

extern const kbench_case __start_kbench_cases[], __stop_kbench_cases[];

u64 kbench_untimed_ticks;

namespace {
// Time-stamp-counter ticks of one call for ops operations, less its
// untimed steps: guest instructions when the emulator counts them.
u64 ticks(const kbench_case *b, unsigned long ops)
{
	kbench_untimed_ticks = 0;
	u64 t0 = rdtsc();
	b->fn(ops);
	return rdtsc() - t0 - kbench_untimed_ticks;
}

bool selected(const char *filter, const char *name)
{
	char pat[64];
	for (const char *f = filter; *f;) {
		size_t n = 0;
		while (f[n] && f[n] != ',')
			n++;
		if (n < sizeof(pat)) {
			memcpy(pat, f, n);
			pat[n] = '\0';
			if (ktest_glob_match(pat, name))
				return true;
		}
		f += n;
		if (*f == ',')
			f++;
	}
	return false;
}
} // namespace

int kbench_run(const char *filter)
{
	int ran = 0;
	for (const kbench_case *b = __start_kbench_cases; b < __stop_kbench_cases; b++) {
		if (!selected(filter, b->name))
			continue;
		if (num_online_cpus() < b->min_cpus) {
			printk(KERN_INFO "KBENCH: %s skipped: needs %u processors\n", b->name, b->min_cpus);
			ran++;
			continue;
		}
		// Grow the count until one call is long enough to measure, then
		// take the difference between ops and 2 * ops operations, which
		// cancels the call and the loop set-up. Interrupts only ever add
		// to a run, so each count is the least of three runs.
		// Uncounted runs across processors are noisy: never fewer than 16.
		unsigned long ops = b->min_cpus > 1 ? 16 : 1;
		if (ops < b->min_ops)
			ops = b->min_ops;
		while (ops < (1ul << 30) && ticks(b, ops) < 200000)
			ops *= 2;
		u64 one = ~0ull, two = ~0ull;
		for (int round = 0; round < 3; round++) {
			u64 t = ticks(b, ops);
			if (t < one)
				one = t;
			t = ticks(b, 2 * ops);
			if (t < two)
				two = t;
		}
		u64 best = two > one ? two - one : 0;
		u64 x100 = best * 100 / ops;
		char goal[24] = "-";
		if (b->goal)
			snprintf(goal, sizeof(goal), "%lu", b->goal);
		printk(KERN_INFO "KBENCH: %s %lu.%02lu insns/op n=%lu goal %s\n", b->name, x100 / 100,
		       x100 % 100, ops, goal);
		ran++;
	}
	if (!ran)
		printk(KERN_INFO "KBENCH: FAIL no benchmark matches \"%s\"\n", filter);
	return ran;
}
