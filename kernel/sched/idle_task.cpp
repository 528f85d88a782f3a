// The scheduler's hot-plug steps.
#include "sched.h"
#include <asm/smp.h>
#include <asm/boot_layout.h>
#include <asm/switch_to.h>
#include <korva/cpuhotplug.h>
#include <korva/errno.h>
#include <korva/slab.h>
#include <korva/string.h>

int sched_cpu_activate(unsigned int cpu)
{
	cpumask_set_cpu(cpu, &__cpu_active_mask);
	// The second thread of a core switches the SMT-aware paths on.
	if (cpumask_weight(cpu_smt_mask(static_cast<int>(cpu))) == 2)
		sched_smt_present++;
	// Once the boot build is done every activation rebuilds the one
	// partition over the active housekeeping CPUs.
	if (sched_smp_initialized) {
		sched_domains_numa_masks_set(cpu);
		partition_sched_domains(1, nullptr, nullptr);
	}
	rq *rq = cpu_rq(cpu);
	unsigned long flags;
	raw_spin_lock_irqsave(&rq->lock, flags);
	if (rq->rd)
		set_rq_online(rq);
	raw_spin_unlock_irqrestore(&rq->lock, flags);
	update_max_interval();
	return 0;
}

int sched_cpu_deactivate(unsigned int cpu)
{
	if (sched_smp_initialized && dl_cpu_busy(cpu))
		return -EBUSY;
	cpumask_clear_cpu(cpu, &__cpu_active_mask);
	if (cpumask_weight(cpu_smt_mask(static_cast<int>(cpu))) == 2)
		sched_smt_present--;
	synchronize_rcu();
	if (sched_smp_initialized) {
		partition_sched_domains(1, nullptr, nullptr);
		sched_domains_numa_masks_clear(cpu);
	}
	rq *rq = cpu_rq(cpu);
	unsigned long flags;
	raw_spin_lock_irqsave(&rq->lock, flags);
	if (rq->rd)
		set_rq_offline(rq);
	raw_spin_unlock_irqrestore(&rq->lock, flags);
	update_max_interval();
	return 0;
}

// The dying processor's idle task holds no memory map yet: nothing to drop.
void idle_task_exit(void) {}
