// Cache description of a processor: counting and decoding the cache leaves
// (CPUID 4, AMD's 0x8000001d or its emulation from the legacy leaves), the
// last-level-cache id and the size identification reports.
#include "cpu.h"
#include <korva/cacheinfo.h>
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/smp_call.h>

u16 num_cache_leaves;

enum _cache_type { CTYPE_NULL = 0, CTYPE_DATA = 1, CTYPE_INST = 2, CTYPE_UNIFIED = 3 };

union _cpuid4_leaf_eax {
	struct {
		u32 type : 5;
		u32 level : 3;
		u32 is_self_initializing : 1;
		u32 is_fully_associative : 1;
		u32 reserved : 4;
		u32 num_threads_sharing : 12;
		u32 num_cores_on_die : 6;
	} split;
	u32 full;
};
union _cpuid4_leaf_ebx {
	struct {
		u32 coherency_line_size : 12;
		u32 physical_line_partition : 10;
		u32 ways_of_associativity : 10;
	} split;
	u32 full;
};
union _cpuid4_leaf_ecx {
	struct {
		u32 number_of_sets : 32;
	} split;
	u32 full;
};
static_assert(sizeof(_cpuid4_leaf_eax) == 4 && sizeof(_cpuid4_leaf_ebx) == 4 && sizeof(_cpuid4_leaf_ecx) == 4);

struct _cpuid4_info_regs {
	_cpuid4_leaf_eax eax;
	_cpuid4_leaf_ebx ebx;
	_cpuid4_leaf_ecx ecx;
	unsigned int id;
	unsigned long size;
};

static cpuid_regs ccpuid(u32 leaf, u32 sub = 0) { return x86_cpuid_hook(leaf, sub); }

// ---- AMD legacy leaves ----

union l1_cache {
	struct {
		u32 line_size : 8;
		u32 lines_per_tag : 8;
		u32 assoc : 8;
		u32 size_in_kb : 8;
	};
	u32 val;
};
union l2_cache {
	struct {
		u32 line_size : 8;
		u32 lines_per_tag : 4;
		u32 assoc : 4;
		u32 size_in_kb : 16;
	};
	u32 val;
};
union l3_cache {
	struct {
		u32 line_size : 8;
		u32 lines_per_tag : 4;
		u32 assoc : 4;
		u32 res : 2;
		u32 size_encoded : 14;
	};
	u32 val;
};

static const u16 assocs[16] = {0, 1, 2, 0, 4, 0, 8, 0, 16, 0, 32, 48, 64, 96, 128, 0xffff};
static const u8 levels[] = {1, 1, 2, 3};
static const u8 types[] = {1, 2, 3, 3};

static void amd_cpuid4(const cpuinfo_x86 *c, int leaf, _cpuid4_leaf_eax *eax, _cpuid4_leaf_ebx *ebx,
		       _cpuid4_leaf_ecx *ecx)
{
	eax->full = 0;
	ebx->full = 0;
	ecx->full = 0;
	cpuid_regs r5 = ccpuid(0x80000005), r6 = ccpuid(0x80000006);
	l1_cache l1i, l1d;
	l2_cache l2;
	l3_cache l3;
	l1d.val = r5.ecx;
	l1i.val = r5.edx;
	l2.val = r6.ecx;
	l3.val = r6.edx;

	unsigned int line_size = 0, lines_per_tag = 0, assoc = 0, size_in_kb = 0;
	switch (leaf) {
	case 1:
	case 0: {
		const l1_cache *l1 = leaf ? &l1i : &l1d;
		if (!l1->val)
			return;
		assoc = assocs[l1->assoc & 0xf];
		line_size = l1->line_size;
		lines_per_tag = l1->lines_per_tag;
		size_in_kb = l1->size_in_kb;
		break;
	}
	case 2:
		if (!l2.val)
			return;
		assoc = assocs[l2.assoc];
		line_size = l2.line_size;
		lines_per_tag = l2.lines_per_tag;
		size_in_kb = c->x86_cache_size;
		break;
	case 3:
		if (!l3.val)
			return;
		assoc = assocs[l3.assoc];
		line_size = l3.line_size;
		lines_per_tag = l3.lines_per_tag;
		size_in_kb = l3.size_encoded * 512;
		if (boot_cpu_has(X86_FEATURE_AMD_DCM)) {
			size_in_kb = size_in_kb >> 1;
			assoc = assoc >> 1;
		}
		break;
	default:
		return;
	}
	if (!assoc || !line_size)
		return;

	eax->split.is_self_initializing = 1;
	eax->split.type = types[leaf];
	eax->split.level = levels[leaf];
	eax->split.num_threads_sharing = 0;
	eax->split.num_cores_on_die = c->x86_max_cores - 1u;
	if (assoc == 0xffff)
		eax->split.is_fully_associative = 1;
	ebx->split.coherency_line_size = line_size - 1;
	ebx->split.ways_of_associativity = assoc - 1;
	ebx->split.physical_line_partition = lines_per_tag - 1;
	ecx->split.number_of_sets = (size_in_kb * 1024) / line_size / (ebx->split.ways_of_associativity + 1) - 1;
}

