#pragma once
// Processor hot-plug controls as user space sees them: switching secondary
// hardware threads, and the show/store operations of the "smt" and
// "hotplug" files under the processor root and in each processor's
// directory.
#include <korva/cpu_smt.h>
#include <korva/types.h>

int cpuhp_smt_disable(enum cpuhp_smt_control ctrlval);
int cpuhp_smt_enable(void);

ssize_t show_smt_control(char *buf);
ssize_t store_smt_control(const char *buf, size_t count);
ssize_t show_smt_active(char *buf);
ssize_t show_cpuhp_states(char *buf);
ssize_t show_cpuhp_state(unsigned int cpu, char *buf);
ssize_t show_cpuhp_target(unsigned int cpu, char *buf);
ssize_t write_cpuhp_target(unsigned int cpu, const char *buf, size_t count);
ssize_t show_cpuhp_fail(unsigned int cpu, char *buf);
ssize_t write_cpuhp_fail(unsigned int cpu, const char *buf, size_t count);
