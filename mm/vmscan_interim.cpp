// INTERIM (docs/interim.md): page reclaim, the per-node reclaim threads,
// compaction and the out-of-memory killer are later subsystems. Until they
// exist reclaim frees nothing, compaction is always skipped and the killer
// finds no victim, so the allocator's slow path ends in its failure report.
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
