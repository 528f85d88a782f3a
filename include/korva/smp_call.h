#pragma once
// Running a function on another CPU.
#include <korva/cpumask.h>

typedef void (*smp_call_func_t)(void *info);

// 0, or a negative error for a CPU that is not online.
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
// Every online CPU of the mask except the caller; preemption off.
void smp_call_function_many(const cpumask *mask, smp_call_func_t func, void *info, bool wait);
