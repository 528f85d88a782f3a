// INTERIM (docs/interim.md): until the ACPI table code exists, the affinity
// and distance tables are found directly: the root pointer in the BIOS
// area, the root table, then SRAT and SLIT. Their entries go to the NUMA
// parsers as the table walker will hand them over.
#include <asm/numa.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <korva/errno.h>
#include <korva/memblock.h>
#include <korva/printk.h>
#include <korva/string.h>

namespace {
u32 rd32(const u8 *p) { u32 v; memcpy(&v, p, 4); return v; }
u64 rd64(const u8 *p) { u64 v; memcpy(&v, p, 8); return v; }

// Firmware tables lie outside RAM: each look goes through a temporary
// mapping, released before the next one.
template <typename F> auto with_mapping(u64 pa, unsigned long len, F fn)
{
	const u8 *p = static_cast<const u8 *>(early_memremap(pa, len));
	auto r = fn(p);
	early_memunmap(const_cast<u8 *>(p), len);
	return r;
}

bool checksum_ok(const u8 *p, u32 len)
{
	u8 sum = 0;
	for (u32 i = 0; i < len; i++)
		sum = static_cast<u8>(sum + p[i]);
	return sum == 0;
}

// The physical address of the table with this signature, or 0.
u64 find_table(const char *sig)
{
	struct root_ref {
		u64 pa;
		bool x;
	};
	root_ref root = with_mapping(0xe0000, 0x20000, [](const u8 *bios) {
		for (u32 off = 0; off < 0x20000; off += 16) {
			const u8 *p = bios + off;
			if (!memcmp(p, "RSD PTR ", 8) && checksum_ok(p, 20)) {
				bool x = p[15] >= 2 && rd64(p + 24);
				return root_ref{x ? rd64(p + 24) : rd32(p + 16), x};
			}
		}
		return root_ref{0, false};
	});
	if (!root.pa)
		return 0;
	u32 len = with_mapping(root.pa, 36, [](const u8 *h) { return rd32(h + 4); });
	constexpr unsigned MAX_TABLES = 64;
	u64 tables[MAX_TABLES];
	unsigned n = with_mapping(root.pa, len, [&](const u8 *r) {
		unsigned esz = root.x ? 8 : 4, count = 0;
		for (u32 off = 36; off + esz <= len && count < MAX_TABLES; off += esz)
			tables[count++] = root.x ? rd64(r + off) : rd32(r + off);
		return count;
	});
	for (unsigned i = 0; i < n; i++)
		if (with_mapping(tables[i], 4, [&](const u8 *t) { return !memcmp(t, sig, 4); }))
			return tables[i];
	return 0;
}

int parse_srat(const u8 *srat, u32 len)
{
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
	return cnt;
}

int parse_slit(const u8 *slit, u32 len)
{
	u64 n = rd64(slit + 36);
	if (44 + n * n > len)
		return 0;
	for (u64 i = 0; i < n; i++)
		for (u64 j = 0; j < n; j++)
			numa_set_distance(acpi_map_pxm_to_node(static_cast<int>(i)),
					  acpi_map_pxm_to_node(static_cast<int>(j)), slit[44 + i * n + j]);
	return 0;
}

template <typename F> int with_table(u64 pa, F parse)
{
	u32 len = with_mapping(pa, 36, [](const u8 *h) { return rd32(h + 4); });
	return with_mapping(pa, len, [&](const u8 *t) { return parse(t, len); });
}
} // namespace

int acpi_numa_init(void)
{
	u64 srat = find_table("SRAT");
	if (!srat)
		return -ENOENT;
	int cnt = with_table(srat, parse_srat);
	u64 slit = find_table("SLIT");
	if (slit && !srat_disabled())
		with_table(slit, parse_slit);
	return cnt ? 0 : -ENOENT;
}
