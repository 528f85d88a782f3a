// Read-only queries over the memory tree: RAM walks, intersection classes,
// exclusivity and the mapping sanity check.
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/ioport.h>
#include <korva/kstd.h>
#include <korva/rwlock.h>
#include <korva/printk.h>
#include <korva/string.h>

extern rwlock_t resource_lock;
int strict_iomem_checks = 1;

// Depth first: child, then sibling, then the next sibling of an ancestor.
static resource *next_resource(resource *p, bool sibling_only)
{
	if (sibling_only)
		return p->sibling;
	if (p->child)
		return p->child;
	while (!p->sibling && p->parent)
		p = p->parent;
	return p->sibling;
}

static int find_next_iomem_res(resource_size_t start, resource_size_t end, unsigned long flags,
			       unsigned long desc, bool first_lvl, resource *res)
{
	if (!res || start >= end)
		return -EINVAL;

	read_lock(&resource_lock);
	resource *p;
	for (p = iomem_resource.child; p; p = next_resource(p, first_lvl)) {
		if ((p->flags & flags) != flags)
			continue;
		if (desc != IORES_DESC_NONE && desc != p->desc)
			continue;
		if (p->start > end) {
			p = nullptr;
			break;
		}
		if (p->end >= start)
			break;
	}
	if (p) {
		res->start = kstd::max(start, p->start);
		res->end = kstd::min(end, p->end);
		res->flags = p->flags;
		res->desc = p->desc;
	}
	read_unlock(&resource_lock);
	return p ? 0 : -ENODEV;
}

static int __walk_iomem_res_desc(resource_size_t start, resource_size_t end, unsigned long flags,
				 unsigned long desc, bool first_lvl, void *arg,
				 int (*func)(resource *, void *))
{
	resource res;
	int ret = -1;
	while (start < end && !find_next_iomem_res(start, end, flags, desc, first_lvl, &res)) {
		ret = func(&res, arg);
		if (ret)
			break;
		start = res.end + 1;
	}
	return ret;
}

int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
			int (*func)(resource *, void *))
{
	return __walk_iomem_res_desc(start, end, flags, desc, false, arg, func);
}

int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(resource *, void *))
{
	return __walk_iomem_res_desc(start, end, IORES_TYPE_MEM | IORES_SYSRAM | IORES_BUSY,
				     IORES_DESC_NONE, true, arg, func);
}

int walk_mem_res(u64 start, u64 end, void *arg, int (*func)(resource *, void *))
{
	return __walk_iomem_res_desc(start, end, IORES_TYPE_MEM | IORES_BUSY, IORES_DESC_NONE, true,
				     arg, func);
}

constexpr unsigned PAGE_SHIFT_RES = 12;
constexpr unsigned long PAGE_SIZE_RES = 1ul << PAGE_SHIFT_RES;

int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
			  int (*func)(unsigned long, unsigned long, void *))
{
	resource_size_t start = static_cast<u64>(start_pfn) << PAGE_SHIFT_RES;
	resource_size_t end = (static_cast<u64>(start_pfn + nr_pages) << PAGE_SHIFT_RES) - 1;
	unsigned long flags = IORES_TYPE_MEM | IORES_SYSRAM | IORES_BUSY;
	resource res;
	int ret = -1;

	while (start < end && !find_next_iomem_res(start, end, flags, IORES_DESC_NONE, true, &res)) {
		unsigned long pfn = (res.start + PAGE_SIZE_RES - 1) >> PAGE_SHIFT_RES;
		unsigned long end_pfn = (res.end + 1) >> PAGE_SHIFT_RES;
		if (end_pfn > pfn)
			ret = (*func)(pfn, end_pfn - pfn, arg);
		if (ret)
			break;
		start = res.end + 1;
	}
	return ret;
}

static int __is_ram(unsigned long, unsigned long, void *) { return 1; }

int page_is_ram(unsigned long pfn) { return walk_system_ram_range(pfn, 1, nullptr, __is_ram) == 1; }

int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc)
{
	resource_size_t end = start + size - 1;
	int type = 0, other = 0;

	read_lock(&resource_lock);
	for (resource *p = iomem_resource.child; p; p = p->sibling) {
		bool is_type = (p->flags & flags) == flags &&
			       (desc == IORES_DESC_NONE || desc == p->desc);
		if (start >= p->start && start <= p->end)
			is_type ? type++ : other++;
		if (end >= p->start && end <= p->end)
			is_type ? type++ : other++;
		if (p->start >= start && p->end <= end)
			is_type ? type++ : other++;
	}
	read_unlock(&resource_lock);

	if (other == 0)
		return type ? REGION_INTERSECTS : REGION_DISJOINT;
	if (type)
		return REGION_MIXED;
	return REGION_DISJOINT;
}

int iomem_is_exclusive(u64 addr)
{
	int err = 0;
	if (!strict_iomem_checks)
		return 0;
	addr &= ~(PAGE_SIZE_RES - 1);
	resource_size_t size = PAGE_SIZE_RES;

	read_lock(&resource_lock);
	for (resource *p = iomem_resource.child; p; p = next_resource(p, false)) {
		if (p->start >= addr + size)
			break;
		if (p->end < addr)
			continue;
		if ((p->flags & IORES_BUSY) && (p->flags & IORES_EXCLUSIVE)) {
			err = 1;
			break;
		}
	}
	read_unlock(&resource_lock);
	return err;
}

int iomem_map_sanity_check(resource_size_t addr, unsigned long size)
{
	int err = 0;
	read_lock(&resource_lock);
	for (resource *p = iomem_resource.child; p; p = next_resource(p, false)) {
		if (p->start >= addr + size)
			continue;
		if (p->end < addr)
			continue;
		if ((p->start >> PAGE_SHIFT_RES) <= (addr >> PAGE_SHIFT_RES) &&
		    (p->end >> PAGE_SHIFT_RES) >= ((addr + size - 1) >> PAGE_SHIFT_RES))
			continue;
		if (p->flags & IORES_BUSY)
			continue;
		printk(KERN_WARNING "resource sanity check: requesting [mem %#010llx-%#010llx], which spans more than %s %pR\n",
		       static_cast<unsigned long long>(addr),
		       static_cast<unsigned long long>(addr + size - 1), p->name, p);
		err = -1;
		break;
	}
	read_unlock(&resource_lock);
	return err;
}

static int __init strict_iomem(char *str)
{
	if (strstr(str, "relaxed"))
		strict_iomem_checks = 0;
	if (strstr(str, "strict"))
		strict_iomem_checks = 1;
	return 1;
}
__setup("iomem=", strict_iomem);
