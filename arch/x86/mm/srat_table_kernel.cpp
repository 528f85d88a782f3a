// INTERIM (docs/interim.md): until the ACPI table code exists, the affinity
// and distance tables are found directly: the root pointer in the BIOS
// area, the root table, then SRAT and SLIT. Their entries go to the NUMA
// parsers as the table walker will hand them over.
#include <asm/numa.h>
#include <asm/setup.h>
#include <korva/errno.h>
#include <korva/memblock.h>
#include <korva/printk.h>
#include <korva/string.h>

namespace {
const u8 *phys(u64 pa) { return static_cast<const u8 *>(__va(pa)); }
u32 rd32(const u8 *p) { u32 v; memcpy(&v, p, 4); return v; }
u64 rd64(const u8 *p) { u64 v; memcpy(&v, p, 8); return v; }

bool checksum_ok(const u8 *p, u32 len)
{
	u8 sum = 0;
	for (u32 i = 0; i < len; i++)
		sum = static_cast<u8>(sum + p[i]);
	return sum == 0;
}

const u8 *find_rsdp()
{
	for (u64 a = 0xe0000; a < 0x100000; a += 16) {
		const u8 *p = phys(a);
		if (!memcmp(p, "RSD PTR ", 8) && checksum_ok(p, 20))
			return p;
	}
	return nullptr;
}

const u8 *find_table(const char *sig)
{
	const u8 *rsdp = find_rsdp();
	if (!rsdp)
		return nullptr;
	bool x = rsdp[15] >= 2 && rd64(rsdp + 24);
	const u8 *root = phys(x ? rd64(rsdp + 24) : rd32(rsdp + 16));
	u32 len = rd32(root + 4);
	unsigned esz = x ? 8 : 4;
	for (u32 off = 36; off + esz <= len; off += esz) {
		u64 pa = x ? rd64(root + off) : rd32(root + off);
		const u8 *t = phys(pa);
		if (!memcmp(t, sig, 4))
			return t;
	}
	return nullptr;
}
} // namespace

int acpi_numa_init(void)
{
	const u8 *srat = find_table("SRAT");
	if (!srat)
		return -ENOENT;
	u32 len = rd32(srat + 4);
	int rev = srat[8];
	int cnt = 0;
	for (u32 off = 48; off + 2 <= len && srat[off + 1]; off += srat[off + 1]) {
		const u8 *e = srat + off;
		switch (e[0]) {
		case 0:
			acpi_numa_processor_affinity_init(e, rev);
			break;
		case 2:
			acpi_numa_x2apic_affinity_init(e);
			break;
		case 1: {
			if (srat_disabled() || e[1] < 40 || !(rd32(e + 28) & 1))
				break;
			u64 start = rd64(e + 8), size = rd64(e + 16);
			int pxm = static_cast<int>(rd32(e + 2));
			int node = acpi_map_pxm_to_node(pxm);
			if (node < 0) {
				bad_srat();
				break;
			}
			if (numa_add_memblk(node, start, start + size) < 0) {
				bad_srat();
				break;
			}
			node_set(node, numa_nodes_parsed);
			pr_info("SRAT: Node %u PXM %u [mem %#010Lx-%#010Lx]%s\n", node, pxm,
				static_cast<unsigned long long>(start),
				static_cast<unsigned long long>(start + size - 1),
				(rd32(e + 28) & 2) ? " hotplug" : "");
			if (rd32(e + 28) & 2)
				memblock_mark_hotplug(start, size);
			cnt++;
			break;
		}
		}
	}
	const u8 *slit = find_table("SLIT");
	if (slit && !srat_disabled()) {
		u64 n = rd64(slit + 36);
		for (u64 i = 0; i < n; i++)
			for (u64 j = 0; j < n; j++)
				numa_set_distance(acpi_map_pxm_to_node(static_cast<int>(i)),
						  acpi_map_pxm_to_node(static_cast<int>(j)), slit[44 + i * n + j]);
	}
	return cnt ? 0 : -ENOENT;
}
