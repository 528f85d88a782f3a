// Cross-calls: running a function on other processors in their interrupt
// context. Each processor has a lock-free queue of call descriptors; a
// caller pushes one and sends an interrupt only when the queue was empty,
// so a burst of calls costs one interrupt. Also the boot-time bring-up of
// the secondary processors and its command-line limits.
#include <asm/hypervisor.h>
#include <asm/processor.h>
#include <korva/atomic.h>
#include <korva/bug.h>
#include <korva/cpu.h>
#include <korva/cpuhotplug.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/irq_work.h>
#include <korva/irqflags.h>
#include <korva/kstrtox.h>
#include <korva/llist.h>
#include <korva/mmzone.h>
#include <korva/nodemask.h>
#include <korva/preempt.h>
#include <korva/printk.h>
#include <korva/slab.h>
#include <korva/smp.h>
#include <korva/smp_call.h>
#include <korva/smpboot.h>
#include <korva/workqueue.h>
#include "sched/sched.h"

void arch_send_call_function_ipi_mask(const cpumask *mask);
void arch_send_call_function_single_ipi(int cpu);
void smp_cpus_done(unsigned int max_cpus);
void arch_disable_smp_support(void);

namespace {
struct call_function_data {
	call_single_data_t **csd; // one descriptor per target processor
	struct cpumask cpumask;
	struct cpumask cpumask_ipi;
};
} // namespace

static DEFINE_PER_CPU(llist_head, call_single_queue);
static DEFINE_PER_CPU(call_single_data_t, csd_data);
static DEFINE_PER_CPU(call_function_data, cfd_data);

unsigned int setup_max_cpus = NR_CPUS;

static void csd_lock_wait(call_single_data_t *csd)
{
	while (__atomic_load_n(&csd->flags, __ATOMIC_ACQUIRE) & CSD_FLAG_LOCK)
		cpu_relax();
}

static void csd_lock(call_single_data_t *csd)
{
	csd_lock_wait(csd);
	csd->flags |= CSD_FLAG_LOCK;
	smp_wmb();
}

static void csd_unlock(call_single_data_t *csd)
{
	WARN_ON(!(csd->flags & CSD_FLAG_LOCK));
	__atomic_store_n(&csd->flags, 0u, __ATOMIC_RELEASE);
}

static int generic_exec_single(int cpu, call_single_data_t *csd, smp_call_func_t func, void *info)
{
	if (cpu == smp_processor_id()) {
		// Nothing else can see the descriptor: free it before the call.
		csd_unlock(csd);
		unsigned long flags;
		local_irq_save(flags);
		func(info);
		local_irq_restore(flags);
		return 0;
	}
	if (static_cast<unsigned int>(cpu) >= nr_cpu_ids || !cpu_online(static_cast<unsigned int>(cpu))) {
		csd_unlock(csd);
		return -ENXIO;
	}
	csd->func = func;
	csd->info = info;
	if (llist_add(&csd->llist, &per_cpu(call_single_queue, static_cast<unsigned int>(cpu))))
		arch_send_call_function_single_ipi(cpu);
	return 0;
}

extern bool early_boot_irqs_disabled;

// Waiting with interrupts off can deadlock against another processor doing
// the same. An oops in progress may call anyway.
static bool cpu_callers_may_wait(void)
{
	return !(cpu_online(static_cast<unsigned int>(smp_processor_id())) && irqs_disabled() && !oops_in_progress);
}

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
	preempt_disable();
	WARN_ON_ONCE(!cpu_callers_may_wait());
	call_single_data_t csd_stack = {};
	csd_stack.flags = CSD_FLAG_LOCK | CSD_FLAG_SYNCHRONOUS;
	call_single_data_t *csd = &csd_stack;
	if (!wait) {
		csd = this_cpu_ptr(&csd_data);
		csd_lock(csd);
	}
	int err = generic_exec_single(cpu, csd, func, info);
	if (wait)
		csd_lock_wait(csd);
	preempt_enable();
	return err;
}

int smp_call_function_single_async(int cpu, call_single_data_t *csd)
{
	preempt_disable();
	if (WARN_ON_ONCE(csd->flags & CSD_FLAG_LOCK))
		csd_lock_wait(csd);
	csd->flags = CSD_FLAG_LOCK;
	smp_wmb();
	int err = generic_exec_single(cpu, csd, csd->func, csd->info);
	preempt_enable();
	return err;
}

