#pragma once
// Processor hot-plug: the hot-plug lock, the state machine every subsystem
// registers its per-processor steps with, and bringing processors up and
// down.
#include <korva/cpumask.h>
#include <korva/types.h>

void cpus_read_lock(void);
void cpus_read_unlock(void);
int cpus_read_trylock(void);
void cpus_write_lock(void);
void cpus_write_unlock(void);
void lockdep_assert_cpus_held(void);
inline void get_online_cpus(void) { cpus_read_lock(); }
inline void put_online_cpus(void) { cpus_read_unlock(); }
void cpu_maps_update_begin(void);
void cpu_maps_update_done(void);

int cpu_up(unsigned int cpu);
int cpu_down(unsigned int cpu);
int do_cpu_up(unsigned int cpu, int target);
int do_cpu_down(unsigned int cpu, int target);
void cpu_hotplug_disable(void);
void cpu_hotplug_enable(void);
void boot_cpu_init(void);
void boot_cpu_hotplug_init(void);
void setup_nr_cpu_ids(void);
void smp_init(void);
void init_cpu_present(const cpumask *src);
void init_cpu_possible(const cpumask *src);
void init_cpu_online(const cpumask *src);
extern int __boot_cpu_id;

#include <korva/cpu_smt.h>
