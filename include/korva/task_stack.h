#pragma once
// Pinning a task's kernel stack while another task reads it: the stack has
// its own reference count, so it may go before the task record.
#include <korva/sched/task.h>
