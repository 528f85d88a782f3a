// INTERIM (docs/interim.md): page reclaim, the per-node reclaim threads,
// compaction, the out-of-memory killer, writeback's dirty limits, the
// block layer's congestion waits and cpusets are later subsystems. Until
// they exist reclaim frees nothing, compaction is always skipped, the
// killer finds no victim (a victim is only ever marked by hand), a node's
// dirty share is its free and file pages at the default ratio, a
// congestion wait sleeps out its timeout, and every task may use every
// memory node.
#include <korva/mutex.h>
#include <korva/nodemask.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/vmstat.h>
#include "internal.h"

unsigned long try_to_free_pages(zonelist *, int, gfp_t, nodemask_t *) { return 0; }
unsigned long zone_reclaimable_pages(zone *) { return 0; }
int node_reclaim(pglist_data *, gfp_t, unsigned) { return -2; }
void wakeup_kswapd(zone *, gfp_t, int, int) {}
compact_result try_to_compact_pages(gfp_t, unsigned, unsigned, const alloc_context *, compact_priority)
{
	return COMPACT_SKIPPED;
}
bool compaction_zonelist_suitable(alloc_context *, int, int) { return false; }
bool out_of_memory_interim(void) { return false; }

DEFINE_MUTEX(oom_lock);

static task_struct *oom_victim;
bool tsk_is_oom_victim(task_struct *t) { return t && __atomic_load_n(&oom_victim, __ATOMIC_RELAXED) == t; }
void mark_oom_victim(task_struct *t) { __atomic_store_n(&oom_victim, t, __ATOMIC_RELAXED); }

int vm_dirty_ratio = 20;

// Free pages above the high watermarks plus the file pages of the node.
static unsigned long node_dirtyable_memory(pglist_data *pgdat)
{
	long nr = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		zone *z = &pgdat->node_zones[i];
		if (!populated_zone(z))
			continue;
		nr += static_cast<long>(zone_page_state(z, NR_FREE_PAGES)) - static_cast<long>(high_wmark_pages(z));
	}
	if (nr < 0)
		nr = 0;
	nr += static_cast<long>(node_page_state(pgdat, NR_INACTIVE_FILE) + node_page_state(pgdat, NR_ACTIVE_FILE));
	return static_cast<unsigned long>(nr);
}

bool node_dirty_ok(pglist_data *pgdat)
{
	unsigned long limit = node_dirtyable_memory(pgdat) * static_cast<unsigned long>(vm_dirty_ratio) / 100;
	if (current->prio < 100)
		limit += limit / 4;
	unsigned long nr = node_page_state(pgdat, NR_FILE_DIRTY) + node_page_state(pgdat, NR_UNSTABLE_NFS) +
			   node_page_state(pgdat, NR_WRITEBACK);
	return nr <= limit;
}

// The root cpuset: every memory node.
void cpuset_print_current_mems_allowed(void)
{
	pr_info("%s cpuset=/ mems_allowed=%*pbl\n", current->comm, static_cast<int>(MAX_NUMNODES),
		node_states[N_MEMORY].bits);
}