// INTERIM (docs/interim.md): the AMD northbridge records (and with them the
// L3 index-disable count) are not built; the L3 leaf carries none.
static int cpuid4_cache_lookup_regs(const cpuinfo_x86 *c, int index, _cpuid4_info_regs *leaf)
{
	_cpuid4_leaf_eax eax;
	_cpuid4_leaf_ebx ebx;
	_cpuid4_leaf_ecx ecx;
	if (c->x86_vendor == X86_VENDOR_AMD) {
		if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
			cpuid_regs r = ccpuid(0x8000001d, static_cast<u32>(index));
			eax.full = r.eax;
			ebx.full = r.ebx;
			ecx.full = r.ecx;
		} else {
			amd_cpuid4(c, index, &eax, &ebx, &ecx);
		}
	} else {
		cpuid_regs r = ccpuid(4, static_cast<u32>(index));
		eax.full = r.eax;
		ebx.full = r.ebx;
		ecx.full = r.ecx;
	}
	if (eax.split.type == CTYPE_NULL)
		return -EIO;
	leaf->eax = eax;
	leaf->ebx = ebx;
	leaf->ecx = ecx;
	leaf->size = (static_cast<unsigned long>(ecx.split.number_of_sets) + 1) *
		     (ebx.split.coherency_line_size + 1) * (ebx.split.physical_line_partition + 1) *
		     (ebx.split.ways_of_associativity + 1);
	return 0;
}

static int find_num_cache_leaves(const cpuinfo_x86 *c)
{
	u32 op = c->x86_vendor == X86_VENDOR_AMD ? 0x8000001d : 4;
	int i = -1;
	_cpuid4_leaf_eax cache_eax;
	do {
		++i;
		cache_eax.full = ccpuid(op, static_cast<u32>(i)).eax;
	} while (cache_eax.split.type != CTYPE_NULL);
	return i;
}

void cacheinfo_amd_init_llc_id(cpuinfo_x86 *c, int cpu, u8 node_id)
{
	if (!ccpuid(0x80000006).edx)
		return;
	if (c->x86 < 0x17) {
		per_cpu(cpu_llc_id, cpu) = node_id;
	} else if (c->x86 == 0x17 && c->x86_model <= 0x1f) {
		per_cpu(cpu_llc_id, cpu) = c->apicid >> 3;
	} else {
		// The last leaf of 0x8000001d is the last-level cache.
		u32 eax = ccpuid(0x8000001d, num_cache_leaves ? num_cache_leaves - 1u : 0).eax;
		if (eax) {
			unsigned int num_sharing_cache = ((eax >> 14) & 0xfff) + 1;
			per_cpu(cpu_llc_id, cpu) = static_cast<u16>(c->apicid >> get_count_order(num_sharing_cache));
		}
	}
}

void init_amd_cacheinfo(cpuinfo_x86 *c)
{
	if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
		num_cache_leaves = static_cast<u16>(find_num_cache_leaves(c));
	} else if (c->extended_cpuid_level >= 0x80000006) {
		num_cache_leaves = (ccpuid(0x80000006).edx & 0xf000) ? 4 : 3;
	}
}

// ---- Vazar leaf 2 descriptors ----

enum { LVL_1_INST = 1, LVL_1_DATA, LVL_2, LVL_3, LVL_TRACE };

