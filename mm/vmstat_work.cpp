// The periodic fold of the per-CPU counter differentials: a deferrable
// per-CPU work item on "mm_percpu_wq" folds while something changes, and
// an unbound shepherd re-queues it on CPUs that have differentials again.
#include <korva/cpu.h>
#include <korva/cpuhotplug.h>
#include <korva/init.h>
#include <korva/jiffies.h>
#include <korva/percpu.h>
#include <korva/printk.h>
#include <korva/smp.h>
#include <korva/errno.h>
#include <korva/sysctl.h>
#include <korva/system_state.h>
#include <korva/timer.h>
#include <korva/nodemask.h>
#include <korva/mmzone.h>
#include <korva/vmstat.h>
#include <korva/workqueue.h>
#include "internal.h"

workqueue_struct *mm_percpu_wq;

int sysctl_stat_interval = HZ;
DEFINE_PER_CPU(delayed_work, vmstat_work);

// The interval, ending on a whole second so that CPUs fold together.
static unsigned long stat_delay(void)
{
	return round_jiffies_relative(static_cast<unsigned long>(sysctl_stat_interval));
}

static void vmstat_update(work_struct *)
{
	if (refresh_cpu_vm_stats(true))
		queue_delayed_work_on(smp_processor_id(), mm_percpu_wq, this_cpu_ptr(&vmstat_work), stat_delay());
}

static delayed_work shepherd;

// A CPU about to stop its tick folds what it holds now: its deferrable
// work would not run again until the CPU wakes. Pages lists are left for
// the work, which stays queued.
void quiet_vmstat(void)
{
	if (system_state != SYSTEM_RUNNING)
		return;
	if (!delayed_work_pending(this_cpu_ptr(&vmstat_work)))
		return;
	if (!need_update(static_cast<int>(smp_processor_id())))
		return;
	refresh_cpu_vm_stats(false);
}

void refresh_vm_stats(work_struct *) { refresh_cpu_vm_stats(true); }

int vmstat_refresh(ctl_table *, int write, user_ptr<void>, size_t *lenp, loff_t *ppos);

// INTERIM (docs/interim.md): rows of /proc/sys/vm, registered nowhere
// until sysctl tables exist.
ctl_table vmstat_sysctls[] = {
	{"stat_interval", &sysctl_stat_interval, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr,
	 nullptr, nullptr},
	{"stat_refresh", nullptr, 0, 0600, nullptr, vmstat_refresh, nullptr, nullptr, nullptr},
	{},
};

// "stat_refresh": fold every CPU now, then report the totals that are
// still negative (each of them, not only the first).
int vmstat_refresh(ctl_table *, int write, user_ptr<void>, size_t *lenp, loff_t *ppos)
{
	int err = schedule_on_each_cpu(refresh_vm_stats);
	if (err)
		return err;
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		long val = atomic_long_read(&vm_zone_stat[i]);
		if (val < 0) {
			pr_warn("%s: %s %ld\n", "vmstat_refresh", vmstat_text[i], val);
			err = -EINVAL;
		}
	}
	for (int i = 0; i < NR_VM_NUMA_STAT_ITEMS; i++) {
		long val = atomic_long_read(&vm_numa_stat[i]);
		if (val < 0) {
			pr_warn("%s: %s %ld\n", "vmstat_refresh", vmstat_text[NR_VM_ZONE_STAT_ITEMS + i], val);
			err = -EINVAL;
		}
	}
	if (err)
		return err;
	if (write)
		*ppos += static_cast<loff_t>(*lenp);
	else
		*lenp = 0;
	return 0;
}

static void vmstat_shepherd(work_struct *)
{
	cpus_read_lock();
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		delayed_work *dw = &per_cpu(vmstat_work, cpu);
		if (!delayed_work_pending(dw) && need_update(static_cast<int>(cpu)))
			queue_delayed_work_on(static_cast<int>(cpu), mm_percpu_wq, dw, 0);
	}
	cpus_read_unlock();
	schedule_delayed_work(&shepherd, stat_delay());
	// INTERIM (docs/interim.md): the files "buddyinfo", "pagetypeinfo",
	// "vmstat" and "zoneinfo" are created once /proc exists.
}

static int vmstat_cpu_online(unsigned int cpu)
{
	refresh_zone_stat_thresholds();
	node_set_state(cpu_to_node(static_cast<int>(cpu)), N_CPU);
	return 0;
}

static int vmstat_cpu_down_prep(unsigned int cpu)
{
	cancel_delayed_work_sync(&per_cpu(vmstat_work, cpu));
	return 0;
}

static int vmstat_cpu_dead(unsigned int cpu)
{
	refresh_zone_stat_thresholds();
	int node = cpu_to_node(static_cast<int>(cpu));
	if (cpumask_empty(cpumask_of_node(node)))
		node_clear_state(node, N_CPU);
	return 0;
}

void __init init_mm_internals(void)
{
	mm_percpu_wq = alloc_workqueue("mm_percpu_wq", WQ_MEM_RECLAIM, 0);
	if (cpuhp_setup_state_nocalls(CPUHP_MM_VMSTAT_DEAD, "mm/vmstat:dead", nullptr, vmstat_cpu_dead) < 0)
		pr_err("vmstat: failed to register 'dead' hotplug state\n");
	if (cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "mm/vmstat:online", vmstat_cpu_online,
				      vmstat_cpu_down_prep) < 0)
		pr_err("vmstat: failed to register 'online' hotplug state\n");
	cpus_read_lock();
	int node;
	for_each_online_node(node)
		if (!cpumask_empty(cpumask_of_node(node)))
			node_set_state(node, N_CPU);
	cpus_read_unlock();
	unsigned int cpu;
	for_each_possible_cpu(cpu) INIT_DEFERRABLE_WORK(&per_cpu(vmstat_work, cpu), vmstat_update);
	INIT_DEFERRABLE_WORK(&shepherd, vmstat_shepherd);
	schedule_delayed_work(&shepherd, stat_delay());
}
