// Zonelists, watermarks, lower-zone reserves and the memory reports.
#include <korva/bitops.h>
#include <korva/bug.h>
#include <korva/cpumask.h>
#include <korva/ctype.h>
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/kstrtox.h>
#include <korva/math.h>
#include <korva/printk.h>
#include <korva/sprintf.h>
#include <korva/string.h>
#include <korva/sysinfo.h>
#include "internal.h"

int min_free_kbytes = 1024;
int user_min_free_kbytes = -1;
int watermark_scale_factor = 10;
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES] = {256, 32, 0, 0};
int sysctl_min_unmapped_ratio = 1;
int sysctl_min_slab_ratio = 5;
char numa_zonelist_order[16] = "Node";
unsigned long vm_total_pages;
zone_type policy_zone = ZONE_DMA32;
int hashdist = 1;

namespace {
int node_load[MAX_NUMNODES];
int node_order[MAX_NUMNODES];
raw_spinlock_t managed_page_count_lock;

int find_next_best_node(int node, nodemask_t *used_node_mask)
{
	int best_node = NUMA_NO_NODE;
	int min_val = 0x7fffffff;
	if (!node_isset(node, *used_node_mask)) {
		node_set(node, *used_node_mask);
		return node;
	}
	int n;
	for_each_node_state(n, N_MEMORY) {
		if (node_isset(n, *used_node_mask))
			continue;
		int val = node_distance(node, n);
		val += n < node;
		if (!cpumask_empty(cpumask_of_node(n)))
			val += 1;
		val *= nr_online_nodes * static_cast<int>(MAX_NUMNODES);
		val += node_load[n];
		if (val < min_val) {
			min_val = val;
			best_node = n;
		}
	}
	if (best_node >= 0)
		node_set(best_node, *used_node_mask);
	return best_node;
}

int build_zonerefs_node(pglist_data *pgdat, zoneref *zonerefs)
{
	int nr_zones = 0;
	for (int zt = MAX_NR_ZONES - 1; zt >= 0; zt--) {
		zone *z = pgdat->node_zones + zt;
		if (managed_zone(z)) {
			zonerefs->zone_ = z;
			zonerefs->zone_idx = zt;
			zonerefs++;
			nr_zones++;
			if (zt > policy_zone && zt != ZONE_MOVABLE)
				policy_zone = static_cast<zone_type>(zt);
		}
	}
	return nr_zones;
}

void build_zonelists(pglist_data *pgdat)
{
	int local_node = pgdat->node_id;
	int load = nr_online_nodes;
	int prev_node = local_node;
	nodemask_t used_mask;
	nodes_clear(used_mask);
	memset(node_order, 0, sizeof(node_order));
	int nr_nodes = 0, node;
	while ((node = find_next_best_node(local_node, &used_mask)) >= 0) {
		if (node_distance(local_node, node) != node_distance(local_node, prev_node))
			node_load[node] = load;
		node_order[nr_nodes++] = node;
		prev_node = node;
		load--;
	}
	zoneref *zr = pgdat->node_zonelists[ZONELIST_FALLBACK]._zonerefs;
	for (int i = 0; i < nr_nodes; i++)
		zr += build_zonerefs_node(NODE_DATA(node_order[i]), zr);
	zr->zone_ = nullptr;
	zr->zone_idx = 0;
	zr = pgdat->node_zonelists[ZONELIST_NOFALLBACK]._zonerefs;
	zr += build_zonerefs_node(pgdat, zr);
	zr->zone_ = nullptr;
	zr->zone_idx = 0;
}

void __build_all_zonelists(pglist_data *self)
{
	memset(node_load, 0, sizeof(node_load));
	if (self && !node_online(self->node_id)) {
		build_zonelists(self);
		return;
	}
	for_each_online_pgdat(pgdat)
		build_zonelists(pgdat);
}

unsigned long nr_free_zone_pages(int offset)
{
	unsigned long sum = 0;
	zonelist *zl = node_zonelist(numa_node_id(), GFP_KERNEL);
	zone *z;
	zoneref *zr;
	for_each_zone_zonelist_nodemask(z, zr, zl, offset, nullptr) {
		unsigned long size = z->managed_pages;
		unsigned long high = high_wmark_pages(z);
		if (size > high)
			sum += size - high;
	}
	return sum;
}
} // namespace

