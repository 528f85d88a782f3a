// INTERIM (docs/interim.md): no affinity table is found until the ACPI
// table code exists and calls the processor and memory parsers.
#include <asm/numa.h>

int acpi_numa_init(void) { return -19; }