void smp_call_function_many(const cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
	unsigned int this_cpu = static_cast<unsigned int>(smp_processor_id());
	// Before interrupts are first enabled only the boot processor runs.
	WARN_ON_ONCE(!cpu_callers_may_wait() && !early_boot_irqs_disabled);
	unsigned int cpu = cpumask_next_and(-1, mask, cpu_online_mask);
	if (cpu == this_cpu)
		cpu = cpumask_next_and(static_cast<int>(cpu), mask, cpu_online_mask);
	if (cpu >= nr_cpu_ids)
		return;
	unsigned int next_cpu = cpumask_next_and(static_cast<int>(cpu), mask, cpu_online_mask);
	if (next_cpu == this_cpu)
		next_cpu = cpumask_next_and(static_cast<int>(next_cpu), mask, cpu_online_mask);
	if (next_cpu >= nr_cpu_ids) {
		smp_call_function_single(static_cast<int>(cpu), func, info, wait);
		return;
	}
	call_function_data *cfd = this_cpu_ptr(&cfd_data);
	cpumask_and(&cfd->cpumask, mask, cpu_online_mask);
	cpumask_clear_cpu(this_cpu, &cfd->cpumask);
	if (cpumask_empty(&cfd->cpumask) || !cfd->csd)
		return;
	cpumask_clear(&cfd->cpumask_ipi);
	for_each_cpu(cpu, &cfd->cpumask) {
		call_single_data_t *csd = cfd->csd[cpu];
		csd_lock(csd);
		if (wait)
			csd->flags |= CSD_FLAG_SYNCHRONOUS;
		csd->func = func;
		csd->info = info;
		if (llist_add(&csd->llist, &per_cpu(call_single_queue, cpu)))
			cpumask_set_cpu(cpu, &cfd->cpumask_ipi);
	}
	arch_send_call_function_ipi_mask(&cfd->cpumask_ipi);
	if (wait) {
		for_each_cpu(cpu, &cfd->cpumask)
			csd_lock_wait(cfd->csd[cpu]);
	}
}

int smp_call_function(smp_call_func_t func, void *info, int wait)
{
	preempt_disable();
	smp_call_function_many(cpu_online_mask, func, info, wait);
	preempt_enable();
	return 0;
}

int smp_call_function_any(const cpumask *mask, smp_call_func_t func, void *info, int wait)
{
	unsigned int cpu = static_cast<unsigned int>(get_cpu());
	if (!cpumask_test_cpu(cpu, mask)) {
		// Rather a processor of the caller's memory node, then any.
		const cpumask *nodemask = cpumask_of_node(cpu_to_node(static_cast<int>(cpu)));
		for (cpu = cpumask_next_and(-1, mask, nodemask); cpu < nr_cpu_ids;
		     cpu = cpumask_next_and(static_cast<int>(cpu), mask, nodemask))
			if (cpu_online(cpu))
				break;
		if (cpu >= nr_cpu_ids)
			cpu = cpumask_next_and(-1, mask, cpu_online_mask);
	}
	int ret = smp_call_function_single(static_cast<int>(cpu), func, info, wait);
	put_cpu();
	return ret;
}

int on_each_cpu(smp_call_func_t func, void *info, int wait)
{
	preempt_disable();
	int ret = smp_call_function(func, info, wait);
	unsigned long flags;
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
	preempt_enable();
	return ret;
}

void on_each_cpu_mask(const cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
	int cpu = get_cpu();
	smp_call_function_many(mask, func, info, wait);
	if (cpumask_test_cpu(static_cast<unsigned int>(cpu), mask)) {
		unsigned long flags;
		local_irq_save(flags);
		func(info);
		local_irq_restore(flags);
	}
	put_cpu();
}

static void do_nothing(void *) {}

void kick_all_cpus_sync(void)
{
	smp_mb();
	smp_call_function(do_nothing, nullptr, 1);
}

void on_each_cpu_cond(bool (*cond_func)(int cpu, void *info), smp_call_func_t func, void *info, bool wait,
		      gfp_t gfp_flags)
{
	(void)gfp_flags; // the mask lives on the stack
	cpumask cpus;
	cpumask_clear(&cpus);
	preempt_disable();
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if (cond_func(static_cast<int>(cpu), info))
			cpumask_set_cpu(cpu, &cpus);
	on_each_cpu_mask(&cpus, func, info, wait);
	preempt_enable();
}

void wake_up_all_idle_cpus(void)
{
	preempt_disable();
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (cpu == static_cast<unsigned int>(smp_processor_id()))
			continue;
		wake_up_if_idle(static_cast<int>(cpu));
	}
	preempt_enable();
}

namespace {
struct smp_call_on_cpu_struct {
	work_struct work;
	completion done;
	int (*func)(void *);
	void *data;
	int ret;
	int cpu;
};

void smp_call_on_cpu_callback(work_struct *work)
{
	smp_call_on_cpu_struct *sscs = container_of(work, smp_call_on_cpu_struct, work);
	if (sscs->cpu >= 0)
		hypervisor_pin_vcpu(sscs->cpu);
	sscs->ret = sscs->func(sscs->data);
	if (sscs->cpu >= 0)
		hypervisor_pin_vcpu(-1);
	complete(&sscs->done);
}
} // namespace

int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *data, bool phys)
{
	smp_call_on_cpu_struct sscs = {};
	init_completion(&sscs.done);
	sscs.func = func;
	sscs.data = data;
	sscs.cpu = phys ? static_cast<int>(cpu) : -1;
	INIT_WORK_ONSTACK(&sscs.work, smp_call_on_cpu_callback);
	if (cpu >= nr_cpu_ids || !cpu_online(cpu))
		return -ENXIO;
	queue_work_on(static_cast<int>(cpu), system_wq, &sscs.work);
	wait_for_completion(&sscs.done);
	return sscs.ret;
}