// The start-up sequence passes the node untyped.
void build_all_zonelists(void *pgdat) { build_all_zonelists(static_cast<pglist_data *>(pgdat)); }

unsigned long nr_free_buffer_pages(void) { return nr_free_zone_pages(gfp_zone(GFP_USER)); }
unsigned long nr_free_pagecache_pages(void) { return nr_free_zone_pages(gfp_zone(GFP_HIGHUSER_MOVABLE)); }

void build_all_zonelists(pglist_data *pgdat)
{
	if (!pgdat) {
		__build_all_zonelists(nullptr);
		unsigned cpu;
		for_each_possible_cpu(cpu) {
			per_cpu_pageset *p = per_cpu_ptr(&boot_pageset, cpu);
			pageset_init(p);
			p->pcp.high = 0;
			p->pcp.batch = 1;
		}
	} else {
		__build_all_zonelists(pgdat);
	}
	vm_total_pages = nr_free_pagecache_pages();
	page_group_by_mobility_disabled = vm_total_pages < pageblock_nr_pages * MIGRATE_TYPES;
	pr_info("Built %i zonelists, mobility grouping %s.  Total pages: %ld\n", nr_online_nodes,
		page_group_by_mobility_disabled ? "off" : "on", static_cast<long>(vm_total_pages));
	pr_info("Policy zone: %s\n", zone_names[policy_zone]);
}

void calculate_totalreserve_pages(void)
{
	unsigned long reserve_pages = 0;
	for_each_online_pgdat(pgdat) {
		pgdat->totalreserve_pages = 0;
		for (int i = 0; i < MAX_NR_ZONES; i++) {
			zone *z = pgdat->node_zones + i;
			long max = 0;
			for (int j = i; j < MAX_NR_ZONES; j++)
				if (z->lowmem_reserve[j] > max)
					max = z->lowmem_reserve[j];
			max += static_cast<long>(high_wmark_pages(z));
			if (max > static_cast<long>(z->managed_pages))
				max = static_cast<long>(z->managed_pages);
			pgdat->totalreserve_pages += static_cast<unsigned long>(max);
			reserve_pages += static_cast<unsigned long>(max);
		}
	}
	totalreserve_pages = reserve_pages;
}

void setup_per_zone_lowmem_reserve(void)
{
	for_each_online_pgdat(pgdat) {
		for (int j = 0; j < MAX_NR_ZONES; j++) {
			zone *z = pgdat->node_zones + j;
			unsigned long managed_pages = z->managed_pages;
			z->lowmem_reserve[j] = 0;
			for (int idx = j - 1; idx >= 0; idx--) {
				zone *lower = pgdat->node_zones + idx;
				if (sysctl_lowmem_reserve_ratio[idx] < 1) {
					sysctl_lowmem_reserve_ratio[idx] = 0;
					lower->lowmem_reserve[j] = 0;
				} else {
					lower->lowmem_reserve[j] = static_cast<long>(
						managed_pages / static_cast<unsigned long>(sysctl_lowmem_reserve_ratio[idx]));
				}
				managed_pages += lower->managed_pages;
			}
		}
	}
	calculate_totalreserve_pages();
}

// Sleeps, as the zone locks taken under it do.
static DEFINE_SPINLOCK(wmark_lock);

