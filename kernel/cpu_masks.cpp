// The processor masks. Until the architecture fills the possible and
// present masks and setup_nr_cpu_ids counts them, only the boot processor
// exists.
#include <korva/cpumask.h>

unsigned int nr_cpu_ids = 1;
constinit cpumask __cpu_possible_mask = {{1}};
constinit cpumask __cpu_online_mask = {{1}};
constinit cpumask __cpu_present_mask = {{1}};
constinit cpumask __cpu_active_mask = {{1}};
