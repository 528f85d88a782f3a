#pragma once
// The generic description of a CPU's caches: one record per cache leaf,
// filled by the architecture when the CPU comes online.
#include <korva/cpumask.h>
#include <korva/types.h>

enum cache_type {
	CACHE_TYPE_NOCACHE = 0,
	CACHE_TYPE_INST = 1 << 0,
	CACHE_TYPE_DATA = 1 << 1,
	CACHE_TYPE_SEPARATE = CACHE_TYPE_INST | CACHE_TYPE_DATA,
	CACHE_TYPE_UNIFIED = 1 << 2,
};

// The id field is meaningful.
constexpr unsigned int CACHE_ID = 1u << 4;

struct cacheinfo {
	unsigned int id;
	cache_type type;
	unsigned int level;
	unsigned int coherency_line_size;
	unsigned int number_of_sets;
	unsigned int ways_of_associativity;
	unsigned int physical_line_partition;
	unsigned int size;
	cpumask shared_cpu_map;
	unsigned int attributes;
	void *priv;
};

struct cpu_cacheinfo {
	cacheinfo *info_list;
	unsigned int num_levels;
	unsigned int num_leaves;
	bool cpu_map_populated;
};

cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu);

// The architecture's side: counts, then fills, the leaves of one CPU.
int init_cache_level(unsigned int cpu);
int populate_cache_leaves(unsigned int cpu);
struct attribute_group;
const attribute_group *cache_get_priv_group(cacheinfo *leaf);