void setup_per_zone_wmarks(void)
{
	spin_guard g(&wmark_lock);
	unsigned long pages_min = static_cast<unsigned long>(min_free_kbytes) >> (PAGE_SHIFT - 10);
	unsigned long lowmem_pages = 0;
	for_each_zone(z)
		lowmem_pages += z->managed_pages;
	for_each_zone(z) {
		spin_guard zg(&z->lock);
		u64 tmp = lowmem_pages ? static_cast<u64>(pages_min) * z->managed_pages / lowmem_pages : 0;
		z->watermark[WMARK_MIN] = tmp;
		unsigned long m = z->managed_pages;
		unsigned long f = static_cast<unsigned long>(watermark_scale_factor);
		unsigned long scaled = (m / 10000) * f + ((m % 10000) * f) / 10000;
		tmp = kstd::max<u64>(tmp >> 2, scaled);
		z->watermark[WMARK_LOW] = min_wmark_pages(z) + tmp;
		z->watermark[WMARK_HIGH] = min_wmark_pages(z) + tmp * 2;
	}
	calculate_totalreserve_pages();
}

void setup_min_unmapped_ratio(void)
{
	for_each_online_pgdat(pgdat)
		pgdat->min_unmapped_pages = 0;
	for_each_zone(z)
		z->zone_pgdat->min_unmapped_pages +=
			z->managed_pages * static_cast<unsigned long>(sysctl_min_unmapped_ratio) / 100;
}

void setup_min_slab_ratio(void)
{
	for_each_online_pgdat(pgdat)
		pgdat->min_slab_pages = 0;
	for_each_zone(z)
		z->zone_pgdat->min_slab_pages +=
			z->managed_pages * static_cast<unsigned long>(sysctl_min_slab_ratio) / 100;
}

int init_per_zone_wmark_min(void)
{
	unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
	int new_min_free_kbytes = static_cast<int>(int_sqrt(lowmem_kbytes * 16));
	if (new_min_free_kbytes > user_min_free_kbytes) {
		min_free_kbytes = new_min_free_kbytes;
		if (min_free_kbytes < 128)
			min_free_kbytes = 128;
		if (min_free_kbytes > 65536)
			min_free_kbytes = 65536;
	} else {
		pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
			new_min_free_kbytes, user_min_free_kbytes);
	}
	setup_per_zone_wmarks();
	refresh_zone_stat_thresholds();
	setup_per_zone_lowmem_reserve();
	setup_min_unmapped_ratio();
	setup_min_slab_ratio();
	return 0;
}

postcore_initcall(init_per_zone_wmark_min);

long si_mem_available(void)
{
	unsigned long wmark_low = 0;
	for_each_zone(z)
		wmark_low += low_wmark_pages(z);
	long available = static_cast<long>(global_zone_page_state(NR_FREE_PAGES)) -
			 static_cast<long>(totalreserve_pages);
	unsigned long pagecache = global_node_page_state(NR_ACTIVE_FILE) + global_node_page_state(NR_INACTIVE_FILE);
	pagecache -= kstd::min(pagecache / 2, wmark_low);
	available += static_cast<long>(pagecache);
	unsigned long slab = global_node_page_state(NR_SLAB_RECLAIMABLE);
	available += static_cast<long>(slab - kstd::min(slab / 2, wmark_low));
	available += static_cast<long>(global_node_page_state(NR_INDIRECTLY_RECLAIMABLE_BYTES) >> PAGE_SHIFT);
	return available < 0 ? 0 : available;
}

// INTERIM (docs/interim.md): no block devices, so no buffer pages.
static unsigned long nr_blockdev_pages(void) { return 0; }

void si_meminfo(sysinfo *val)
{
	val->totalram = totalram_pages;
	val->sharedram = global_node_page_state(NR_SHMEM);
	val->freeram = global_zone_page_state(NR_FREE_PAGES);
	val->bufferram = nr_blockdev_pages();
	val->totalhigh = 0;
	val->freehigh = 0;
	val->mem_unit = PAGE_SIZE;
}

void si_meminfo_node(sysinfo *val, int nid)
{
	pglist_data *pgdat = NODE_DATA(nid);
	unsigned long managed = 0, free = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		managed += pgdat->node_zones[i].managed_pages;
		free += zone_page_state(&pgdat->node_zones[i], NR_FREE_PAGES);
	}
	val->totalram = managed;
	val->sharedram = node_page_state(pgdat, NR_SHMEM);
	val->freeram = free;
	val->totalhigh = 0;
	val->freehigh = 0;
	val->mem_unit = PAGE_SIZE;
}

