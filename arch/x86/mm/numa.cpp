// NUMA node discovery: the firmware's affinity table, then the AMD
// northbridge, then one fake node over all memory. The chosen source fills
// a list of memory blocks per node and the APIC-id-to-node map; the list is
// cleaned, checked against RAM, stamped on the boot memory regions, and each
// node with enough memory gets its record.
#include <korva/bitops.h>
#include <korva/bug.h>
#include <korva/cpumask.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/memblock.h>
#include <korva/mmzone.h>
#include <korva/printk.h>
#include <korva/smp.h>
#include <korva/string.h>
#include <asm/apic.h>
#include <asm/numa.h>
#include <asm/smp.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include "../../../mm/internal.h"

struct numa_meminfo numa_meminfo;
nodemask_t numa_nodes_parsed;
int numa_off;
int acpi_numa;
s16 __apicid_to_node[MAX_LOCAL_APIC] = {};
DEFINE_PER_CPU(int, x86_cpu_to_node_map) = NUMA_NO_NODE;
DEFINE_PER_CPU(int, numa_node);

namespace {
struct early_node_map {
	int node[NR_CPUS];
};
constexpr early_node_map no_nodes_yet()
{
	early_node_map m{};
	for (int &n : m.node)
		n = NUMA_NO_NODE;
	return m;
}
// Before the per-CPU areas are set up every CPU would read the same copy
// of a per-CPU variable, so the nodes found at start-up (which group the
// per-CPU units by node) are kept here until then.
constinit early_node_map x86_cpu_to_node_map_early = no_nodes_yet();
} // namespace
#ifdef KORVA_HOST
// Host CPUs have their per-CPU areas from the start.
int *x86_cpu_to_node_map_early_ptr = nullptr;
#else
int *x86_cpu_to_node_map_early_ptr = x86_cpu_to_node_map_early.node;
#endif
u16 x86_cpu_to_apicid_early[NR_CPUS];
// Cleared once the per-CPU areas hold the ids.
u16 *x86_cpu_to_apicid_early_ptr = x86_cpu_to_apicid_early;
bool x86_cpu_to_apicid_early_valid;
const cpumask *node_to_cpumask_map[MAX_NUMNODES];

namespace {
cpumask node_cpumasks[MAX_NUMNODES];
u8 *numa_distance;
int numa_distance_cnt;
bool numa_distance_failed;
constexpr u64 PFN_PHYS(unsigned long pfn) { return static_cast<u64>(pfn) << PAGE_SHIFT; }
constexpr unsigned long NODE_MIN_SIZE = 4ul << 20;
constexpr int LOCAL_DISTANCE = 10;
constexpr int REMOTE_DISTANCE = 20;
constinit cpumask no_cpus = {};
} // namespace

static int __init numa_setup(char *opt)
{
	if (!opt)
		return -EINVAL;
	if (!strncmp(opt, "off", 3))
		numa_off = 1;
	if (!strncmp(opt, "noacpi", 6))
		acpi_numa = -1;
	return 0;
}
early_param("numa", numa_setup);

int numa_node_id(void) { return this_cpu_read(numa_node); }

const cpumask *cpumask_of_node(int node)
{
	if (node < 0 || static_cast<unsigned>(node) >= MAX_NUMNODES || !node_to_cpumask_map[node])
		return &no_cpus;
	return node_to_cpumask_map[node];
}

int cpu_to_node(int cpu) { return early_cpu_to_node(cpu); }

void numa_set_node(int cpu, int node)
{
	if (int *early = x86_cpu_to_node_map_early_ptr) {
		early[cpu] = node;
		return;
	}
	per_cpu(x86_cpu_to_node_map, cpu) = node;
	per_cpu(numa_node, cpu) = node < 0 ? 0 : node;
}

void numa_move_early_node_map(void)
{
	int *early = x86_cpu_to_node_map_early_ptr;
	if (!early)
		return;
	x86_cpu_to_node_map_early_ptr = nullptr;
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpumask_test_cpu(cpu, cpu_possible_mask))
			numa_set_node(static_cast<int>(cpu), early[cpu]);
}
void numa_clear_node(int cpu) { numa_set_node(cpu, NUMA_NO_NODE); }