static const struct _cache_table {
	u8 descriptor;
	char cache_type;
	short size;
} cache_table[] = {
	{0x06, LVL_1_INST, 8},	  {0x08, LVL_1_INST, 16},   {0x09, LVL_1_INST, 32},   {0x0a, LVL_1_DATA, 8},
	{0x0c, LVL_1_DATA, 16},	  {0x0d, LVL_1_DATA, 16},   {0x0e, LVL_1_DATA, 24},   {0x21, LVL_2, 256},
	{0x22, LVL_3, 512},	  {0x23, LVL_3, 1024},	    {0x25, LVL_3, 2048},      {0x29, LVL_3, 4096},
	{0x2c, LVL_1_DATA, 32},	  {0x30, LVL_1_INST, 32},   {0x39, LVL_2, 128},	      {0x3a, LVL_2, 192},
	{0x3b, LVL_2, 128},	  {0x3c, LVL_2, 256},	    {0x3d, LVL_2, 384},	      {0x3e, LVL_2, 512},
	{0x3f, LVL_2, 256},	  {0x41, LVL_2, 128},	    {0x42, LVL_2, 256},	      {0x43, LVL_2, 512},
	{0x44, LVL_2, 1024},	  {0x45, LVL_2, 2048},	    {0x46, LVL_3, 4096},      {0x47, LVL_3, 8192},
	{0x48, LVL_2, 3072},	  {0x49, LVL_3, 4096},	    {0x4a, LVL_3, 6144},      {0x4b, LVL_3, 8192},
	{0x4c, LVL_3, 12288},	  {0x4d, LVL_3, 16384},	    {0x4e, LVL_2, 6144},      {0x60, LVL_1_DATA, 16},
	{0x66, LVL_1_DATA, 8},	  {0x67, LVL_1_DATA, 16},   {0x68, LVL_1_DATA, 32},   {0x70, LVL_TRACE, 12},
	{0x71, LVL_TRACE, 16},	  {0x72, LVL_TRACE, 32},    {0x73, LVL_TRACE, 64},    {0x78, LVL_2, 1024},
	{0x79, LVL_2, 128},	  {0x7a, LVL_2, 256},	    {0x7b, LVL_2, 512},	      {0x7c, LVL_2, 1024},
	{0x7d, LVL_2, 2048},	  {0x7f, LVL_2, 512},	    {0x80, LVL_2, 512},	      {0x82, LVL_2, 256},
	{0x83, LVL_2, 512},	  {0x84, LVL_2, 1024},	    {0x85, LVL_2, 2048},      {0x86, LVL_2, 512},
	{0x87, LVL_2, 1024},	  {0xd0, LVL_3, 512},	    {0xd1, LVL_3, 1024},      {0xd2, LVL_3, 2048},
	{0xd6, LVL_3, 1024},	  {0xd7, LVL_3, 2048},	    {0xd8, LVL_3, 4096},      {0xdc, LVL_3, 2048},
	{0xdd, LVL_3, 4096},	  {0xde, LVL_3, 8192},	    {0xe2, LVL_3, 2048},      {0xe3, LVL_3, 4096},
	{0xe4, LVL_3, 8192},	  {0xea, LVL_3, 12288},	    {0xeb, LVL_3, 18432},     {0xec, LVL_3, 24576},
	{0x00, 0, 0},
};

