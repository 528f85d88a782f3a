// The resource tree, its queries, range arrays and the ISA DMA channels.
#include <korva/dma.h>
#include <korva/errno.h>
#include <korva/ioport.h>
#include <korva/ktest.h>
#include <korva/range.h>
#include <korva/string.h>

namespace {
resource node(u64 start, u64 end, const char *name = "n", unsigned long flags = IORES_TYPE_MEM)
{
	return resource{start, end, name, flags, 0, nullptr, nullptr, nullptr};
}
resource root()
{
	return node(0, 0xffff, "root");
}
} // namespace

KTEST(resource, request_conflicts_return_the_existing_node)
{
	resource r = root();
	static const struct {
		u64 start, end;
		int first_conflicts; // -1: none, 0: the first node, 1: root
	} cases[] = {
		{0x1000, 0x1fff, -1}, {0x1fff, 0x2fff, 0}, {0x2000, 0x2fff, -1},
		{0x0fff, 0x1000, 0},  {0xff00, 0x10000, 1}, {0x3000, 0x2fff, 1},
	};
	resource n[6];
	for (int i = 0; i < 6; i++) {
		n[i] = node(cases[i].start, cases[i].end);
		resource *c = request_resource_conflict(&r, &n[i]);
		resource *want = cases[i].first_conflicts < 0 ? nullptr
				 : cases[i].first_conflicts == 0 ? &n[0]
								  : &r;
		KEXPECT_EQ(c, want);
	}
	// Children stay sorted by start.
	KEXPECT_EQ(r.child, &n[0]);
	KEXPECT_EQ(n[0].sibling, &n[2]);
	KEXPECT_EQ(release_resource(&n[0]), 0);
	KEXPECT_EQ(release_resource(&n[0]), -EINVAL);
	KEXPECT_EQ(r.child, &n[2]);
}

KTEST(resource, covering_insert_adopts_children)
{
	resource r = node(0, 0xfffff, "root");
	resource a = node(0x1000, 0x1fff, "a"), b = node(0x3000, 0x3fff, "b");
	KASSERT_EQ(request_resource(&r, &a), 0);
	KASSERT_EQ(request_resource(&r, &b), 0);
	resource cover = node(0, 0xffff, "cover");
	KEXPECT_EQ(insert_resource(&r, &cover), 0);
	KEXPECT_EQ(r.child, &cover);
	KEXPECT_EQ(cover.child, &a);
	KEXPECT_EQ(a.sibling, &b);
	KEXPECT_EQ(a.parent, &cover);
	KEXPECT_EQ(b.parent, &cover);
	KEXPECT_EQ(b.sibling, nullptr);

	// Straddling a child: the child is the conflict, nothing changes.
	resource straddle = node(0x1800, 0x37ff, "straddle");
	KEXPECT_EQ(insert_resource_conflict(&r, &straddle), &a);
	KEXPECT_EQ(straddle.parent, nullptr);

	// Inside a child: linked below it. Same range: the old node becomes
	// the new one's child.
	resource inner = node(0x1100, 0x11ff, "inner"), same = node(0x1000, 0x1fff, "same");
	KEXPECT_EQ(insert_resource(&r, &inner), 0);
	KEXPECT_EQ(inner.parent, &a);
	KEXPECT_EQ(insert_resource(&r, &same), 0);
	KEXPECT_EQ(same.child, &a);
	KEXPECT_EQ(a.parent, &same);
	KEXPECT_EQ(same.parent, &cover);

	// Removing a node leaves its children in its place.
	KEXPECT_EQ(remove_resource(&cover), 0);
	KEXPECT_EQ(r.child, &same);
	KEXPECT_EQ(same.sibling, &b);
	KEXPECT_EQ(b.parent, &r);
}

KTEST(resource, expand_to_fit_and_adjust)
{
	resource r = root();
	resource a = node(0x100, 0x1ff), b = node(0x400, 0x4ff), n = node(0x180, 0x2ff, "n");
	request_resource(&r, &a);
	request_resource(&r, &b);
	insert_resource_expand_to_fit(&r, &n);
	KEXPECT_EQ(n.start, 0x100u);
	KEXPECT_EQ(n.end, 0x2ffu);
	KEXPECT_EQ(a.parent, &n);
	// Resizing may not overlap siblings nor leave children outside.
	KEXPECT_EQ(adjust_resource(&n, 0x100, 0x400), -EBUSY);
	KEXPECT_EQ(adjust_resource(&n, 0x180, 0x100), -EBUSY);
	KEXPECT_EQ(adjust_resource(&n, 0x100, 0x300), 0);
	KEXPECT_EQ(n.end, 0x3ffu);
	KEXPECT_EQ(lookup_resource(&r, 0x400), &b);
	KEXPECT_EQ(lookup_resource(&r, 0x180), nullptr);
}