void numa_add_cpu(int cpu)
{
	int node = cpu_to_node(cpu);
	if (node >= 0)
		cpumask_set_cpu(static_cast<unsigned>(cpu), &node_cpumasks[node]);
}
void numa_remove_cpu(int cpu)
{
	int node = cpu_to_node(cpu);
	if (node >= 0)
		cpumask_clear_cpu(static_cast<unsigned>(cpu), &node_cpumasks[node]);
}

void setup_node_to_cpumask_map(void)
{
	if (nr_node_ids == static_cast<int>(MAX_NUMNODES))
		setup_nr_node_ids();
	for (unsigned n = 0; n < MAX_NUMNODES; n++)
		node_to_cpumask_map[n] = &node_cpumasks[n];
	pr_debug("Node to cpumask map for %d nodes\n", nr_node_ids);
}

int numa_add_memblk(int nid, u64 start, u64 end)
{
	if (start == end)
		return 0;
	if (start > end || nid < 0 || nid >= static_cast<int>(MAX_NUMNODES)) {
		pr_warn("Warning: invalid memblk node %d [mem %#010Lx-%#010Lx]\n", nid,
			static_cast<unsigned long long>(start), static_cast<unsigned long long>(end - 1));
		return 0;
	}
	struct numa_meminfo *mi = &numa_meminfo;
	if (mi->nr_blks >= NR_NODE_MEMBLKS) {
		pr_err("too many memblk ranges\n");
		return -EINVAL;
	}
	mi->blk[mi->nr_blks] = {start, end, nid};
	mi->nr_blks++;
	return 0;
}

static void numa_remove_memblk_from(int idx, struct numa_meminfo *mi)
{
	mi->nr_blks--;
	memmove(&mi->blk[idx], &mi->blk[idx + 1], (mi->nr_blks - idx) * sizeof(mi->blk[0]));
}

int numa_cleanup_meminfo(struct numa_meminfo *mi)
{
	const u64 low = 0, high = PFN_PHYS(max_pfn);
	for (int i = 0; i < mi->nr_blks; i++) {
		numa_memblk *bi = &mi->blk[i];
		bi->start = kstd::max(bi->start, low);
		bi->end = kstd::min(bi->end, high);
		if (bi->start >= bi->end ||
		    !memblock_overlaps_region(&memblock.memory, bi->start, bi->end - bi->start)) {
			numa_remove_memblk_from(i--, mi);
			continue;
		}
	}
	for (int i = 0; i < mi->nr_blks; i++) {
		numa_memblk *bi = &mi->blk[i];
		for (int j = i + 1; j < mi->nr_blks; j++) {
			numa_memblk *bj = &mi->blk[j];
			if (bi->end > bj->start && bi->start < bj->end) {
				if (bi->nid != bj->nid) {
					pr_err("node %d [mem %#010Lx-%#010Lx] overlaps with node %d [mem %#010Lx-%#010Lx]\n",
					       bi->nid, static_cast<unsigned long long>(bi->start),
					       static_cast<unsigned long long>(bi->end - 1), bj->nid,
					       static_cast<unsigned long long>(bj->start),
					       static_cast<unsigned long long>(bj->end - 1));
					return -EINVAL;
				}
				pr_warn("Warning: node %d [mem %#010Lx-%#010Lx] overlaps with itself [mem %#010Lx-%#010Lx]\n",
					bi->nid, static_cast<unsigned long long>(bi->start),
					static_cast<unsigned long long>(bi->end - 1),
					static_cast<unsigned long long>(bj->start),
					static_cast<unsigned long long>(bj->end - 1));
			}
			if (bi->nid != bj->nid)
				continue;
			u64 start = kstd::min(bi->start, bj->start);
			u64 end = kstd::max(bi->end, bj->end);
			int k;
			for (k = 0; k < mi->nr_blks; k++) {
				numa_memblk *bk = &mi->blk[k];
				if (bi->nid == bk->nid)
					continue;
				if (start < bk->end && end > bk->start)
					break;
			}
			if (k < mi->nr_blks)
				continue;
			pr_info("NUMA: Node %d [mem %#010Lx-%#010Lx] + [mem %#010Lx-%#010Lx] -> [mem %#010Lx-%#010Lx]\n",
				bi->nid, static_cast<unsigned long long>(bi->start),
				static_cast<unsigned long long>(bi->end - 1),
				static_cast<unsigned long long>(bj->start),
				static_cast<unsigned long long>(bj->end - 1), static_cast<unsigned long long>(start),
				static_cast<unsigned long long>(end - 1));
			bi->start = start;
			bi->end = end;
			numa_remove_memblk_from(j--, mi);
		}
	}
	for (int i = mi->nr_blks; i < NR_NODE_MEMBLKS; i++)
		mi->blk[i] = {0, 0, NUMA_NO_NODE};
	return 0;
}

