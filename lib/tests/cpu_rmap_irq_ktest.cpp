// Affinity-change notifiers and the processor reverse map kept current by
// them: a change queues the notifier, which sees the new mask in process
// context; replacing or removing it releases it; interrupts added to a map
// follow their affinity, and a failed add leaves no stale slot.
#include <korva/cpu_rmap.h>
#include <korva/errno.h>
#include <korva/interrupt.h>
#include <korva/irq.h>
#include <korva/irqdesc.h>
#include <korva/ktest.h>
#include <korva/smp.h>
#include <korva/workqueue.h>

namespace {

int fake_set_affinity(irq_data *d, const cpumask *m, bool)
{
	cpumask_copy(irq_data_get_effective_affinity_mask(d), m);
	return IRQ_SET_MASK_OK;
}
void fake_noop(irq_data *) {}
irq_chip fake_chip = {
	.name = "notify-test",
	.irq_mask = fake_noop,
	.irq_unmask = fake_noop,
	.irq_set_affinity = fake_set_affinity,
};

int notified, released;
cpumask last_mask, one_cpu;
void record_notify(irq_affinity_notify *, const cpumask *mask)
{
	cpumask_copy(&last_mask, mask);
	notified++;
}
void record_release(kref *) { released++; }

unsigned int fake_irq(void)
{
	int irq = irq_alloc_desc(0);
	if (irq < 0)
		return 0;
	irq_set_chip_and_handler(static_cast<unsigned int>(irq), &fake_chip, handle_simple_irq);
	irq_set_status_flags(static_cast<unsigned int>(irq), IRQ_MOVE_PCNTXT);
	return static_cast<unsigned int>(irq);
}

const cpumask *only(unsigned int cpu)
{
	cpumask_clear(&one_cpu);
	cpumask_set_cpu(cpu, &one_cpu);
	return &one_cpu;
}

} // namespace

KTEST(irq_affinity_notify, change_notifies_and_removal_releases)
{
	unsigned int irq = fake_irq();
	KASSERT_NE(irq, 0u);
	static irq_affinity_notify first, second;
	first = {};
	first.notify = record_notify;
	first.release = record_release;
	second = first;
	notified = released = 0;
	KEXPECT_EQ(irq_set_affinity_notifier(irq + 100000, &first), -EINVAL);
	KASSERT_EQ(irq_set_affinity_notifier(irq, &first), 0);
	KEXPECT_EQ(first.irq, irq);
	KEXPECT_EQ(kref_read(&first.kref), 1u);

	KEXPECT_EQ(irq_set_affinity(irq, only(0)), 0);
	flush_work(&first.work);
	KEXPECT_EQ(notified, 1);
	KEXPECT_TRUE(cpumask_equal(&last_mask, only(0)));
	KEXPECT_EQ(kref_read(&first.kref), 1u); // the run's reference is gone

	// A replacement releases the old notifier; the new one is told next.
	KASSERT_EQ(irq_set_affinity_notifier(irq, &second), 0);
	KEXPECT_EQ(released, 1);
	KEXPECT_EQ(irq_set_affinity(irq, only(0)), 0);
	flush_work(&second.work);
	KEXPECT_EQ(notified, 2);
	KEXPECT_EQ(irq_set_affinity_notifier(irq, nullptr), 0);
	KEXPECT_EQ(released, 2);
	KEXPECT_TRUE(irq_to_desc(irq)->affinity_notify == nullptr);
	irq_free_desc(irq);
}

KTEST(irq_affinity_notify, cpu_rmap_follows_interrupt_affinity)
{
	unsigned int irq = fake_irq();
	KASSERT_NE(irq, 0u);
	cpu_rmap *rmap = alloc_cpu_rmap(2, GFP_KERNEL);
	KASSERT_TRUE(rmap != nullptr);
	KASSERT_EQ(irq_cpu_rmap_add(rmap, static_cast<int>(irq)), 0);
	KEXPECT_EQ(kref_read(&rmap->refcount), 2u);
	// An interrupt without a descriptor: nothing stays behind.
	KEXPECT_EQ(irq_cpu_rmap_add(rmap, static_cast<int>(irq) + 100000), -EINVAL);
	KEXPECT_EQ(rmap->used, 2u);
	KEXPECT_TRUE(rmap->obj[1] == nullptr);
	KEXPECT_EQ(kref_read(&rmap->refcount), 2u);

	unsigned int cpu = num_online_cpus() > 1 ? 1 : 0;
	KEXPECT_EQ(irq_set_affinity(irq, only(cpu)), 0);
	flush_work(&irq_to_desc(irq)->affinity_notify->work);
	KEXPECT_EQ(cpu_rmap_lookup_index(rmap, cpu), 0u);
	KEXPECT_EQ(rmap->near[cpu].dist, 0u);

	// Teardown releases the glue's reference; the map goes with the last.
	kref_get(&rmap->refcount);
	free_irq_cpu_rmap(rmap);
	KEXPECT_TRUE(irq_to_desc(irq)->affinity_notify == nullptr);
	KEXPECT_EQ(kref_read(&rmap->refcount), 1u);
	KEXPECT_EQ(cpu_rmap_put(rmap), 1);
	irq_free_desc(irq);
}