static void flush_smp_call_function_queue(bool warn_cpu_offline)
{
	llist_node *entry = llist_del_all(this_cpu_ptr(&call_single_queue));
	entry = llist_reverse_order(entry);
	static bool warned;
	if (unlikely(warn_cpu_offline && !cpu_online(static_cast<unsigned int>(smp_processor_id())) && !warned &&
		     entry)) {
		warned = true;
		WARN(1, "IPI on offline CPU %d\n", smp_processor_id());
		for (llist_node *n = entry; n; n = n->next)
			pr_warn("smp: IPI callback %pS sent to offline CPU\n",
				container_of(n, call_single_data_t, llist)->func);
	}
	while (entry) {
		call_single_data_t *csd = container_of(entry, call_single_data_t, llist);
		entry = entry->next;
		smp_call_func_t func = csd->func;
		void *info = csd->info;
		if (csd->flags & CSD_FLAG_SYNCHRONOUS) {
			func(info);
			csd_unlock(csd);
		} else {
			csd_unlock(csd);
			func(info);
		}
	}
	irq_work_run();
}

void generic_smp_call_function_single_interrupt(void) { flush_smp_call_function_queue(true); }
void generic_smp_call_function_interrupt(void) { flush_smp_call_function_queue(true); }

int smpcfd_prepare_cpu(unsigned int cpu)
{
	call_function_data *cfd = &per_cpu(cfd_data, cpu);
	cpumask_clear(&cfd->cpumask);
	cpumask_clear(&cfd->cpumask_ipi);
	if (cfd->csd)
		return 0;
	auto **csd = static_cast<call_single_data_t **>(kzalloc(sizeof(void *) * nr_cpu_ids, GFP_KERNEL));
	if (!csd)
		return -ENOMEM;
	for (unsigned int i = 0; i < nr_cpu_ids; i++) {
		csd[i] = static_cast<call_single_data_t *>(kzalloc(sizeof(call_single_data_t), GFP_KERNEL));
		if (!csd[i]) {
			while (i--)
				kfree(csd[i]);
			kfree(csd);
			return -ENOMEM;
		}
	}
	cfd->csd = csd;
	return 0;
}

int smpcfd_dead_cpu(unsigned int cpu)
{
	call_function_data *cfd = &per_cpu(cfd_data, cpu);
	if (cfd->csd) {
		for (unsigned int i = 0; i < nr_cpu_ids; i++)
			kfree(cfd->csd[i]);
		kfree(cfd->csd);
		cfd->csd = nullptr;
	}
	return 0;
}

int smpcfd_dying_cpu(unsigned int)
{
	// Calls queued before this processor left the online mask still run
	// here, without the offline warning.
	flush_smp_call_function_queue(false);
	return 0;
}

void __init call_function_init(void)
{
	unsigned int i;
	for_each_possible_cpu(i)
		init_llist_head(&per_cpu(call_single_queue, i));
	smpcfd_prepare_cpu(static_cast<unsigned int>(smp_processor_id()));
}

// Bring-up and its command-line limits.

__weak void arch_disable_smp_support(void) {}
__weak void smp_cpus_done(unsigned int) {}

static int __init nosmp(char *)
{
	setup_max_cpus = 0;
	arch_disable_smp_support();
	return 0;
}
early_param("nosmp", nosmp);

static int __init maxcpus(char *str)
{
	unsigned int n;
	if (str && !kstrtouint(str, 0, &n))
		setup_max_cpus = n;
	if (setup_max_cpus == 0)
		arch_disable_smp_support();
	return 0;
}
early_param("maxcpus", maxcpus);

static int __init nrcpus(char *str)
{
	unsigned int nr;
	if (str && !kstrtouint(str, 0, &nr) && nr > 0 && nr < nr_cpu_ids)
		nr_cpu_ids = nr;
	return 0;
}
early_param("nr_cpus", nrcpus);

void __init setup_nr_cpu_ids(void)
{
	nr_cpu_ids = find_last_bit(cpumask_bits(cpu_possible_mask), NR_CPUS) + 1;
}

void __init smp_init(void)
{
	idle_threads_init();
	cpuhp_threads_init();
	pr_info("smp: Bringing up secondary CPUs ...\n");
	unsigned int cpu;
	for_each_present_cpu(cpu) {
		if (num_online_cpus() >= setup_max_cpus)
			break;
		if (!cpu_online(cpu))
			cpu_up(cpu);
	}
	unsigned int nodes = static_cast<unsigned int>(nr_online_nodes), cpus = num_online_cpus();
	pr_info("smp: Brought up %d node%s, %d CPU%s\n", nodes, nodes > 1 ? "s" : "", cpus, cpus > 1 ? "s" : "");
	smp_cpus_done(setup_max_cpus);
}
