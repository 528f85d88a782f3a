// INTERIM (docs/interim.md): the extended-topology detection belongs to the
// per-CPU set-up and topology code; until it lands these report that the
// leaf is absent, so the vendor drivers fall back to the older leaves.
#include "cpu.h"
#include <korva/compiler.h>

__weak int detect_extended_topology_early(cpuinfo_x86 *) { return -1; }
__weak int detect_extended_topology(cpuinfo_x86 *) { return -1; }
__weak void detect_ht_early(cpuinfo_x86 *) {}
