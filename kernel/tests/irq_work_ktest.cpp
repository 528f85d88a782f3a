// irq_work on the running kernel: the self-interrupt on vector 0xf6 runs
// hard-irq works as soon as interrupts are enabled.
#include <asm/hardirq.h>
#include <korva/irq_work.h>
#include <korva/irqflags.h>
#include <korva/ktest.h>
#include <korva/ktest_irq.h>
#include <korva/smp.h>
#include <asm/processor.h>

namespace {
int order[4], nrun;
irq_work a, b, again;

void record(irq_work *w) { order[nrun++] = w == &a ? 1 : w == &b ? 2 : 3; }
void requeue_once(irq_work *w)
{
	record(w);
	if (nrun == 1)
		KEXPECT_TRUE(irq_work_queue(w));
}
} // namespace

namespace {
int remote_cpu = -1;
irq_work remote;
void record_cpu(irq_work *) { __atomic_store_n(&remote_cpu, smp_processor_id(), __ATOMIC_RELEASE); }
} // namespace

// Queued on another processor, a work runs there, sent by the call-function
// interrupt.
KTEST(irq_work, queue_on_other_cpu_runs_there)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	int target = smp_processor_id() == 0 ? 1 : 0;
	init_irq_work(&remote, record_cpu);
	remote.flags = IRQ_WORK_HARD_IRQ;
	remote_cpu = -1;
	KEXPECT_TRUE(irq_work_queue_on(&remote, target));
	KEXPECT_TRUE(ktest_wait_with_irqs([] { return __atomic_load_n(&remote_cpu, __ATOMIC_ACQUIRE) >= 0; }));
	KEXPECT_EQ(remote_cpu, target);
	irq_work_sync(&remote);
}

KTEST(irq_work, self_interrupt_runs_hard_works)
{
	init_irq_work(&a, record);
	init_irq_work(&b, record);
	a.flags = b.flags = IRQ_WORK_HARD_IRQ;
	nrun = 0;
	unsigned int before = per_cpu(irq_stat, 0).apic_irq_work_irqs;
	unsigned long flags;
	local_irq_save(flags);
	KEXPECT_TRUE(irq_work_queue(&a));
	KEXPECT_FALSE(irq_work_queue(&a)); // already pending
	KEXPECT_TRUE(irq_work_queue(&b));
	KEXPECT_EQ(nrun, 0);
	local_irq_enable();
	for (int i = 0; i < 1000 && nrun < 2; i++)
		cpu_relax();
	local_irq_disable();
	// One interrupt for both; the list runs newest first.
	KEXPECT_EQ(nrun, 2);
	KEXPECT_EQ(order[0], 2);
	KEXPECT_EQ(order[1], 1);
	KEXPECT_EQ(per_cpu(irq_stat, 0).apic_irq_work_irqs, before + 1);
	KEXPECT_EQ(a.flags & IRQ_WORK_FLAGS, 0ul);
	local_irq_restore(flags);
}

KTEST(irq_work, requeue_from_callback_and_lazy)
{
	init_irq_work(&again, requeue_once);
	again.flags = IRQ_WORK_HARD_IRQ;
	nrun = 0;
	unsigned long flags;
	local_irq_save(flags);
	KEXPECT_TRUE(irq_work_queue(&again));
	local_irq_enable();
	for (int i = 0; i < 1000 && nrun < 2; i++)
		cpu_relax();
	local_irq_disable();
	KEXPECT_EQ(nrun, 2);

	// A work that is neither hard nor lazy goes to the soft list: the
	// interrupt only hands it on.
	init_irq_work(&a, record);
	a.flags = IRQ_WORK_LAZY;
	nrun = 0;
	KEXPECT_TRUE(irq_work_queue(&a));
	KEXPECT_TRUE(irq_work_needs_cpu());
	irq_work_run();
	KEXPECT_EQ(nrun, 0);
	irq_work_tick_soft();
	KEXPECT_EQ(nrun, 1);
	KEXPECT_FALSE(irq_work_needs_cpu());
	local_irq_restore(flags);
}

unsigned long kbench_irq_work_roundtrip(unsigned long n);
unsigned long kbench_softirq_raise_run(unsigned long n);

// The benchmark bodies complete every round they are asked for.
KTEST(irq_work, benchmark_bodies)
{
	KEXPECT_EQ(kbench_irq_work_roundtrip(100), 100ul);
	KEXPECT_EQ(kbench_softirq_raise_run(100), 100ul);
}
