// Benchmark bodies for the in-kernel benchmark runner: each performs `n`
// rounds of one operation and returns the number completed. The runner
// counts guest instructions around the call (under -icount) and divides.
//
// irq_work_roundtrip: queue a hard-irq work with interrupts disabled and
// enable them; the self-interrupt on vector 0xf6 arrives, runs the work and
// returns. One round is the whole path from arrival to handler and back.
//
// softirq_raise_run: inside a bottom-half section raise a soft interrupt
// from task context; the section's end runs it in this task.
#include <korva/interrupt.h>
#include <korva/irq_work.h>
#include <korva/irqflags.h>
#include <asm/processor.h>

static unsigned long bench_hits;
static void bench_work_fn(irq_work *) { bench_hits++; }

unsigned long kbench_irq_work_roundtrip(unsigned long n)
{
	static irq_work work;
	init_irq_work(&work, bench_work_fn);
	work.flags = IRQ_WORK_HARD_IRQ;
	unsigned long flags;
	local_irq_save(flags);
	bench_hits = 0;
	for (unsigned long i = 0; i < n; i++) {
		local_irq_disable();
		irq_work_queue(&work);
		local_irq_enable();
		while (READ_ONCE(bench_hits) <= i)
			cpu_relax();
	}
	local_irq_disable();
	local_irq_restore(flags);
	return bench_hits;
}

static unsigned long softirq_hits;
static void bench_softirq_action(softirq_action *) { softirq_hits++; }

// Uses the block number, which nothing in the image installs yet.
unsigned long kbench_softirq_raise_run(unsigned long n)
{
	open_softirq(BLOCK_SOFTIRQ, bench_softirq_action);
	softirq_hits = 0;
	for (unsigned long i = 0; i < n; i++) {
		local_bh_disable();
		raise_softirq(BLOCK_SOFTIRQ);
		local_bh_enable();
	}
	open_softirq(BLOCK_SOFTIRQ, nullptr);
	return softirq_hits;
}