void init_vazar_cacheinfo(cpuinfo_x86 *c)
{
	unsigned int trace = 0, l1i = 0, l1d = 0, l2 = 0, l3 = 0;
	unsigned int new_l1d = 0, new_l1i = 0, new_l2 = 0, new_l3 = 0;
	unsigned int l2_id = 0, l3_id = 0;
	int cpu = c->cpu_index;

	if (c->cpuid_level > 3) {
		static bool is_initialized;
		if (!is_initialized) {
			num_cache_leaves = static_cast<u16>(find_num_cache_leaves(c));
			is_initialized = true;
		}
		for (int i = 0; i < num_cache_leaves; i++) {
			_cpuid4_info_regs this_leaf = {};
			if (cpuid4_cache_lookup_regs(c, i, &this_leaf))
				continue;
			unsigned int num_threads_sharing, index_msb;
			switch (this_leaf.eax.split.level) {
			case 1:
				if (this_leaf.eax.split.type == CTYPE_DATA)
					new_l1d = static_cast<unsigned int>(this_leaf.size / 1024);
				else if (this_leaf.eax.split.type == CTYPE_INST)
					new_l1i = static_cast<unsigned int>(this_leaf.size / 1024);
				break;
			case 2:
				new_l2 = static_cast<unsigned int>(this_leaf.size / 1024);
				num_threads_sharing = 1 + this_leaf.eax.split.num_threads_sharing;
				index_msb = static_cast<unsigned int>(get_count_order(num_threads_sharing));
				l2_id = c->apicid & ~((1u << index_msb) - 1);
				break;
			case 3:
				new_l3 = static_cast<unsigned int>(this_leaf.size / 1024);
				num_threads_sharing = 1 + this_leaf.eax.split.num_threads_sharing;
				index_msb = static_cast<unsigned int>(get_count_order(num_threads_sharing));
				l3_id = c->apicid & ~((1u << index_msb) - 1);
				break;
			default:
				break;
			}
		}
	}

	// Leaf 2 when leaf 4 is missing; on family 15 only for the trace cache.
	if ((num_cache_leaves == 0 || c->x86 == 15) && c->cpuid_level > 1) {
		unsigned int n = ccpuid(2).eax & 0xff;
		for (unsigned int i = 0; i < n; i++) {
			cpuid_regs r = ccpuid(2);
			u32 regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
			for (u32 &v : regs)
				if (v & (1u << 31))
					v = 0;
			for (unsigned int j = 1; j < 16; j++) {
				u8 des = static_cast<u8>(regs[j / 4] >> (8 * (j % 4)));
				for (unsigned int k = 0; cache_table[k].descriptor != 0; k++) {
					if (cache_table[k].descriptor != des)
						continue;
					if (num_cache_leaves && cache_table[k].cache_type != LVL_TRACE)
						break;
					switch (cache_table[k].cache_type) {
					case LVL_1_INST:
						l1i += cache_table[k].size;
						break;
					case LVL_1_DATA:
						l1d += cache_table[k].size;
						break;
					case LVL_2:
						l2 += cache_table[k].size;
						break;
					case LVL_3:
						l3 += cache_table[k].size;
						break;
					case LVL_TRACE:
						trace += cache_table[k].size;
						break;
					}
					break;
				}
			}
		}
	}

	if (new_l1d)
		l1d = new_l1d;
	if (new_l1i)
		l1i = new_l1i;
	if (new_l2) {
		l2 = new_l2;
		per_cpu(cpu_llc_id, cpu) = static_cast<u16>(l2_id);
	}
	if (new_l3) {
		l3 = new_l3;
		per_cpu(cpu_llc_id, cpu) = static_cast<u16>(l3_id);
	}
	if (per_cpu(cpu_llc_id, cpu) == BAD_APICID)
		per_cpu(cpu_llc_id, cpu) = c->phys_proc_id;

	c->x86_cache_size = l3 ? l3 : (l2 ? l2 : (l1i + l1d));
	(void)trace;
	if (!l2)
		cpu_detect_cache_sizes(c);
}

// ---- Leaf records of the generic cache description ----

static DEFINE_PER_CPU(cpu_cacheinfo, ci_cpu_cacheinfo);

cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu) { return &per_cpu(ci_cpu_cacheinfo, cpu); }

static const cache_type cache_type_map[] = {
	[CTYPE_NULL] = CACHE_TYPE_NOCACHE,
	[CTYPE_DATA] = CACHE_TYPE_DATA,
	[CTYPE_INST] = CACHE_TYPE_INST,
	[CTYPE_UNIFIED] = CACHE_TYPE_UNIFIED,
};

int init_cache_level(unsigned int cpu)
{
	cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
	if (!num_cache_leaves)
		return -ENOENT;
	if (!ci)
		return -EINVAL;
	ci->num_levels = 3;
	ci->num_leaves = num_cache_leaves;
	return 0;
}

static void ci_leaf_init(cacheinfo *leaf, const _cpuid4_info_regs *base)
{
	leaf->id = base->id;
	leaf->attributes = CACHE_ID;
	leaf->type = base->eax.split.type < ARRAY_SIZE(cache_type_map) ? cache_type_map[base->eax.split.type]
								       : CACHE_TYPE_NOCACHE;
	leaf->level = base->eax.split.level;
	leaf->coherency_line_size = base->ebx.split.coherency_line_size + 1;
	leaf->ways_of_associativity = base->ebx.split.ways_of_associativity + 1;
	leaf->size = static_cast<unsigned int>(base->size);
	leaf->number_of_sets = base->ecx.split.number_of_sets + 1;
	leaf->physical_line_partition = base->ebx.split.physical_line_partition + 1;
	leaf->priv = nullptr; // no northbridge records: see cpuid4_cache_lookup_regs
}

