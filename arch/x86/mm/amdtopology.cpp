// NUMA discovery from an AMD northbridge's DRAM base and limit registers.
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/mmzone.h>
#include <korva/printk.h>
#include <asm/numa.h>
#include <asm/pci.h>
#include <asm/processor.h>
#include "../../../mm/internal.h"

namespace {
int find_northbridge(void)
{
	for (int num = 0; num < 32; num++) {
		u32 header = read_pci_config(0, static_cast<u8>(num), 0, 0x00);
		if (header != (0x1022 | (0x1100u << 16)) && header != (0x1022 | (0x1200u << 16)) &&
		    header != (0x1022 | (0x1300u << 16)))
			continue;
		header = read_pci_config(0, static_cast<u8>(num), 1, 0x00);
		if (header != (0x1022 | (0x1101u << 16)) && header != (0x1022 | (0x1201u << 16)) &&
		    header != (0x1022 | (0x1301u << 16)))
			continue;
		return num;
	}
	return -ENOENT;
}
} // namespace

int amd_numa_init(void)
{
	u64 start = 0, end = static_cast<u64>(max_pfn) << PAGE_SHIFT;
	u64 prevbase = 0;
	int nb = find_northbridge();
	if (nb < 0)
		return nb;
	pr_info("Scanning NUMA topology in Northbridge %d\n", nb);
	unsigned numnodes = ((read_pci_config(0, static_cast<u8>(nb), 0, 0x60) >> 4) & 0xf) + 1;
	if (numnodes <= 1)
		return -ENOENT;
	pr_info("Number of physical nodes %d\n", numnodes);
	for (unsigned i = 0; i < 8; i++) {
		u64 base = read_pci_config(0, static_cast<u8>(nb), 1, static_cast<u8>(0x40 + i * 8));
		u64 limit = read_pci_config(0, static_cast<u8>(nb), 1, static_cast<u8>(0x44 + i * 8));
		int nodeid = static_cast<int>(limit & 7);
		if ((base & 3) == 0) {
			if (i < numnodes)
				pr_info("Skipping disabled node %d\n", i);
			continue;
		}
		if (nodeid >= static_cast<int>(numnodes)) {
			pr_info("Ignoring excess node %d (%Lx:%Lx)\n", nodeid, static_cast<unsigned long long>(base),
				static_cast<unsigned long long>(limit));
			continue;
		}
		if (!limit) {
			pr_info("Skipping node entry %d (base %Lx)\n", i, static_cast<unsigned long long>(base));
			continue;
		}
		if ((base >> 8) & 3 || (limit >> 8) & 3) {
			pr_err("Node %d using interleaving mode %Lx/%Lx\n", nodeid,
			       static_cast<unsigned long long>((base >> 8) & 3),
			       static_cast<unsigned long long>((limit >> 8) & 3));
			return -EINVAL;
		}
		if (node_isset(nodeid, numa_nodes_parsed)) {
			pr_info("Node %d already present, skipping\n", nodeid);
			continue;
		}
		limit >>= 16;
		limit++;
		limit <<= 24;
		if (limit > end)
			limit = end;
		if (limit <= base)
			continue;
		base >>= 16;
		base <<= 24;
		if (base < start)
			base = start;
		if (limit > end)
			limit = end;
		if (limit == base) {
			pr_err("Empty node %d\n", nodeid);
			continue;
		}
		if (limit < base) {
			pr_err("Node %d bogus settings %Lx-%Lx.\n", nodeid, static_cast<unsigned long long>(base),
			       static_cast<unsigned long long>(limit));
			continue;
		}
		if (prevbase > base) {
			pr_err("Node map not sorted %Lx,%Lx\n", static_cast<unsigned long long>(prevbase),
			       static_cast<unsigned long long>(base));
			return -EINVAL;
		}
		pr_info("Node %d MemBase %016Lx Limit %016Lx\n", nodeid, static_cast<unsigned long long>(base),
			static_cast<unsigned long long>(limit));
		prevbase = base;
		numa_add_memblk(nodeid, base, limit);
		node_set(nodeid, numa_nodes_parsed);
	}
	if (nodes_weight(numa_nodes_parsed) == 0)
		return -ENOENT;
	// The core-id width of the boot processor (AMD extended leaf).
	unsigned bits = (cpuid_count(0x80000008, 0).ecx >> 12) & 0xf;
	unsigned cores = 1u << bits;
	unsigned apicid_base = 0;
	unsigned boot_apicid = cpuid_count(1, 0).ebx >> 24;
	if (boot_apicid > 0) {
		pr_info("BSP APIC ID: %02x\n", boot_apicid);
		apicid_base = boot_apicid;
	}
	int i;
	for (i = 0; i < static_cast<int>(MAX_NUMNODES); i++) {
		if (!node_isset(i, numa_nodes_parsed))
			continue;
		for (unsigned j = apicid_base; j < cores + apicid_base; j++) {
			unsigned idx = (static_cast<unsigned>(i) << bits) + j;
			if (idx < MAX_LOCAL_APIC)
				__apicid_to_node[idx] = static_cast<s16>(i);
		}
	}
	return 0;
}