static void numa_nodemask_from_meminfo(nodemask_t *nodemask, const struct numa_meminfo *mi)
{
	for (int i = 0; i < NR_NODE_MEMBLKS; i++)
		if (mi->blk[i].start != mi->blk[i].end && mi->blk[i].nid != NUMA_NO_NODE)
			node_set(mi->blk[i].nid, *nodemask);
}

void numa_reset_distance(void)
{
	// The table goes back to the boot allocator it came from.
	if (numa_distance_cnt)
		memblock_free(__pa(numa_distance), ALIGN_UP(static_cast<size_t>(numa_distance_cnt) * numa_distance_cnt, PAGE_SIZE));
	numa_distance_cnt = 0;
	numa_distance = nullptr;
	numa_distance_failed = false;
}

static int numa_alloc_distance(void)
{
	nodemask_t nodes_parsed = numa_nodes_parsed;
	numa_nodemask_from_meminfo(&nodes_parsed, &numa_meminfo);
	int cnt = 0;
	for (int i = 0; i < static_cast<int>(MAX_NUMNODES); i++)
		if (node_isset(i, nodes_parsed))
			cnt = i;
	cnt++;
	size_t size = ALIGN_UP(static_cast<size_t>(cnt) * cnt, PAGE_SIZE);
	phys_addr_t phys = memblock_find_in_range(0, static_cast<phys_addr_t>(max_pfn_mapped) << PAGE_SHIFT, size, PAGE_SIZE);
	if (!phys || memblock_reserve(phys, size) < 0) {
		pr_warn("Warning: can't allocate distance table!\n");
		numa_distance_failed = true;
		return -ENOMEM;
	}
	numa_distance = static_cast<u8 *>(__va(phys));
	numa_distance_cnt = cnt;
	for (int i = 0; i < cnt; i++)
		for (int j = 0; j < cnt; j++)
			numa_distance[i * cnt + j] = i == j ? LOCAL_DISTANCE : REMOTE_DISTANCE;
	pr_debug("NUMA: Initialized distance table, cnt=%d\n", cnt);
	return 0;
}

void numa_set_distance(int from, int to, int distance)
{
	if (!numa_distance && !numa_distance_failed && numa_alloc_distance() < 0)
		return;
	if (!numa_distance)
		return;
	if (from >= numa_distance_cnt || to >= numa_distance_cnt || from < 0 || to < 0) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("Warning: node ids are out of bound, from=%d to=%d distance=%d\n", from, to,
				distance);
		}
		return;
	}
	if (static_cast<u8>(distance) != distance || (from == to && distance != LOCAL_DISTANCE)) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("Warning: invalid distance parameter, from=%d to=%d distance=%d\n", from, to,
				distance);
		}
		return;
	}
	numa_distance[from * numa_distance_cnt + to] = static_cast<u8>(distance);
}

int __node_distance(int from, int to)
{
	if (from >= numa_distance_cnt || to >= numa_distance_cnt || from < 0 || to < 0)
		return from == to ? LOCAL_DISTANCE : REMOTE_DISTANCE;
	return numa_distance[from * numa_distance_cnt + to];
}