KTEST(resource, allocation_finds_aligned_gaps)
{
	resource r = root();
	resource a = node(0x0, 0xfff), b = node(0x1800, 0x1fff);
	request_resource(&r, &a);
	request_resource(&r, &b);
	resource n1 = node(0, 0), n2 = node(0, 0), n3 = node(0, 0);
	KEXPECT_EQ(allocate_resource(&r, &n1, 0x800, 0, 0xffff, 0x800, nullptr, nullptr), 0);
	KEXPECT_EQ(n1.start, 0x1000u);
	KEXPECT_EQ(allocate_resource(&r, &n2, 0x1000, 0, 0xffff, 0x1000, nullptr, nullptr), 0);
	KEXPECT_EQ(n2.start, 0x2000u);
	KEXPECT_EQ(allocate_resource(&r, &n3, 0x10000, 0, 0xffff, 1, nullptr, nullptr), -EBUSY);
	resource sz = node(0x2000, 0x2fff, "s", IORES_TYPE_MEM | IORES_SIZEALIGN);
	KEXPECT_EQ(resource_alignment(&sz), 0x1000u);
}

KTEST(resource, busy_regions_descend_and_split)
{
	resource r = root();
	resource bus = node(0x1000, 0x1fff, "bus");
	request_resource(&r, &bus);
	resource *a = __request_region(&r, 0x1000, 0x100, "a", 0);
	KASSERT_NE(a, nullptr);
	KEXPECT_EQ(a->parent, &bus);
	KEXPECT_EQ(a->flags & (IORES_BUSY | IORES_TYPE_BITS), IORES_BUSY | IORES_TYPE_MEM);
	KEXPECT_EQ(__request_region(&r, 0x1080, 0x10, "b", 0), nullptr);
	__release_region(&r, 0x1000, 0x100);
	KEXPECT_EQ(bus.child, nullptr);

	// Cutting the middle page of a three-page busy region leaves two.
	resource *m = __request_region(&r, 0x1000, 0x3000 - 0x1000, "m", 0);
	KEXPECT_EQ(m, nullptr); // larger than the bus window and root child
	m = __request_region(&r, 0x4000, 0x3000, "m", 0);
	KASSERT_NE(m, nullptr);
	KEXPECT_EQ(release_mem_region_adjustable(&r, 0x5000, 0x1000), 0);
	KEXPECT_EQ(m->end, 0x4fffu);
	KASSERT_NE(m->sibling, nullptr);
	KEXPECT_EQ(m->sibling->start, 0x6000u);
	KEXPECT_EQ(m->sibling->end, 0x6fffu);
	KEXPECT_TRUE(m->sibling->flags & IORES_BUSY);
	__release_region(&r, 0x4000, 0x1000);
	__release_region(&r, 0x6000, 0x1000);
	KEXPECT_EQ(release_mem_region_adjustable(&r, 0xff00, 0x1000), -EINVAL);
}

KTEST(resource, split_reservation_around_conflicts)
{
	resource r = root();
	resource busy = node(0x2000, 0x2fff, "busy", IORES_TYPE_MEM | IORES_BUSY);
	request_resource(&r, &busy);
	reserve_region_with_split(&r, 0x1000, 0x3fff, "res");
	KASSERT_NE(r.child, nullptr);
	KEXPECT_EQ(r.child->start, 0x1000u);
	KEXPECT_EQ(r.child->end, 0x1fffu);
	KEXPECT_EQ(r.child->sibling, &busy);
	KASSERT_NE(busy.sibling, nullptr);
	KEXPECT_EQ(busy.sibling->start, 0x3000u);
	KEXPECT_EQ(busy.sibling->end, 0x3fffu);
	__release_region(&r, 0x1000, 0x1000);
	__release_region(&r, 0x3000, 0x1000);
}

