#pragma once
// Per-CPU threads that follow their processor through hot-plug: created for
// each processor as it is prepared, parked while it is offline.
#include <korva/list.h>
#include <korva/percpu.h>
#include <korva/types.h>

struct task_struct;

struct smp_hotplug_thread {
	task_struct **store; // per-CPU variable holding each processor's thread
	list_head list;
	int (*thread_should_run)(unsigned int cpu);
	void (*thread_fn)(unsigned int cpu);
	void (*create)(unsigned int cpu);
	void (*setup)(unsigned int cpu);
	void (*cleanup)(unsigned int cpu, bool online);
	void (*park)(unsigned int cpu);
	void (*unpark)(unsigned int cpu);
	bool selfparking;
	const char *thread_comm;
};

int smpboot_register_percpu_thread(smp_hotplug_thread *plug_thread);
void smpboot_unregister_percpu_thread(smp_hotplug_thread *plug_thread);
int smpboot_create_threads(unsigned int cpu);
int smpboot_unpark_threads(unsigned int cpu);
int smpboot_park_threads(unsigned int cpu);

// Idle tasks of the secondary processors.
void idle_threads_init(void);
void idle_thread_set_boot_cpu(void);
task_struct *idle_thread_get(unsigned int cpu);

// The hand-shake by which a surviving processor learns that a dying one
// is really dead.
constexpr int CPU_STATE_ONLINE = 2;
constexpr int CPU_STATE_UP_PREPARE = 3;
constexpr int CPU_STATE_DEAD = 7;
constexpr int CPU_STATE_DEAD_LATE = 8;
constexpr int CPU_STATE_POST_DEAD = 9;
constexpr int CPU_STATE_BROKEN = 11;

int cpu_report_state(int cpu);
int cpu_check_up_prepare(int cpu);
void cpu_set_state_online(int cpu);
bool cpu_wait_death(unsigned int cpu, int seconds);
bool cpu_report_death(void);
// The sleeps, in jiffies, cpu_wait_death takes for a budget: the n-th is
// 10 % longer than the one before, rounded up.
inline long cpu_wait_death_next_sleep(long sleep) { return (sleep * 11 + 9) / 10; }
