// The processor masks. Until the architecture fills the possible and
// present masks and setup_nr_cpu_ids counts them, only the boot processor
// exists.
#include <korva/cpumask.h>

unsigned int nr_cpu_ids = 1;
constinit cpumask __cpu_possible_mask = {{1}};
constinit cpumask __cpu_online_mask = {{1}};
constinit cpumask __cpu_present_mask = {{1}};
constinit cpumask __cpu_active_mask = {{1}};

// Every bit set: "any processor at all", whether it exists or not.
static constexpr cpumask make_all_mask()
{
	cpumask m{};
	for (auto &w : m.bits)
		w = ~0ul;
	return m;
}
constinit const cpumask cpu_all_bits = make_all_mask();
