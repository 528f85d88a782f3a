// Walks over nodes, zones and zonelists; pageblock flags; node states.
#include <korva/bitops.h>
#include <korva/mmzone.h>
#include <korva/smp.h>
#include "internal.h"

pglist_data *node_data[MAX_NUMNODES];
nodemask_t node_states[NR_NODE_STATES];
int nr_node_ids = MAX_NUMNODES;
int nr_online_nodes = 1;

void node_set_state(int node, enum node_states s) { set_bit(node, node_states[s].bits); }
void node_clear_state(int node, enum node_states s) { clear_bit(node, node_states[s].bits); }
void node_set_online(int nid)
{
	node_set_state(nid, N_ONLINE);
	nr_online_nodes = static_cast<int>(nodes_weight(node_states[N_ONLINE]));
}
void node_set_offline(int nid)
{
	node_clear_state(nid, N_ONLINE);
	nr_online_nodes = static_cast<int>(nodes_weight(node_states[N_ONLINE]));
}

pglist_data *first_online_pgdat(void)
{
	unsigned n = first_node(node_states[N_ONLINE]);
	return n < MAX_NUMNODES ? NODE_DATA(n) : nullptr;
}

pglist_data *next_online_pgdat(pglist_data *pgdat)
{
	unsigned n = next_node(pgdat->node_id, node_states[N_ONLINE]);
	return n < MAX_NUMNODES ? NODE_DATA(n) : nullptr;
}

zone *first_zone(void)
{
	pglist_data *p = first_online_pgdat();
	return p ? p->node_zones : nullptr;
}

zone *next_zone(zone *z)
{
	pglist_data *pgdat = z->zone_pgdat;
	if (z < pgdat->node_zones + MAX_NR_ZONES - 1)
		return z + 1;
	pgdat = next_online_pgdat(pgdat);
	return pgdat ? pgdat->node_zones : nullptr;
}

zoneref *__next_zones_zonelist(zoneref *z, int highest_zoneidx, const nodemask_t *nodes)
{
	if (!nodes) {
		while (z->zone_idx > highest_zoneidx)
			z++;
	} else {
		while (z->zone_idx > highest_zoneidx ||
		       (z->zone_ && !node_isset(zone_to_nid(z->zone_), *nodes)))
			z++;
	}
	return z;
}

void lruvec_init(lruvec *l)
{
	*l = lruvec{};
	for (auto &h : l->lists)
		INIT_LIST_HEAD(&h);
}

namespace {
unsigned long *get_pageblock_bitmap(unsigned long pfn)
{
	return __pfn_to_section(pfn)->pageblock_flags;
}
unsigned long pfn_to_bitidx(unsigned long pfn)
{
	return ((pfn & (PAGES_PER_SECTION - 1)) >> pageblock_order) * NR_PAGEBLOCK_BITS;
}
} // namespace

unsigned long get_pfnblock_flags_mask(const page *, unsigned long pfn, unsigned long end_bitidx,
				      unsigned long mask)
{
	unsigned long *bitmap = get_pageblock_bitmap(pfn);
	unsigned long bitidx = pfn_to_bitidx(pfn);
	unsigned long word_bitidx = bitidx / 64;
	bitidx &= 63;
	unsigned long word = __atomic_load_n(&bitmap[word_bitidx], __ATOMIC_RELAXED);
	bitidx += end_bitidx;
	return (word >> (63 - bitidx)) & mask;
}

void set_pfnblock_flags_mask(page *, unsigned long flags, unsigned long pfn,
			     unsigned long end_bitidx, unsigned long mask)
{
	unsigned long *bitmap = get_pageblock_bitmap(pfn);
	unsigned long bitidx = pfn_to_bitidx(pfn);
	unsigned long word_bitidx = bitidx / 64;
	bitidx &= 63;
	bitidx += end_bitidx;
	mask <<= 63 - bitidx;
	flags <<= 63 - bitidx;
	unsigned long word = __atomic_load_n(&bitmap[word_bitidx], __ATOMIC_RELAXED);
	while (!__atomic_compare_exchange_n(&bitmap[word_bitidx], &word, (word & ~mask) | flags, false,
					    __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
		;
}

void set_pageblock_migratetype(page *p, int migratetype)
{
	if (page_group_by_mobility_disabled && migratetype < MIGRATE_PCPTYPES)
		migratetype = MIGRATE_UNMOVABLE;
	set_pfnblock_flags_mask(p, static_cast<unsigned long>(migratetype), page_to_pfn(p),
				PB_migrate_end, MIGRATETYPE_MASK);
}

page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, zone *z)
{
	end_pfn--;
	if (!pfn_valid(start_pfn) || !pfn_valid(end_pfn))
		return nullptr;
	if (!online_section(__pfn_to_section(start_pfn)))
		return nullptr;
	page *start_page = pfn_to_page(start_pfn);
	if (page_zone(start_page) != z)
		return nullptr;
	page *end_page = pfn_to_page(end_pfn);
	if (page_zone_id(start_page) != page_zone_id(end_page))
		return nullptr;
	return start_page;
}

bool pfn_valid(unsigned long pfn)
{
	if (pfn_to_section_nr(pfn) >= NR_MEM_SECTIONS)
		return false;
	return valid_section(__pfn_to_section(pfn));
}
