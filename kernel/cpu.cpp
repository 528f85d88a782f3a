// Processor hot-plug: the locks that keep processors from coming or going.
#include <korva/cpu.h>
#include <korva/mutex.h>
#include <korva/rwlock.h>

static DEFINE_MUTEX(cpu_add_remove_lock);
// INTERIM (docs/interim.md): a plain rw-semaphore until per-CPU
// allocations let the per-CPU rw-semaphore be set up statically.
static DECLARE_RWSEM(cpu_hotplug_lock);

void cpu_maps_update_begin(void) { mutex_lock(&cpu_add_remove_lock); }
void cpu_maps_update_done(void) { mutex_unlock(&cpu_add_remove_lock); }
void cpus_read_lock(void) { down_read(&cpu_hotplug_lock); }
void cpus_read_unlock(void) { up_read(&cpu_hotplug_lock); }
int cpus_read_trylock(void) { return down_read_trylock(&cpu_hotplug_lock); }
void cpus_write_lock(void) { down_write(&cpu_hotplug_lock); }
void cpus_write_unlock(void) { up_write(&cpu_hotplug_lock); }
void lockdep_assert_cpus_held(void) {}
