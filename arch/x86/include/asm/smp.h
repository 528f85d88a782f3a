#pragma once
// Secondary processors: the SMP operations table, the bring-up masks and the
// topology maps the scheduler builds its domains from.
#include <korva/cpumask.h>
#include <korva/percpu.h>
#include <korva/types.h>

struct task_struct;
struct cpuinfo_x86;

struct smp_ops {
	void (*smp_prepare_boot_cpu)(void);
	void (*smp_prepare_cpus)(unsigned int max_cpus);
	void (*smp_cpus_done)(unsigned int max_cpus);
	void (*stop_other_cpus)(int wait);
	void (*crash_stop_other_cpus)(void);
	void (*smp_send_reschedule)(int cpu);
	int (*cpu_up)(unsigned int cpu, task_struct *tidle);
	int (*cpu_disable)(void);
	void (*cpu_die)(unsigned int cpu);
	void (*play_dead)(void);
	void (*send_call_func_ipi)(const cpumask *mask);
	void (*send_call_func_single_ipi)(int cpu);
};
extern struct smp_ops smp_ops;

constexpr u16 BAD_APICID = 0xffff;
constexpr unsigned int MAX_LOCAL_APIC_IDS = 32768;

// Bring-up hand-shake between the boot processor and a new one.
extern cpumask cpu_callin_mask, cpu_callout_mask, cpu_initialized_mask, cpu_sibling_setup_mask;
extern unsigned long phys_cpu_present_map[MAX_LOCAL_APIC_IDS / 64];

DECLARE_PER_CPU(cpumask, cpu_sibling_map);
DECLARE_PER_CPU(cpumask, cpu_core_map);
DECLARE_PER_CPU(cpumask, cpu_llc_shared_map);
DECLARE_PER_CPU(u16, cpu_llc_id);
DECLARE_PER_CPU(u32, x86_cpu_to_apicid);
DECLARE_PER_CPU(u16, x86_bios_cpu_apicid);
// Each processor's ACPI id; written through the early table until the
// per-CPU areas exist.
DECLARE_PER_CPU(u32, x86_cpu_to_acpiid);
extern u32 *x86_cpu_to_acpiid_early_ptr;

extern int smp_num_siblings;
extern unsigned int __max_smt_threads;
extern unsigned int __max_logical_packages;
extern unsigned int logical_packages;
extern bool x86_has_numa_in_package;
extern int x86_topology_update;
extern int enable_start_cpu0;
extern unsigned int init_udelay;
extern int setup_possible_cpus;
extern unsigned int setup_max_cpus;
extern unsigned int total_cpus;
extern int num_processors, disabled_cpus;

inline const cpumask *cpu_sibling_mask(int cpu) { return &per_cpu(cpu_sibling_map, cpu); }
inline const cpumask *cpu_core_mask(int cpu) { return &per_cpu(cpu_core_map, cpu); }
inline const cpumask *cpu_llc_shared_mask(int cpu) { return &per_cpu(cpu_llc_shared_map, cpu); }
inline const cpumask *cpu_smt_mask(int cpu) { return cpu_sibling_mask(cpu); }
const cpumask *cpu_coregroup_mask(int cpu);

// Topology (smpboot_topology.cpp).
void set_cpu_sibling_map(int cpu);
void remove_siblinginfo(int cpu);
int topology_update_package_map(unsigned int pkg, unsigned int cpu);
int topology_phys_to_logical_pkg(unsigned int pkg);
bool topology_is_primary_thread(unsigned int cpu);
bool topology_smt_supported(void);
int arch_update_cpu_topology(void);
unsigned int topology_max_packages(unsigned int ncpus);
void topology_reset_for_test(void);

// Bring-up and take-down (smpboot.cpp).
int generic_processor_info(int apicid, int version);
void prefill_possible_map(void);
void native_smp_prepare_boot_cpu(void);
void native_smp_prepare_cpus(unsigned int max_cpus);
void native_smp_cpus_done(unsigned int max_cpus);
int native_cpu_up(unsigned int cpu, task_struct *tidle);
int native_cpu_disable(void);
void native_cpu_die(unsigned int cpu);
void native_play_dead(void);
void cpu_disable_common(void);
int common_cpu_die(unsigned int cpu);
void play_dead_common(void);
__noreturn void hlt_play_dead(void);
void arch_disable_smp_support(void);
void __inquire_remote_apic(int apicid);
int __cpu_up(unsigned int cpu, task_struct *tidle);
int __cpu_disable(void);
// Leaves VMX operation, if this processor is in it, before it is stopped.
void cpu_emergency_vmxoff(void);
void __cpu_die(unsigned int cpu);
void play_dead(void);
void smp_prepare_boot_cpu(void);
void smp_prepare_cpus(unsigned int max_cpus);
void smp_cpus_done(unsigned int max_cpus);
extern "C" __noreturn void start_secondary(void *unused);

// Inter-processor interrupts (smp.cpp).
void native_smp_send_reschedule(int cpu);
void native_send_call_func_ipi(const cpumask *mask);
void native_send_call_func_single_ipi(int cpu);
void smp_send_reschedule(int cpu);
void arch_send_call_function_ipi_mask(const cpumask *mask);
void arch_send_call_function_single_ipi(int cpu);
void smp_send_stop(void);
void stop_other_cpus(void);
__noreturn void stop_this_cpu(void *dummy);
