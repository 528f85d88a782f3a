#pragma once
// Callbacks a task runs in its own context: on its way back to user mode,
// in the signal path, or at exit. The caller owns each record until its
// function runs.
#include <korva/rcu_types.h>

struct task_struct;
using callback_head = rcu_head;
using task_work_func_t = void (*)(callback_head *);

inline void init_task_work(callback_head *twork, task_work_func_t func) { twork->func = func; }
int task_work_add(task_struct *task, callback_head *work, bool notify);
callback_head *task_work_cancel(task_struct *task, task_work_func_t func);
void task_work_run(void);
