#pragma once
// Host builds: boot the page allocator over an emulated machine.
#include <korva/types.h>

struct host_mem_range {
	u64 start;
	u64 end;
	int nid;
};

// Resets every allocator record and boots again over the given RAM ranges;
// numa, when given, stands for the firmware's affinity table (it calls
// numa_add_memblk and numa_set_distance).
// before_handover, when given, runs just before the free boot memory goes
// to the buddy allocator.
void host_mm_boot(const host_mem_range *ranges, int n, int (*numa)(void),
		  void (*before_handover)(void) = nullptr);
// Threads-as-CPUs tests: per-CPU copies for ncpus processors, each of them
// possible, present and online (before host_mm_boot, which sizes the
// per-CPU page lists by them).
void host_cpus_online(unsigned int ncpus);
// The small one-node machine every host program starts with.
void host_mm_default_boot(void);
bool host_pfn_in_machine(unsigned long pfn);