// INTERIM (docs/interim.md): node records come from a static pool of 64
// until boot memory placement per node is wanted; a node beyond the pool
// stays offline.
static void alloc_node_data(int nid)
{
	const size_t nd_size = ALIGN_UP(sizeof(pglist_data), PAGE_SIZE);
	phys_addr_t nd_pa = memblock_alloc_nid(nd_size, 64, nid);
	if (!nd_pa)
		nd_pa = __memblock_alloc_base(nd_size, 64, MEMBLOCK_ALLOC_ACCESSIBLE);
	if (!nd_pa) {
		pr_err("Cannot find %zu bytes in any node (initial node: %d)\n", nd_size, nid);
		return;
	}
	auto *nd = reinterpret_cast<pglist_data *>(page_offset_base + nd_pa);
	phys_addr_t nd_end = nd_pa + nd_size - 1;
	pr_info("NODE_DATA(%d) allocated [mem %#010Lx-%#010Lx]\n", nid,
		static_cast<unsigned long long>(nd_pa), static_cast<unsigned long long>(nd_end));
	int tnid = early_pfn_to_nid(nd_pa >> PAGE_SHIFT);
	if (tnid != nid)
		pr_info("    NODE_DATA(%d) on node %d\n", nid, tnid);
	node_data[nid] = nd;
	memset(nd, 0, sizeof(pglist_data));
	node_set_online(nid);
}

static void numa_clear_kernel_node_hotplug(void)
{
	nodemask_t reserved_nodemask;
	nodes_clear(reserved_nodemask);
	struct numa_meminfo *mi = &numa_meminfo;
	for (int i = 0; i < mi->nr_blks; i++) {
		numa_memblk *mb = &mi->blk[i];
		if (memblock_set_node(mb->start, mb->end - mb->start, &memblock.reserved, mb->nid))
			WARN_ON_ONCE(1);
	}
	for_each_memblock_region(reserved, r)
		if (r->nid != static_cast<int>(MAX_NUMNODES))
			node_set(r->nid, reserved_nodemask);
	for (int i = 0; i < mi->nr_blks; i++) {
		numa_memblk *mb = &mi->blk[i];
		if (!node_isset(mb->nid, reserved_nodemask))
			continue;
		memblock_clear_hotplug(mb->start, mb->end - mb->start);
	}
}

static int numa_register_memblks(struct numa_meminfo *mi)
{
	node_states[N_POSSIBLE] = numa_nodes_parsed;
	numa_nodemask_from_meminfo(&node_states[N_POSSIBLE], mi);
	if (WARN_ON(nodes_weight(node_states[N_POSSIBLE]) == 0))
		return -EINVAL;
	for (int i = 0; i < mi->nr_blks; i++) {
		numa_memblk *mb = &mi->blk[i];
		memblock_set_node(mb->start, mb->end - mb->start, &memblock.memory, mb->nid);
	}
	numa_clear_kernel_node_hotplug();
	unsigned long numaram = 0, e820ram;
	for (int i = 0; i < mi->nr_blks; i++) {
		unsigned long s = mi->blk[i].start >> PAGE_SHIFT;
		unsigned long e = mi->blk[i].end >> PAGE_SHIFT;
		numaram += e - s;
		numaram -= __absent_pages_in_range(mi->blk[i].nid, s, e);
		if (static_cast<long>(numaram) < 0)
			numaram = 0;
	}
	e820ram = max_pfn - absent_pages_in_range(0, max_pfn);
	if (static_cast<long>(e820ram - numaram) >= (1l << (20 - PAGE_SHIFT))) {
		pr_err("NUMA: nodes only cover %LuMB of your %LuMB e820 RAM. Not used.\n",
		       static_cast<unsigned long long>(numaram >> (20 - PAGE_SHIFT)),
		       static_cast<unsigned long long>(e820ram >> (20 - PAGE_SHIFT)));
		return -EINVAL;
	}
	int nid;
	for_each_node_state(nid, N_POSSIBLE) {
		u64 start = ~0ull, end = 0;
		for (int i = 0; i < mi->nr_blks; i++) {
			if (nid != mi->blk[i].nid)
				continue;
			start = kstd::min(mi->blk[i].start, start);
			end = kstd::max(mi->blk[i].end, end);
		}
		if (start >= end)
			continue;
		if (end && (end - start) < NODE_MIN_SIZE)
			continue;
		alloc_node_data(nid);
	}
	if (memblock_debug)
		__memblock_dump_all();
	return 0;
}

