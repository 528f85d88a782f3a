// INTERIM (docs/interim.md): the proximity-domain map and the switch that
// disables the affinity table, standing in for the ACPI table code until it
// exists; acpi_numa_init finds no table.
#include <korva/nodemask.h>
#include <korva/printk.h>
#include <asm/numa.h>

namespace {
int pxm_to_node_map[MAX_NUMNODES];
int nr_pxm_mapped;
bool pxm_map_ready;
} // namespace

int acpi_map_pxm_to_node(int pxm)
{
	if (!pxm_map_ready) {
		for (auto &n : pxm_to_node_map)
			n = -1;
		pxm_map_ready = true;
	}
	if (pxm < 0)
		return -1;
	for (int n = 0; n < nr_pxm_mapped; n++)
		if (pxm_to_node_map[n] == pxm)
			return n;
	if (nr_pxm_mapped >= static_cast<int>(MAX_NUMNODES))
		return -1;
	pxm_to_node_map[nr_pxm_mapped] = pxm;
	return nr_pxm_mapped++;
}

int bad_srat(void)
{
	pr_err("SRAT: SRAT not used.\n");
	acpi_numa = -1;
	return 0;
}

int srat_disabled(void) { return acpi_numa < 0; }

void acpi_pxm_reset_for_test(void)
{
	pxm_map_ready = false;
	nr_pxm_mapped = 0;
}


