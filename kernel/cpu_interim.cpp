// INTERIM (docs/interim.md): the processor masks with only the boot
// processor, until processor hot-plug and secondary bring-up fill them.
#include <korva/cpumask.h>

unsigned int nr_cpu_ids = 1;
constinit cpumask __cpu_possible_mask = {{1}};
constinit cpumask __cpu_online_mask = {{1}};
constinit cpumask __cpu_present_mask = {{1}};
constinit cpumask __cpu_active_mask = {{1}};