static int numa_init(int (*init_func)(void))
{
	for (auto &a : __apicid_to_node)
		a = NUMA_NO_NODE;
	nodes_clear(numa_nodes_parsed);
	nodes_clear(node_states[N_POSSIBLE]);
	nodes_clear(node_states[N_ONLINE]);
	nr_online_nodes = 0;
	memset(&numa_meminfo, 0, sizeof(numa_meminfo));
	WARN_ON(memblock_set_node(0, ~0ull, &memblock.memory, MAX_NUMNODES));
	WARN_ON(memblock_set_node(0, ~0ull, &memblock.reserved, MAX_NUMNODES));
	memblock_clear_hotplug(0, ~0ull);
	numa_reset_distance();
	int ret = init_func();
	if (ret < 0)
		return ret;
	memblock_set_bottom_up(false);
	ret = numa_cleanup_meminfo(&numa_meminfo);
	if (ret < 0)
		return ret;
	ret = numa_register_memblks(&numa_meminfo);
	if (ret < 0)
		return ret;
	// The CPU count is not known yet: walk every CPU id the early map holds.
	for (unsigned i = 0; i < NR_CPUS; i++) {
		int nid = early_cpu_to_node(static_cast<int>(i));
		if (nid == NUMA_NO_NODE)
			continue;
		if (!node_online(nid))
			numa_clear_node(static_cast<int>(i));
	}
	numa_init_array();
	return 0;
}

int early_cpu_to_node(int cpu)
{
	if (const int *early = x86_cpu_to_node_map_early_ptr)
		return early[cpu];
	return per_cpu(x86_cpu_to_node_map, cpu);
}

void numa_init_array(void)
{
	int rr = static_cast<int>(first_node(node_states[N_ONLINE]));
	unsigned ncpus = x86_cpu_to_node_map_early_ptr ? NR_CPUS : nr_cpu_ids;
	for (unsigned i = 0; i < ncpus; i++) {
		if (early_cpu_to_node(static_cast<int>(i)) != NUMA_NO_NODE)
			continue;
		numa_set_node(static_cast<int>(i), rr);
		rr = static_cast<int>(next_node(rr, node_states[N_ONLINE]));
		if (rr >= static_cast<int>(MAX_NUMNODES))
			rr = static_cast<int>(first_node(node_states[N_ONLINE]));
	}
}

static int dummy_numa_init(void)
{
	pr_info("%s\n", numa_off ? "NUMA turned off" : "No NUMA configuration found");
	pr_info("Faking a node at [mem %#018Lx-%#018Lx]\n", 0ull,
		static_cast<unsigned long long>(PFN_PHYS(max_pfn) - 1));
	node_set(0, numa_nodes_parsed);
	numa_add_memblk(0, 0, PFN_PHYS(max_pfn));
	return 0;
}

int bad_srat(void);
int srat_disabled(void);

static int x86_acpi_numa_init(void)
{
	int ret = acpi_numa_init();
	if (ret < 0)
		return ret;
	return srat_disabled() ? -EINVAL : 0;
}

void x86_numa_init(void)
{
	if (!numa_off) {
		if (!numa_init(x86_acpi_numa_init))
			return;
		if (!numa_init(amd_numa_init))
			return;
	}
	numa_init(dummy_numa_init);
}

void initmem_init(void) { x86_numa_init(); }

int numa_cpu_node(int cpu)
{
	int apicid = x86_cpu_to_apicid_early_ptr ? x86_cpu_to_apicid_early_ptr[cpu]
						 : static_cast<int>(per_cpu(x86_cpu_to_apicid, cpu));
	if (apicid != 0xffff && apicid < static_cast<int>(MAX_LOCAL_APIC))
		return __apicid_to_node[apicid];
	return NUMA_NO_NODE;
}