static bool ci_has_records(unsigned int cpu) { return get_cpu_cacheinfo(cpu)->info_list != nullptr; }

static cacheinfo *ci_leaf(unsigned int cpu, unsigned int index)
{
	return &get_cpu_cacheinfo(cpu)->info_list[index];
}

// AMD's L3 is shared by the CPU's last-level-cache siblings.
static void cache_shared_amd_l3_map_setup(unsigned int cpu, unsigned int index)
{
	unsigned int i, sibling;
	for_each_cpu(i, cpu_llc_shared_mask(static_cast<int>(cpu))) {
		if (!ci_has_records(i))
			continue;
		cacheinfo *leaf = ci_leaf(i, index);
		for_each_cpu(sibling, cpu_llc_shared_mask(static_cast<int>(cpu))) {
			if (cpu_online(sibling))
				cpumask_set_cpu(sibling, &leaf->shared_cpu_map);
		}
	}
}

static void cache_cpumap_setup(unsigned int cpu, unsigned int index, const _cpuid4_info_regs *base)
{
	const cpuinfo_x86 *c = &per_cpu(cpu_info, cpu);
	cacheinfo *this_leaf = ci_leaf(cpu, index);
	if (c->x86_vendor == X86_VENDOR_AMD) {
		if (index == 3) {
			cache_shared_amd_l3_map_setup(cpu, index);
			return;
		}
		// Threads sharing the leaf have consecutive APIC ids.
		if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
			unsigned int n = base->eax.split.num_threads_sharing + 1;
			unsigned int apicid = c->apicid;
			unsigned int first = apicid - apicid % n, last = first + n - 1;
			unsigned int i, sibling;
			for_each_online_cpu(i) {
				unsigned int a = per_cpu(cpu_info, i).apicid;
				if (!ci_has_records(i) || a < first || a > last)
					continue;
				cacheinfo *leaf = ci_leaf(i, index);
				for_each_online_cpu(sibling) {
					unsigned int b = per_cpu(cpu_info, sibling).apicid;
					if (b >= first && b <= last)
						cpumask_set_cpu(sibling, &leaf->shared_cpu_map);
				}
			}
			return;
		}
	}
	cpumask_set_cpu(cpu, &this_leaf->shared_cpu_map);
	unsigned int n = base->eax.split.num_threads_sharing + 1;
	if (n == 1)
		return;
	int bits = get_count_order(n);
	unsigned int i;
	for_each_online_cpu(i) {
		if (i == cpu || !ci_has_records(i))
			continue;
		if ((per_cpu(cpu_info, i).apicid >> bits) != (c->apicid >> bits))
			continue;
		cpumask_set_cpu(i, &this_leaf->shared_cpu_map);
		cpumask_set_cpu(cpu, &ci_leaf(i, index)->shared_cpu_map);
	}
}

// Runs on the CPU itself: the leaves are read with its own CPUID.
int populate_cache_leaves(unsigned int cpu)
{
	cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
	const cpuinfo_x86 *c = &per_cpu(cpu_info, cpu);
	for (unsigned int idx = 0; idx < ci->num_leaves; idx++) {
		_cpuid4_info_regs regs = {};
		int ret = cpuid4_cache_lookup_regs(c, static_cast<int>(idx), &regs);
		if (ret)
			return ret;
		regs.id = c->apicid >> get_count_order(regs.eax.split.num_threads_sharing + 1);
		ci_leaf_init(&ci->info_list[idx], &regs);
		cache_cpumap_setup(cpu, idx, &regs);
	}
	ci->cpu_map_populated = true;
	return 0;
}

// The L3 index-disable and partition files need the northbridge record,
// which no leaf carries yet.
const attribute_group *cache_get_priv_group(cacheinfo *leaf)
{
	if (leaf->level < 3 || !leaf->priv)
		return nullptr;
	return nullptr;
}

static void __wbinvd(void *)
{
#ifndef KORVA_HOST
	asm volatile("wbinvd" ::: "memory");
#endif
}

void wbinvd_on_cpu(int cpu) { smp_call_function_single(cpu, __wbinvd, nullptr, 1); }

int wbinvd_on_all_cpus(void)
{
	on_each_cpu(__wbinvd, nullptr, 1);
	return 0;
}
