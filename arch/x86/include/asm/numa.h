#pragma once
// NUMA discovery on x86: the per-node memory block list, the APIC-id-to-node
// map and the interfaces the firmware-table parsers call.
#include <korva/cpumask.h>
#include <korva/nodemask.h>
#include <korva/percpu.h>
#include <korva/types.h>

constexpr int NR_NODE_MEMBLKS = static_cast<int>(MAX_NUMNODES) * 2;
constexpr unsigned MAX_LOCAL_APIC = 32768;

struct numa_memblk {
	u64 start;
	u64 end;
	int nid;
};
struct numa_meminfo {
	int nr_blks;
	numa_memblk blk[NR_NODE_MEMBLKS];
};

extern struct numa_meminfo numa_meminfo;
extern nodemask_t numa_nodes_parsed;
extern int numa_off;
extern int acpi_numa;
extern s16 __apicid_to_node[MAX_LOCAL_APIC];
extern u16 x86_cpu_to_apicid_early[NR_CPUS];
extern u16 *x86_cpu_to_apicid_early_ptr;
DECLARE_PER_CPU(int, x86_cpu_to_node_map);
DECLARE_PER_CPU(int, numa_node);
// Until the per-CPU areas exist, every CPU's node lives in this early
// array; setup_per_cpu_areas moves it into the per-CPU copies and clears
// the pointer.
extern int *x86_cpu_to_node_map_early_ptr;
void numa_move_early_node_map(void);

int numa_add_memblk(int nid, u64 start, u64 end);
int numa_cleanup_meminfo(struct numa_meminfo *mi);
void numa_set_distance(int from, int to, int distance);
void numa_reset_distance(void);
void numa_init_array(void);
int early_cpu_to_node(int cpu);
void numa_set_node(int cpu, int node);
void numa_clear_node(int cpu);
void numa_add_cpu(int cpu);
void numa_remove_cpu(int cpu);
int numa_cpu_node(int cpu);
void setup_node_to_cpumask_map(void);
void init_cpu_to_node(void);
void initmem_init(void);
void x86_numa_init(void);
int memory_add_physaddr_to_nid(u64 start);
void numa_reset_for_test(void);

// Called by the affinity-table walker for each processor entry (the raw
// entry bytes) and for the table as a whole.
void acpi_numa_processor_affinity_init(const u8 *entry, int srat_revision);
void acpi_numa_x2apic_affinity_init(const u8 *entry);
int acpi_numa_init(void);
int acpi_map_pxm_to_node(int pxm);
int bad_srat(void);
int srat_disabled(void);
int amd_numa_init(void);
