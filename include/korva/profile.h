#pragma once
// Kernel profiling: hit counters over the kernel text, and the event
// chains other subsystems call at task exit, task freeing and munmap.
#include <korva/types.h>
#include <korva/user_ptr.h>

struct file;
struct notifier_block;
struct task_struct;

constexpr int CPU_PROFILING = 1;
constexpr int SCHED_PROFILING = 2;
constexpr int SLEEP_PROFILING = 3;
constexpr int KVM_PROFILING = 4;

enum profile_type { PROFILE_TASK_EXIT = 0, PROFILE_MUNMAP = 1 };

extern int prof_on;
int profile_init(void);
void profile_tick(int type);
void profile_hits(int type, void *ip, unsigned int nr_hits);

int profile_event_register(profile_type type, notifier_block *n);
int profile_event_unregister(profile_type type, notifier_block *n);
int task_handoff_register(notifier_block *n);
int task_handoff_unregister(notifier_block *n);
void profile_task_exit(task_struct *task);
int profile_handoff_task(task_struct *task);
void profile_munmap(unsigned long addr);

int profile_prepare_cpu(unsigned int cpu);
int profile_dead_cpu(unsigned int cpu);
int profile_online_cpu(unsigned int cpu);
int setup_profiling_timer(unsigned int multiplier);
ssize_t read_profile(file *f, user_ptr<char> buf, size_t count, loff_t *ppos);
ssize_t write_profile(file *f, user_ptr<const char> buf, size_t count, loff_t *ppos);
unsigned long profile_file_size(void);

// Scheduler statistics, switched on for sleep profiling.
void force_schedstat_enabled(void);