// The bucket count of a large hash: from memory at one bucket per 2^scale
// bytes unless given, a power of two, within the limits.
unsigned long large_hash_entries(unsigned long bucketsize, unsigned long numentries, int scale, int flags,
				 unsigned *hash_shift, unsigned long low_limit, unsigned long high_limit)
{
	if (!numentries) {
		numentries = nr_kernel_pages;
		numentries = ALIGN_UP(numentries, (1ul << 20) >> PAGE_SHIFT);
		// Very large machines get sparser tables.
		if (!high_limit) {
			unsigned long adapt;
			for (adapt = 16777216; adapt < numentries; adapt <<= 2)
				scale++;
		}
		if (scale > static_cast<int>(PAGE_SHIFT))
			numentries >>= (scale - static_cast<int>(PAGE_SHIFT));
		else
			numentries <<= (static_cast<int>(PAGE_SHIFT) - scale);
		if (unlikely(flags & HASH_SMALL)) {
			WARN_ON(!(flags & HASH_EARLY));
			if (!(numentries >> *hash_shift)) {
				numentries = 1ul << *hash_shift;
				BUG_ON(!numentries);
			}
		} else if (unlikely((numentries * bucketsize) < PAGE_SIZE)) {
			numentries = PAGE_SIZE / bucketsize;
		}
	}
	numentries = roundup_pow_of_two(numentries);
	unsigned long max = high_limit;
	if (!max) {
		max = ((static_cast<unsigned long long>(nr_all_pages) << PAGE_SHIFT) >> 4) / bucketsize;
	}
	max = kstd::min(max, 0x80000000ul);
	if (numentries < low_limit)
		numentries = low_limit;
	if (numentries > max)
		numentries = max;
	return numentries;
}

