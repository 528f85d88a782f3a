#pragma once
// The per-processor stopper threads "migration/%u" and stop_machine: run a
// function while every online processor spins with interrupts disabled.
#include <korva/completion.h>
#include <korva/cpumask.h>
#include <korva/list.h>

using cpu_stop_fn_t = int (*)(void *arg);

struct cpu_stop_done;

struct cpu_stop_work {
	list_head list;
	cpu_stop_fn_t fn;
	void *arg;
	cpu_stop_done *done;
	bool disabled;
};

int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg);
bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, cpu_stop_work *work_buf);
int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg);
int stop_cpus(const cpumask *cpumask, cpu_stop_fn_t fn, void *arg);
int try_stop_cpus(const cpumask *cpumask, cpu_stop_fn_t fn, void *arg);
int stop_machine(cpu_stop_fn_t fn, void *data, const cpumask *cpus);
int stop_machine_cpuslocked(cpu_stop_fn_t fn, void *data, const cpumask *cpus);
int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const cpumask *cpus);
void stop_machine_park(int cpu);
void stop_machine_unpark(int cpu);
