#pragma once
// Pinning a task's kernel stack while another task reads it.
#include <korva/sched.h>

// INTERIM (docs/interim.md): task stacks are not reference-counted yet; a
// task's stack lives as long as the task, so pinning is taking the pointer.
inline void *try_get_task_stack(task_struct *task) { return task->stack; }
inline void put_task_stack(task_struct *) {}
