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