static unsigned long K(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

// The free-area report: global counters, each node's and each zone's
// counters, then each zone's free lists by order and migrate type.
// Huge-page and swap-cache summaries belong to subsystems not built yet.
void show_free_areas(unsigned filter, nodemask_t *nodemask)
{
	auto skip = [&](int nid) { return (filter & 1) && nodemask && !node_isset(nid, *nodemask); };
	auto g = [](node_stat_item i) { return global_node_page_state(i); };
	auto n = [](pglist_data *pgdat, node_stat_item i) { return clamp_nonneg(stat_read(&pgdat->vm_stat[i])); };
	unsigned long free_pcp = 0;
	unsigned cpu;
	for_each_populated_zone(z) {
		if (skip(zone_to_nid(z)))
			continue;
		for_each_online_cpu(cpu)
			free_pcp += static_cast<unsigned long>(per_cpu_ptr(z->pageset, cpu)->pcp.count);
	}
	printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n"
	       " active_file:%lu inactive_file:%lu isolated_file:%lu\n"
	       " unevictable:%lu dirty:%lu writeback:%lu unstable:%lu\n"
	       " slab_reclaimable:%lu slab_unreclaimable:%lu\n"
	       " mapped:%lu shmem:%lu pagetables:%lu bounce:%lu\n"
	       " free:%lu free_pcp:%lu free_cma:%lu\n",
	       g(NR_ACTIVE_ANON), g(NR_INACTIVE_ANON), g(NR_ISOLATED_ANON), g(NR_ACTIVE_FILE),
	       g(NR_INACTIVE_FILE), g(NR_ISOLATED_FILE), g(NR_UNEVICTABLE), g(NR_FILE_DIRTY), g(NR_WRITEBACK),
	       g(NR_UNSTABLE_NFS), g(NR_SLAB_RECLAIMABLE), g(NR_SLAB_UNRECLAIMABLE), g(NR_FILE_MAPPED),
	       g(NR_SHMEM), global_zone_page_state(NR_PAGETABLE), global_zone_page_state(NR_BOUNCE),
	       global_zone_page_state(NR_FREE_PAGES), free_pcp, global_zone_page_state(NR_FREE_CMA_PAGES));

	for_each_online_pgdat(pgdat) {
		if (skip(pgdat->node_id))
			continue;
		printk("Node %d active_anon:%lukB inactive_anon:%lukB active_file:%lukB inactive_file:%lukB "
		       "unevictable:%lukB isolated(anon):%lukB isolated(file):%lukB mapped:%lukB dirty:%lukB "
		       "writeback:%lukB shmem:%lukB writeback_tmp:%lukB unstable:%lukB all_unreclaimable? %s\n",
		       pgdat->node_id, K(n(pgdat, NR_ACTIVE_ANON)), K(n(pgdat, NR_INACTIVE_ANON)),
		       K(n(pgdat, NR_ACTIVE_FILE)), K(n(pgdat, NR_INACTIVE_FILE)), K(n(pgdat, NR_UNEVICTABLE)),
		       K(n(pgdat, NR_ISOLATED_ANON)), K(n(pgdat, NR_ISOLATED_FILE)), K(n(pgdat, NR_FILE_MAPPED)),
		       K(n(pgdat, NR_FILE_DIRTY)), K(n(pgdat, NR_WRITEBACK)), K(n(pgdat, NR_SHMEM)),
		       K(n(pgdat, NR_WRITEBACK_TEMP)), K(n(pgdat, NR_UNSTABLE_NFS)),
		       pgdat->kswapd_failures >= 16 ? "yes" : "no");
	}

	for_each_populated_zone(z) {
		if (skip(zone_to_nid(z)))
			continue;
		unsigned long zone_pcp = 0;
		for_each_online_cpu(cpu)
			zone_pcp += static_cast<unsigned long>(per_cpu_ptr(z->pageset, cpu)->pcp.count);
		int local_pcp = this_cpu_ptr(z->pageset)->pcp.count;
		printk("Node %d ", zone_to_nid(z));
		printk(KERN_CONT "%s free:%lukB min:%lukB low:%lukB high:%lukB active_anon:%lukB inactive_anon:%lukB "
				 "active_file:%lukB inactive_file:%lukB unevictable:%lukB writepending:%lukB "
				 "present:%lukB managed:%lukB mlocked:%lukB kernel_stack:%lukB pagetables:%lukB "
				 "bounce:%lukB free_pcp:%lukB local_pcp:%ukB free_cma:%lukB\n",
		       z->name, K(zone_page_state(z, NR_FREE_PAGES)), K(z->watermark[WMARK_MIN]),
		       K(z->watermark[WMARK_LOW]), K(z->watermark[WMARK_HIGH]),
		       K(zone_page_state(z, NR_ZONE_ACTIVE_ANON)), K(zone_page_state(z, NR_ZONE_INACTIVE_ANON)),
		       K(zone_page_state(z, NR_ZONE_ACTIVE_FILE)), K(zone_page_state(z, NR_ZONE_INACTIVE_FILE)),
		       K(zone_page_state(z, NR_ZONE_UNEVICTABLE)), K(zone_page_state(z, NR_ZONE_WRITE_PENDING)),
		       K(z->present_pages), K(z->managed_pages), K(zone_page_state(z, NR_MLOCK)),
		       zone_page_state(z, NR_KERNEL_STACK_KB), K(zone_page_state(z, NR_PAGETABLE)),
		       K(zone_page_state(z, NR_BOUNCE)), K(zone_pcp), static_cast<unsigned>(K(static_cast<unsigned long>(local_pcp))),
		       K(zone_page_state(z, NR_FREE_CMA_PAGES)));
		printk("lowmem_reserve[]:");
		for (int i = 0; i < MAX_NR_ZONES; i++)
			printk(KERN_CONT " %ld", z->lowmem_reserve[i]);
		printk(KERN_CONT "\n");
	}
	for_each_populated_zone(z) {
		if (skip(zone_to_nid(z)))
			continue;
		unsigned long nr[MAX_ORDER];
		unsigned char types[MAX_ORDER];
		unsigned long total = 0;
		{
			spin_guard g(&z->lock);
			for (unsigned order = 0; order < MAX_ORDER; order++) {
				free_area *area = &z->free_area[order];
				nr[order] = area->nr_free;
				total += nr[order] << order;
				types[order] = 0;
				for (int t = 0; t < MIGRATE_TYPES; t++)
					if (!list_empty(&area->free_list[t]))
						types[order] |= 1 << t;
			}
		}
		char line[512];
		int len = snprintf(line, sizeof(line), "Node %d %s: ", zone_to_nid(z), z->name);
		for (unsigned order = 0; order < MAX_ORDER; order++) {
			len += snprintf(line + len, sizeof(line) - len, "%lu*%lukB ", nr[order], K(1ul << order));
			if (nr[order]) {
				char t[8];
				int n = 0;
				for (int ty = 0; ty < MIGRATE_TYPES; ty++)
					if (types[order] & (1 << ty))
						t[n++] = "UMEHI"[ty];
				t[n] = 0;
				len += snprintf(line + len, sizeof(line) - len, "(%s) ", t);
			}
		}
		printk("%s= %lukB\n", line, K(total));
	}
	printk("%ld total pagecache pages\n", static_cast<long>(g(NR_FILE_PAGES)));
}

