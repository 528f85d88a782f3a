#pragma once
// The resource tree: which ranges of the memory and I/O port spaces belong
// to what. Children lie inside their parent, siblings never overlap.
#include <korva/list.h>
#include <korva/types.h>

constexpr unsigned long IORES_TYPE_BITS = 0x00001f00;
constexpr unsigned long IORES_TYPE_IO = 0x00000100;
constexpr unsigned long IORES_TYPE_MEM = 0x00000200;
constexpr unsigned long IORES_SIZEALIGN = 0x00040000;
constexpr unsigned long IORES_STARTALIGN = 0x00080000;
constexpr unsigned long IORES_MUXED = 0x00400000;
constexpr unsigned long IORES_SYSRAM = 0x01000000;
constexpr unsigned long IORES_EXCLUSIVE = 0x08000000;
constexpr unsigned long IORES_UNSET = 0x20000000;
constexpr unsigned long IORES_BUSY = 0x80000000;

// Bus resource kinds and attributes as the printf conversions show them.
constexpr unsigned long IORESOURCE_BITS = 0x000000ff;
constexpr unsigned long IORESOURCE_TYPE_BITS = IORES_TYPE_BITS;
constexpr unsigned long IORESOURCE_IO = IORES_TYPE_IO;
constexpr unsigned long IORESOURCE_MEM = IORES_TYPE_MEM;
constexpr unsigned long IORESOURCE_REG = 0x00000300;
constexpr unsigned long IORESOURCE_IRQ = 0x00000400;
constexpr unsigned long IORESOURCE_DMA = 0x00000800;
constexpr unsigned long IORESOURCE_BUS = 0x00001000;
constexpr unsigned long IORESOURCE_PREFETCH = 0x00002000;
constexpr unsigned long IORESOURCE_SIZEALIGN = IORES_SIZEALIGN;
constexpr unsigned long IORESOURCE_STARTALIGN = IORES_STARTALIGN;
constexpr unsigned long IORESOURCE_MEM_64 = 0x00100000;
constexpr unsigned long IORESOURCE_WINDOW = 0x00200000;
constexpr unsigned long IORESOURCE_MUXED = IORES_MUXED;
constexpr unsigned long IORESOURCE_SYSRAM = IORES_SYSRAM;
constexpr unsigned long IORESOURCE_EXCLUSIVE = IORES_EXCLUSIVE;
constexpr unsigned long IORESOURCE_DISABLED = 0x10000000;
constexpr unsigned long IORESOURCE_UNSET = IORES_UNSET;
constexpr unsigned long IORESOURCE_BUSY = IORES_BUSY;

enum : unsigned long {
	IORES_DESC_NONE = 0,
	IORES_DESC_CRASH_KERNEL = 1,
	IORES_DESC_ACPI_TABLES = 2,
	IORES_DESC_ACPI_NV_STORAGE = 3,
	IORES_DESC_PERSISTENT_MEMORY = 4,
	IORES_DESC_PERSISTENT_MEMORY_LEGACY = 5,
	IORES_DESC_DEVICE_PRIVATE_MEMORY = 6,
	IORES_DESC_DEVICE_PUBLIC_MEMORY = 7,
};

struct resource {
	resource_size_t start;
	resource_size_t end;
	const char *name;
	unsigned long flags;
	unsigned long desc;
	resource *parent, *sibling, *child;
};

inline resource_size_t resource_size(const resource *res) { return res->end - res->start + 1; }
inline unsigned long resource_type(const resource *res) { return res->flags & IORES_TYPE_BITS; }
inline bool resource_contains(const resource *r1, const resource *r2)
{
	if (resource_type(r1) != resource_type(r2))
		return false;
	if (r1->flags & IORES_UNSET || r2->flags & IORES_UNSET)
		return false;
	return r1->start <= r2->start && r1->end >= r2->end;
}

extern resource ioport_resource;
extern resource iomem_resource;

typedef resource_size_t (*resource_alignf)(void *data, const resource *res,
					   resource_size_t size, resource_size_t align);

resource *request_resource_conflict(resource *root, resource *n);
int request_resource(resource *root, resource *n);
int release_resource(resource *old);
int remove_resource(resource *old);
void release_child_resources(resource *r);
resource *insert_resource_conflict(resource *parent, resource *n);
int insert_resource(resource *parent, resource *n);
void insert_resource_expand_to_fit(resource *root, resource *n);
int adjust_resource(resource *res, resource_size_t start, resource_size_t size);
int allocate_resource(resource *root, resource *n, resource_size_t size, resource_size_t min,
		      resource_size_t max, resource_size_t align, resource_alignf alignf,
		      void *alignf_data);
resource *lookup_resource(resource *root, resource_size_t start);
resource_size_t resource_alignment(resource *res);
resource *__request_region(resource *parent, resource_size_t start, resource_size_t n,
			   const char *name, int flags);
void __release_region(resource *parent, resource_size_t start, resource_size_t n);
int release_mem_region_adjustable(resource *parent, resource_size_t start, resource_size_t size);
void reserve_region_with_split(resource *root, resource_size_t start, resource_size_t end,
			       const char *name);

#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name), 0)
#define request_muxed_region(start, n, name)                                                     \
	__request_region(&ioport_resource, (start), (n), (name), IORES_MUXED)
#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name), 0)
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))

struct resource_entry {
	list_head node;
	resource *res;
	resource_size_t offset;
	resource __res;
};
resource_entry *resource_list_create_entry(resource *res, size_t extra_size);
void resource_list_free(list_head *head);

// Queries over the memory tree.
enum { REGION_INTERSECTS, REGION_DISJOINT, REGION_MIXED };
int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
			int (*func)(resource *, void *));
int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(resource *, void *));
int walk_mem_res(u64 start, u64 end, void *arg, int (*func)(resource *, void *));
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
			  int (*func)(unsigned long, unsigned long, void *));
int page_is_ram(unsigned long pfn);
int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc);
int iomem_is_exclusive(u64 addr);
int iomem_map_sanity_check(resource_size_t addr, unsigned long size);
extern int strict_iomem_checks;
