#pragma once
// Start-up steps that the start-up sequence calls on behalf of other
// subsystems. Each has a weak stand-in in init/interim_steps.cpp until its
// owner provides the real function (docs/interim.md names the owner).
#include <korva/types.h>

// Processor masks and hot-plug state.
void boot_cpu_init(void);
void boot_cpu_hotplug_init(void);
void setup_nr_cpu_ids(void);
void smp_prepare_boot_cpu(void);
void call_function_init(void);
void cgroup_init_early(void);

// Memory.
void build_all_zonelists(void *pgdat);
void page_alloc_init(void);
void mem_init(void);
void kmem_cache_init(void);
void ptlock_cache_init(void);
void vmalloc_init(void);
void ioremap_huge_init(void);
void init_espfix_bsp(void);
void pti_init(void);
void kmem_cache_init_late(void);
void setup_per_cpu_pageset(void);
void numa_policy_init(void);
void anon_vma_init(void);
void page_alloc_init_late(void);
void init_mm_internals(void);

// Log and consoles.
void setup_log_buf(int early);
void console_init(void);

// Entry, traps, patching, static keys.
void trap_init(void);
void jump_label_init(void);
void check_bugs(void);

// Tracing and performance events.
void ftrace_init(void);
void early_trace_init(void);
void trace_init(void);
void perf_event_init(void);
int profile_init(void);

// Scheduler, RCU, workqueues, threads.
void sched_init(void);
void housekeeping_init(void);
void workqueue_init_early(void);
void workqueue_init(void);
void rcu_init(void);
void rcu_init_nohz(void);
void rcu_scheduler_starting(void);
void rcu_end_inkernel_boot(void);
void sched_clock_init(void);
void sched_init_smp(void);
void lockup_detector_init(void);
void smp_init(void);
void smp_prepare_cpus(unsigned int max_cpus);

// Interrupts and time.
void softirq_early_init(void);
int early_irq_init(void);
void init_IRQ(void);
void softirq_init(void);
void tick_init(void);
void init_timers(void);
void hrtimers_init(void);
void timekeeping_init(void);
void time_init(void);
extern void (*late_time_init)(void);

// Firmware and ACPI.
void acpi_early_init(void);
void acpi_subsystem_init(void);
void arch_post_acpi_subsys_init(void);
void sfi_init_late(void);

// Tasks, credentials, files and the rest of the process world.
void pid_idr_init(void);
void cred_init(void);
void fork_init(void);
void proc_caches_init(void);
void uts_ns_init(void);
void buffer_init(void);
void key_init(void);
int security_init(void);
void vfs_caches_init_early(void);
void vfs_caches_init(void);
void pagecache_init(void);
void signals_init(void);
void seq_file_init(void);
void proc_root_init(void);
void nsfs_init(void);
int cpuset_init(void);
int cgroup_init(void);
void taskstats_init_early(void);
void delayacct_init(void);
void cpuset_init_smp(void);
int shmem_init(void);
void driver_init(void);
void init_irq_proc(void);
void usermodehelper_enable(void);
void prepare_namespace(void);
void integrity_load_keys(void);
void async_synchronize_full(void);
void ftrace_free_init_mem(void);
void jump_label_invalidate_initmem(void);
void free_initmem(void);
void mark_readonly(void);
void pti_finalize(void);

#include <korva/timekeeping.h>
