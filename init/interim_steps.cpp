// INTERIM (docs/interim.md): weak stand-ins for the start-up steps of
// subsystems that are not built yet. The start-up sequence calls every step
// in its fixed place; a subsystem that lands defines the real function,
// which takes precedence over the stand-in here, and deletes the stand-in.
// Grouped by the issue that replaces them.
#include "interim_steps.h"
#include <asm/alternative.h>
#include <asm/fpu/internal.h>
#include <asm/idle.h>
#include <asm/io.h>
#include <korva/compiler.h>
#include <korva/init.h>

// Physical memory (issue 20).
__weak void build_all_zonelists(void *) {}
__weak void page_alloc_init(void) {}
__weak void mem_init(void) {}
__weak void setup_per_cpu_pageset(void) {}
__weak void page_alloc_init_late(void) {}

// Kernel allocators (issue 10).
__weak void kmem_cache_init(void) {}
__weak void vmalloc_init(void) {}
__weak void kmem_cache_init_late(void) {}

// Page tables beyond the kernel's own (subsystem 12).
__weak void ptlock_cache_init(void) {}
__weak void mark_readonly(void) {}
__weak int shmem_init(void) { return 0; }

// Log buffer and consoles (issue 19).
__weak void setup_log_buf(int) {}
__weak void console_init(void) {}

// Espfix stacks (issue 18, entry half; needs the LDT).

// Tracing, performance events and profiling (subsystems 35, 36; issue 13).
__weak void ftrace_init(void) {}
__weak void early_trace_init(void) {}
__weak void trace_init(void) {}
__weak void perf_event_init(void) {}
__weak void ftrace_free_init_mem(void) {}

// Scheduler (issues 12, 14).
__weak void sched_init(void) {}
__weak void sched_clock_init(void) {}

// Interrupts (issue 11).
__weak void init_irq_proc(void) {}

// Time (issue 9).
__weak void init_timers(void) {}
__weak void hrtimers_init(void) {}

// ACPI and firmware (issue 11 for the boot tables; subsystems 42, 57).
__weak void acpi_early_init(void) {}
__weak void acpi_subsystem_init(void) {}
__weak void arch_post_acpi_subsys_init(void) {}
__weak void sfi_init_late(void) {}

// Control groups (subsystem 11).
__weak void cgroup_init_early(void) {}
__weak int cpuset_init(void) { return 0; }
__weak int cgroup_init(void) { return 0; }
__weak void cpuset_init_smp(void) {}

// Tasks, credentials, security, files (subsystems 10, 13, 14, 15, 16, 21,
// 24, 38; the root file system of subsystem 2).
__weak void numa_policy_init(void) {}
__weak void uts_ns_init(void) {}
__weak void buffer_init(void) {}
__weak void key_init(void) {}
__weak int security_init(void) { return 0; }
__weak void vfs_caches_init_early(void) {}
__weak void vfs_caches_init(void) {}
__weak void pagecache_init(void) {}
__weak void signals_init(void) {}
__weak void seq_file_init(void) {}
__weak void proc_root_init(void) {}
__weak void nsfs_init(void) {}
__weak void taskstats_init_early(void) {}
__weak void delayacct_init(void) {}
__weak void driver_init(void) {}
__weak void usermodehelper_enable(void) {}
__weak void prepare_namespace(void) {}
__weak void integrity_load_keys(void) {}