void adjust_managed_page_count(page *p, long count)
{
	raw_spin_guard g(&managed_page_count_lock);
	page_zone(p)->managed_pages += static_cast<unsigned long>(count);
	totalram_pages += static_cast<unsigned long>(count);
}

unsigned long free_reserved_area(void *start, void *end, int poison, const char *s)
{
	unsigned long pos = ALIGN_UP(reinterpret_cast<unsigned long>(start), PAGE_SIZE);
	unsigned long stop = ALIGN_DOWN(reinterpret_cast<unsigned long>(end), PAGE_SIZE);
	unsigned long pages = 0;
	for (; pos < stop; pos += PAGE_SIZE, pages++) {
		void *direct = reinterpret_cast<void *>(pos);
		page *p = virt_to_page(direct);
		void *dm = page_address(p);
		if (static_cast<unsigned>(poison) <= 0xff)
			memset(dm, poison, PAGE_SIZE);
		__ClearPageReserved(p);
		init_page_count(p);
		__free_pages(p, 0);
		adjust_managed_page_count(p, 1);
	}
	if (pages && s)
		pr_info("Freeing %s memory: %ldK\n", s, static_cast<long>(pages << (PAGE_SHIFT - 10)));
	return pages;
}

// The zonelist-order setting: only node order exists. The written text is
// taken up to its length (at most 15 bytes), never past what was written.
int numa_zonelist_order_handler(int write, const char *buffer, size_t length, char *out, size_t outlen)
{
	if (!write) {
		strlcpy(out, numa_zonelist_order, outlen);
		return 0;
	}
	char str[sizeof(numa_zonelist_order)] = {};
	memcpy(str, buffer, kstd::min(length, sizeof(str) - 1));
	if (tolower(str[0]) == 'd' || tolower(str[0]) == 'n')
		return 0;
	pr_warn("Ignoring unsupported numa_zonelist_order value:  %s\n", str);
	return -22;
}

static int __init setup_numa_zonelist_order(char *s)
{
	if (!s)
		return 0;
	if (tolower(s[0]) != 'd' && tolower(s[0]) != 'n')
		pr_warn("Ignoring unsupported numa_zonelist_order value:  %s\n", s);
	return 0;
}
early_param("numa_zonelist_order", setup_numa_zonelist_order);

// "hashdist=" with no value is refused instead of reaching the number parser.
int set_hashdist(char *str)
{
	if (!str || !*str)
		return -22;
	hashdist = static_cast<int>(simple_strtoul(str, &str, 0));
	return 1;
}
__setup("hashdist=", set_hashdist);