void init_cpu_to_node(void)
{
	unsigned cpu;
	for_each_possible_cpu(cpu) {
		int node = numa_cpu_node(static_cast<int>(cpu));
		if (node == NUMA_NO_NODE)
			continue;
		if (!node_online(node)) {
			// A node with processors but no memory of its own.
			alloc_node_data(node);
			if (node_data[node])
				free_area_init_node(node, nullptr, 0, nullptr);
		}
		numa_set_node(static_cast<int>(cpu), node);
	}
}

int memory_add_physaddr_to_nid(u64 start)
{
	struct numa_meminfo *mi = &numa_meminfo;
	int nid = mi->blk[0].nid;
	for (int i = 0; i < mi->nr_blks; i++)
		if (mi->blk[i].start <= start && mi->blk[i].end > start)
			nid = mi->blk[i].nid;
	return nid;
}

// SRAT processor entries, called by the affinity-table walker.
void acpi_numa_processor_affinity_init(const u8 *pa, int srat_rev)
{
	if (srat_disabled())
		return;
	if (pa[1] != 16) {
		bad_srat();
		return;
	}
	u32 flags = pa[4] | pa[5] << 8 | pa[6] << 16 | static_cast<u32>(pa[7]) << 24;
	if (!(flags & 1))
		return;
	u32 pxm = pa[2];
	if (srat_rev >= 2)
		pxm |= pa[9] << 8 | pa[10] << 16 | static_cast<u32>(pa[11]) << 24;
	int node = acpi_map_pxm_to_node(static_cast<int>(pxm));
	if (node < 0) {
		pr_err("SRAT: Too many proximity domains %x\n", pxm);
		bad_srat();
		return;
	}
	int apic_id = pa[3];
	__apicid_to_node[apic_id] = static_cast<s16>(node);
	node_set(node, numa_nodes_parsed);
	pr_info("SRAT: PXM %u -> APIC 0x%02x -> Node %u\n", pxm, apic_id, node);
}

void acpi_numa_x2apic_affinity_init(const u8 *pa)
{
	if (srat_disabled())
		return;
	if (pa[1] < 24) {
		bad_srat();
		return;
	}
	auto rd32 = [&](int off) {
		return static_cast<u32>(pa[off] | pa[off + 1] << 8 | pa[off + 2] << 16) |
		       static_cast<u32>(pa[off + 3]) << 24;
	};
	if (!(rd32(12) & 1))
		return;
	u32 pxm = rd32(4);
	u32 apic_id = rd32(8);
	if (apic && apic->apic_id_valid && !apic->apic_id_valid(apic_id)) {
		pr_info("SRAT: PXM %u -> X2APIC 0x%04x ignored\n", pxm, apic_id);
		return;
	}
	int node = acpi_map_pxm_to_node(static_cast<int>(pxm));
	if (node < 0) {
		pr_err("SRAT: Too many proximity domains %x\n", pxm);
		bad_srat();
		return;
	}
	if (apic_id >= MAX_LOCAL_APIC) {
		pr_info("SRAT: PXM %u -> APIC 0x%04x -> Node %u skipped apicid that is too big\n", pxm,
			apic_id, node);
		return;
	}
	__apicid_to_node[apic_id] = static_cast<s16>(node);
	node_set(node, numa_nodes_parsed);
	pr_info("SRAT: PXM %u -> APIC 0x%04x -> Node %u\n", pxm, apic_id, node);
}

void numa_reset_for_test(void)
{
	numa_off = 0;
	acpi_numa = 0;
	// The table belonged to the previous machine's boot memory.
	numa_distance_cnt = 0;
	numa_reset_distance();
	memset(&numa_meminfo, 0, sizeof(numa_meminfo));
	nodes_clear(numa_nodes_parsed);
	for (auto &m : node_cpumasks)
		cpumask_clear(&m);
}
