#pragma once
// Creating task groups, moving tasks between them and setting their limits.
#include <korva/types.h>

struct task_group;
struct task_struct;

task_group *sched_create_group(task_group *parent);
void sched_online_group(task_group *tg, task_group *parent);
void sched_offline_group(task_group *tg);
void sched_free_group(task_group *tg);
void sched_move_task_to(task_struct *p, task_group *tg);
int tg_set_cfs_bandwidth(task_group *tg, u64 period, u64 quota);
int tg_set_cfs_quota(task_group *tg, long cfs_quota_us);
long tg_get_cfs_quota(task_group *tg);
int tg_set_cfs_period(task_group *tg, unsigned long cfs_period_us);
long tg_get_cfs_period(task_group *tg);