namespace {
// Swaps in a private memory tree for the queries, which read iomem_resource.
struct iomem_fixture {
	resource *saved;
	resource ram, reserved;
	iomem_fixture()
	{
		saved = iomem_resource.child;
		iomem_resource.child = nullptr;
		ram = node(0x1800, 0x2fff, "System RAM", IORES_TYPE_MEM | IORES_SYSRAM | IORES_BUSY);
		reserved = node(0x3000, 0x3fff, "reserved", IORES_TYPE_MEM | IORES_BUSY);
		request_resource(&iomem_resource, &ram);
		request_resource(&iomem_resource, &reserved);
	}
	~iomem_fixture() { iomem_resource.child = saved; }
};
int pages_seen, first_pfn;
int count_pages(unsigned long pfn, unsigned long nr, void *)
{
	first_pfn = static_cast<int>(pfn);
	pages_seen += static_cast<int>(nr);
	return 0;
}
} // namespace

KTEST(resource, queries_over_the_memory_tree)
{
	iomem_fixture f;
	pages_seen = 0;
	KEXPECT_EQ(walk_system_ram_range(0, 16, nullptr, count_pages), 0);
	KEXPECT_EQ(pages_seen, 1);
	KEXPECT_EQ(first_pfn, 2);
	KEXPECT_EQ(page_is_ram(2), 1);
	KEXPECT_EQ(page_is_ram(3), 0);

	// A RAM node with no whole page leaves the walk at -1.
	f.ram.end = 0x1fff;
	pages_seen = 0;
	KEXPECT_EQ(walk_system_ram_range(0, 16, nullptr, count_pages), -1);
	KEXPECT_EQ(pages_seen, 0);
	f.ram.end = 0x2fff;

	static const struct {
		u64 start, size;
		int want;
	} cases[] = {
		{0x2800, 0x1000, REGION_MIXED},
		{0x1900, 0x100, REGION_INTERSECTS},
		{0x5000, 0x100, REGION_DISJOINT},
		{0x3100, 0x100, REGION_DISJOINT},
	};
	for (const auto &c : cases)
		KEXPECT_EQ(region_intersects(c.start, c.size, IORES_TYPE_MEM | IORES_SYSRAM,
					     IORES_DESC_NONE),
			   c.want);

	KEXPECT_EQ(iomem_is_exclusive(0x3000), 0);
	f.reserved.flags |= IORES_EXCLUSIVE;
	KEXPECT_EQ(iomem_is_exclusive(0x3800), 1);
	strict_iomem_checks = 0;
	KEXPECT_EQ(iomem_is_exclusive(0x3800), 0);
	strict_iomem_checks = 1;
}

KTEST(resource, range_arrays)
{
	range r[3] = {{0, 10}, {20, 30}, {0, 0}};
	KEXPECT_EQ(add_range_with_merge(r, 3, 2, 10, 20), 1);
	KEXPECT_EQ(r[0].start, 0u);
	KEXPECT_EQ(r[0].end, 30u);

	range one[1] = {{0, 10}};
	subtract_range(one, 1, 5, 6); // no slot for [6, 10): it is lost
	KEXPECT_EQ(one[0].start, 0u);
	KEXPECT_EQ(one[0].end, 5u);

	range two[2] = {{0, 10}, {0, 0}};
	subtract_range(two, 2, 5, 6);
	KEXPECT_EQ(two[1].start, 6u);
	KEXPECT_EQ(two[1].end, 10u);

	range s[5] = {{0, 0}, {50, 60}, {0, 0}, {10, 20}, {30, 40}};
	KEXPECT_EQ(clean_sort_range(s, 5), 3);
	KEXPECT_EQ(s[0].start, 10u);
	KEXPECT_EQ(s[1].start, 30u);
	KEXPECT_EQ(s[2].start, 50u);
	KEXPECT_EQ(add_range(s, 5, 3, 7, 7), 3);
	KEXPECT_EQ(add_range(s, 3, 3, 1, 2), 3);
}

KTEST(resource, isa_dma_channels)
{
	KEXPECT_EQ(request_dma(4, "x"), -EBUSY);
	KEXPECT_EQ(request_dma(8, "x"), -EINVAL);
	KEXPECT_EQ(request_dma(3, "floppy"), 0);
	KEXPECT_EQ(request_dma(3, "again"), -EBUSY);
	char buf[128];
	size_t n = proc_dma_show_text(buf, sizeof(buf));
	buf[n] = 0;
	KEXPECT_STREQ(buf, " 3: floppy\n 4: cascade\n");
	free_dma(3);
	free_dma(3); // warns: already free
	KEXPECT_EQ(request_dma(3, "floppy"), 0);
	free_dma(3);
}
