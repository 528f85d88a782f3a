// INTERIM (docs/interim.md): the generic cache-information layer's online
// and offline steps, without the per-CPU "cache" devices: each CPU's leaf
// records are built when it comes online and dropped when it goes.
#include <korva/cacheinfo.h>
#include <korva/cpuhotplug.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/slab.h>

static void free_cache_attributes(unsigned int cpu)
{
	cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
	if (!ci->info_list)
		return;
	// The CPU leaves the sharing maps of the CPUs it shared caches with.
	for (unsigned int idx = 0; idx < ci->num_leaves; idx++) {
		unsigned int sibling;
		for_each_cpu(sibling, &ci->info_list[idx].shared_cpu_map) {
			cpu_cacheinfo *sci = get_cpu_cacheinfo(sibling);
			if (sibling == cpu || !sci->info_list || idx >= sci->num_leaves)
				continue;
			cpumask_clear_cpu(cpu, &sci->info_list[idx].shared_cpu_map);
		}
	}
	kfree(ci->info_list);
	ci->info_list = nullptr;
	ci->num_leaves = 0;
	ci->cpu_map_populated = false;
}

static int cacheinfo_cpu_online(unsigned int cpu)
{
	cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
	// A processor that reports no cache leaves has nothing to describe.
	if (init_cache_level(cpu) || !ci->num_leaves)
		return 0;
	ci->info_list = static_cast<cacheinfo *>(kcalloc(ci->num_leaves, sizeof(cacheinfo), GFP_KERNEL));
	if (!ci->info_list)
		return -ENOMEM;
	// A leaf that cannot be read leaves the CPU without records; it still
	// comes up.
	if (populate_cache_leaves(cpu))
		free_cache_attributes(cpu);
	return 0;
}

static int cacheinfo_cpu_pre_down(unsigned int cpu)
{
	free_cache_attributes(cpu);
	return 0;
}

static int __init cacheinfo_sysfs_init(void)
{
	int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "base/cacheinfo:online", cacheinfo_cpu_online,
				    cacheinfo_cpu_pre_down);
	return ret < 0 ? ret : 0;
}
device_initcall(cacheinfo_sysfs_init);
