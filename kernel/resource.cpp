// The resource tree: claiming, inserting, resizing and allocating ranges,
// and busy regions that drivers request.
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/ioport.h>
#include <korva/kstd.h>
#include <korva/kstrtox.h>
#include <korva/mm_types.h>
#include <korva/mmzone.h>
#include <korva/spinlock.h>
#include <korva/rwlock.h>
#include <korva/sched.h>
#include <korva/wait.h>
#include <korva/printk.h>
#include <korva/slab.h>
#include <korva/string.h>
#include <korva/bug.h>

resource ioport_resource = {0, 0xffff, "PCI IO", IORES_TYPE_IO, 0, nullptr, nullptr, nullptr};
resource iomem_resource = {0, ~0ull, "PCI mem", IORES_TYPE_MEM, 0, nullptr, nullptr, nullptr};

// Walks of every tree take it for reading, changes for writing. It sleeps
// in this configuration: no tree operation runs in hard-interrupt context.
DEFINE_RWLOCK(resource_lock);
static DECLARE_WAIT_QUEUE_HEAD(muxed_resource_wait);
struct [[nodiscard]] resource_guard {
	resource_guard() { write_lock(&resource_lock); }
	~resource_guard() { write_unlock(&resource_lock); }
	resource_guard(const resource_guard &) = delete;
	resource_guard &operator=(const resource_guard &) = delete;
};

// Nodes that do not live in slab memory (taken from the boot allocator
// before the slab caches existed, or static ones such as the "reserve="
// nodes) cannot be given to kfree: freeing keeps them here, linked through
// sibling, and allocation reuses them first.
static resource *bootmem_resource_free;
static DEFINE_SPINLOCK(bootmem_resource_lock);

static bool resource_in_slab(const resource *res)
{
#ifdef KORVA_HOST
	// Host programs allocate from the host's heap, outside the memory map.
	(void)res;
	return true;
#else
	return PageSlab(compound_head(virt_to_page(res)));
#endif
}

static resource *alloc_resource(gfp_t flags)
{
	resource *res;
	spin_lock(&bootmem_resource_lock);
	res = bootmem_resource_free;
	if (res)
		bootmem_resource_free = res->sibling;
	spin_unlock(&bootmem_resource_lock);
	if (res) {
		memset(res, 0, sizeof(*res));
		return res;
	}
	return static_cast<resource *>(kzalloc(sizeof(resource), flags));
}

static void free_resource(resource *res)
{
	if (!res)
		return;
	if (resource_in_slab(res)) {
		kfree(res);
		return;
	}
	spin_lock(&bootmem_resource_lock);
	res->sibling = bootmem_resource_free;
	bootmem_resource_free = res;
	spin_unlock(&bootmem_resource_lock);
}

static resource *__request_resource(resource *root, resource *n)
{
	resource_size_t start = n->start, end = n->end;
	if (end < start)
		return root;
	if (start < root->start || end > root->end)
		return root;
	resource **p = &root->child;
	for (;;) {
		resource *tmp = *p;
		if (!tmp || tmp->start > end) {
			n->sibling = tmp;
			*p = n;
			n->parent = root;
			return nullptr;
		}
		p = &tmp->sibling;
		if (tmp->end < start)
			continue;
		return tmp;
	}
}

static int __release_resource(resource *old, bool release_child)
{
	if (!old->parent)
		return -EINVAL;
	resource **p = &old->parent->child;
	for (;;) {
		resource *tmp = *p;
		if (!tmp)
			break;
		if (tmp == old) {
			if (release_child || !tmp->child) {
				*p = tmp->sibling;
			} else {
				// The children take the node's place, in order.
				resource *chd;
				for (chd = tmp->child;; chd = chd->sibling) {
					chd->parent = tmp->parent;
					if (!chd->sibling)
						break;
				}
				*p = tmp->child;
				chd->sibling = tmp->sibling;
			}
			old->parent = nullptr;
			return 0;
		}
		p = &tmp->sibling;
	}
	return -EINVAL;
}

static void __release_child_resources(resource *r)
{
	resource *p = r->child;
	r->child = nullptr;
	while (p) {
		resource *tmp = p;
		p = p->sibling;
		tmp->parent = nullptr;
		tmp->sibling = nullptr;
		__release_child_resources(tmp);
		pr_debug("release child resource %pR\n", tmp);
		resource_size_t size = resource_size(tmp);
		tmp->start = 0;
		tmp->end = size - 1;
	}
}

void release_child_resources(resource *r)
{
	resource_guard g;
	__release_child_resources(r);
}

resource *request_resource_conflict(resource *root, resource *n)
{
	resource_guard g;
	return __request_resource(root, n);
}

int request_resource(resource *root, resource *n)
{
	return request_resource_conflict(root, n) ? -EBUSY : 0;
}

int release_resource(resource *old)
{
	resource_guard g;
	return __release_resource(old, true);
}

int remove_resource(resource *old)
{
	resource_guard g;
	return __release_resource(old, false);
}

static resource *__insert_resource(resource *parent, resource *n)
{
	resource *first, *next;

	for (;; parent = first) {
		first = __request_resource(parent, n);
		if (!first)
			return first;
		if (first == parent)
			return first;
		if (WARN_ON(first == n)) // duplicate insertion
			return first;
		if (first->start > n->start || first->end < n->end)
			break;
		if (first->start == n->start && first->end == n->end)
			break;
	}

	for (next = first;; next = next->sibling) {
		if (next->start < n->start || next->end > n->end)
			return next;
		if (!next->sibling)
			break;
		if (next->sibling->start > n->end)
			break;
	}

	// The new node adopts first .. next as its children.
	n->parent = parent;
	n->sibling = next->sibling;
	n->child = first;
	next->sibling = nullptr;
	for (next = first; next; next = next->sibling)
		next->parent = n;

	if (parent->child == first) {
		parent->child = n;
	} else {
		next = parent->child;
		while (next->sibling != first)
			next = next->sibling;
		next->sibling = n;
	}
	return nullptr;
}

resource *insert_resource_conflict(resource *parent, resource *n)
{
	resource_guard g;
	return __insert_resource(parent, n);
}

int insert_resource(resource *parent, resource *n)
{
	return insert_resource_conflict(parent, n) ? -EBUSY : 0;
}

void insert_resource_expand_to_fit(resource *root, resource *n)
{
	if (n->parent)
		return;
	resource_guard g;
	for (;;) {
		resource *conflict = __insert_resource(root, n);
		if (!conflict || conflict == root)
			break;
		if (conflict->start < n->start)
			n->start = conflict->start;
		if (conflict->end > n->end)
			n->end = conflict->end;
		printk("Expanded resource %s due to conflict with %s\n", n->name, conflict->name);
	}
}

static int __adjust_resource(resource *res, resource_size_t start, resource_size_t size)
{
	resource *tmp, *parent = res->parent;
	resource_size_t end = start + size - 1;

	if (!parent)
		goto skip;
	if (start < parent->start || end > parent->end)
		return -EBUSY;
	if (res->sibling && res->sibling->start <= end)
		return -EBUSY;
	tmp = parent->child;
	if (tmp != res) {
		while (tmp->sibling != res)
			tmp = tmp->sibling;
		if (start <= tmp->end)
			return -EBUSY;
	}
skip:
	for (tmp = res->child; tmp; tmp = tmp->sibling)
		if (tmp->start < start || tmp->end > end)
			return -EBUSY;
	res->start = start;
	res->end = end;
	return 0;
}

int adjust_resource(resource *res, resource_size_t start, resource_size_t size)
{
	resource_guard g;
	return __adjust_resource(res, start, size);
}

struct resource_constraint {
	resource_size_t min, max, align;
	resource_alignf alignf;
	void *alignf_data;
};

static resource_size_t simple_align_resource(void *, const resource *avail, resource_size_t,
					     resource_size_t)
{
	return avail->start;
}

// INTERIM (docs/interim.md): the platform removes no reserved areas from
// the gaps until the architecture set-up provides them.
static void arch_remove_reservations(resource *) {}

static void resource_clip(resource *res, resource_size_t min, resource_size_t max)
{
	if (res->start < min)
		res->start = min;
	if (res->end > max)
		res->end = max;
}

static int __find_resource(resource *root, resource *old, resource *n, resource_size_t size,
			   resource_constraint *constraint)
{
	resource *that = root->child;
	resource tmp = *n, avail, alloc;

	tmp.start = root->start;
	// A first child at the root's start leaves no gap before it.
	if (that && that->start == root->start) {
		tmp.start = (that == old) ? old->start : that->end + 1;
		that = that->sibling;
	}

	for (;;) {
		if (that)
			tmp.end = (that == old) ? that->end : that->start - 1;
		else
			tmp.end = root->end;

		if (tmp.end < tmp.start)
			goto next;

		resource_clip(&tmp, constraint->min, constraint->max);
		arch_remove_reservations(&tmp);

		avail.start = (tmp.start + constraint->align - 1) & ~(constraint->align - 1);
		if (avail.start < tmp.start)
			goto next; // overflow
		avail.end = tmp.end;
		avail.flags = n->flags & ~IORES_UNSET;
		if (avail.start >= tmp.start) {
			alloc.flags = avail.flags;
			alloc.start = constraint->alignf(constraint->alignf_data, &avail, size,
							 constraint->align);
			alloc.end = alloc.start + size - 1;
			if (alloc.start <= alloc.end && resource_contains(&avail, &alloc)) {
				n->start = alloc.start;
				n->end = alloc.end;
				return 0;
			}
		}
next:
		if (!that || that->end == root->end)
			break;
		if (that != old)
			tmp.start = that->end + 1;
		that = that->sibling;
	}
	return -EBUSY;
}

static int reallocate_resource(resource *root, resource *old, resource_size_t newsize,
			       resource_constraint *constraint)
{
	resource n = *old;
	resource_guard g;

	int err = __find_resource(root, old, &n, newsize, constraint);
	if (err)
		return err;
	if (resource_contains(&n, old)) {
		old->start = n.start;
		old->end = n.end;
		return 0;
	}
	if (old->child)
		return -EBUSY;
	if (resource_contains(old, &n)) {
		old->start = n.start;
		old->end = n.end;
	} else {
		__release_resource(old, true);
		*old = n;
		resource *conflict = __request_resource(root, old);
		BUG_ON(conflict);
	}
	return 0;
}

int allocate_resource(resource *root, resource *n, resource_size_t size, resource_size_t min,
		      resource_size_t max, resource_size_t align, resource_alignf alignf,
		      void *alignf_data)
{
	resource_constraint constraint;
	if (!alignf)
		alignf = simple_align_resource;
	constraint = {min, max, align, alignf, alignf_data};

	if (n->parent)
		return reallocate_resource(root, n, size, &constraint);

	resource_guard g;
	int err = __find_resource(root, nullptr, n, size, &constraint);
	if (err >= 0 && __request_resource(root, n))
		err = -EBUSY;
	return err;
}

resource *lookup_resource(resource *root, resource_size_t start)
{
	read_lock(&resource_lock);
	resource *res = root->child;
	while (res && res->start != start)
		res = res->sibling;
	read_unlock(&resource_lock);
	return res;
}

resource_size_t resource_alignment(resource *res)
{
	switch (res->flags & (IORES_SIZEALIGN | IORES_STARTALIGN)) {
	case IORES_SIZEALIGN:
		return resource_size(res);
	case IORES_STARTALIGN:
		return res->start;
	default:
		return 0;
	}
}

resource *__request_region(resource *parent, resource_size_t start, resource_size_t n,
			   const char *name, int flags)
{
	resource *res = alloc_resource(GFP_KERNEL);
	if (!res)
		return nullptr;
	res->name = name;
	res->start = start;
	res->end = start + n - 1;

	write_lock(&resource_lock);
	for (;;) {
		res->flags = resource_type(parent) | (parent->flags & IORES_SYSRAM);
		res->flags |= IORES_BUSY | static_cast<unsigned long>(static_cast<unsigned>(flags));
		res->desc = parent->desc;

		resource *conflict = __request_resource(parent, res);
		if (!conflict)
			break;
		if (conflict != parent && !(conflict->flags & IORES_BUSY)) {
			parent = conflict;
			continue;
		}
		if ((conflict->flags & flags & IORES_MUXED) != 0) {
			// Shared in turn: wait for the holder to release it. The
			// sleep is prepared before the lock is dropped, so a
			// release in between cannot be missed.
			DEFINE_WAIT(wait);
			prepare_to_wait(&muxed_resource_wait, &wait, TASK_UNINTERRUPTIBLE);
			write_unlock(&resource_lock);
			schedule();
			finish_wait(&muxed_resource_wait, &wait);
			write_lock(&resource_lock);
			continue;
		}
		free_resource(res);
		res = nullptr;
		break;
	}
	write_unlock(&resource_lock);
	return res;
}

void __release_region(resource *parent, resource_size_t start, resource_size_t n)
{
	resource_size_t end = start + n - 1;
	write_lock(&resource_lock);
	{
		resource **p = &parent->child;
		for (;;) {
			resource *res = *p;
			if (!res)
				break;
			if (res->start <= start && res->end >= end) {
				if (!(res->flags & IORES_BUSY)) {
					p = &res->child;
					continue;
				}
				if (res->start != start || res->end != end)
					break;
				*p = res->sibling;
				write_unlock(&resource_lock);
				if (res->flags & IORES_MUXED)
					wake_up(&muxed_resource_wait);
				free_resource(res);
				return;
			}
			p = &res->sibling;
		}
	}
	write_unlock(&resource_lock);
	printk(KERN_WARNING "Trying to free nonexistent resource <%016llx-%016llx>\n",
	       static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
}

int release_mem_region_adjustable(resource *parent, resource_size_t start, resource_size_t size)
{
	resource_size_t end = start + size - 1;
	if (parent->start > start || parent->end < end)
		return -EINVAL;

	resource *new_res = alloc_resource(GFP_KERNEL);
	int ret = -EINVAL;
	{
		resource_guard g;
		resource **p = &parent->child;
		resource *res;
		while ((res = *p)) {
			if (res->start >= end)
				break;
			if (res->start > start || res->end < end) {
				p = &res->sibling;
				continue;
			}
			if (!(res->flags & IORES_TYPE_MEM))
				break;
			if (!(res->flags & IORES_BUSY)) {
				p = &res->child;
				continue;
			}
			if (res->start == start && res->end == end) {
				*p = res->sibling;
				free_resource(res);
				ret = 0;
			} else if (res->start == start && res->end != end) {
				ret = __adjust_resource(res, end + 1, res->end - end);
			} else if (res->start != start && res->end == end) {
				ret = __adjust_resource(res, res->start, start - res->start);
			} else {
				if (!new_res) {
					ret = -ENOMEM;
					break;
				}
				new_res->name = res->name;
				new_res->start = end + 1;
				new_res->end = res->end;
				new_res->flags = res->flags;
				new_res->desc = res->desc;
				new_res->parent = res->parent;
				new_res->sibling = res->sibling;
				new_res->child = nullptr;
				ret = __adjust_resource(res, res->start, start - res->start);
				if (ret)
					break;
				res->sibling = new_res;
				new_res = nullptr;
			}
			break;
		}
	}
	free_resource(new_res);
	return ret;
}

static void __reserve_region_with_split(resource *root, resource_size_t start,
					resource_size_t end, const char *name)
{
	resource *parent = root, *conflict;
	resource *res = alloc_resource(GFP_ATOMIC);
	resource *next_res = nullptr;
	if (!res)
		return;
	res->name = name;
	res->start = start;
	res->end = end;
	res->flags = resource_type(parent) | IORES_BUSY;
	res->desc = IORES_DESC_NONE;

	for (;;) {
		conflict = __request_resource(parent, res);
		if (!conflict) {
			if (!next_res)
				break;
			res = next_res;
			next_res = nullptr;
			continue;
		}
		if (conflict->start <= res->start && conflict->end >= res->end) {
			free_resource(res);
			WARN_ON(next_res);
			break;
		}
		if (conflict->start > res->start) {
			end = res->end;
			res->end = conflict->start - 1;
			if (conflict->end < end) {
				next_res = alloc_resource(GFP_ATOMIC);
				if (!next_res) {
					free_resource(res);
					break;
				}
				next_res->name = name;
				next_res->start = conflict->end + 1;
				next_res->end = end;
				next_res->flags = resource_type(parent) | IORES_BUSY;
				next_res->desc = IORES_DESC_NONE;
			}
		} else {
			res->start = conflict->end + 1;
		}
	}
}

void reserve_region_with_split(resource *root, resource_size_t start, resource_size_t end,
			       const char *name)
{
	int abort = 0;
	{
		resource_guard g;
		if (root->start > start || root->end < end) {
			pr_err("resource: requested range [0x%llx-0x%llx] not in root %pr\n",
			       static_cast<unsigned long long>(start),
			       static_cast<unsigned long long>(end), root);
			if (start > root->end || end < root->start) {
				abort = 1;
			} else {
				if (end > root->end)
					end = root->end;
				if (start < root->start)
					start = root->start;
				pr_err("resource: fixing request to [0x%llx-0x%llx]\n",
				       static_cast<unsigned long long>(start),
				       static_cast<unsigned long long>(end));
			}
			dump_stack();
		}
		if (!abort)
			__reserve_region_with_split(root, start, end, name);
	}
}

resource_entry *resource_list_create_entry(resource *res, size_t extra_size)
{
	auto *entry = static_cast<resource_entry *>(kzalloc(sizeof(resource_entry) + extra_size,
							       GFP_KERNEL));
	if (entry) {
		INIT_LIST_HEAD(&entry->node);
		entry->res = res ? res : &entry->__res;
	}
	return entry;
}

void resource_list_free(list_head *head)
{
	while (!list_empty(head)) {
		resource_entry *entry = list_entry_of(head->next, &resource_entry::node);
		list_del(&entry->node);
		kfree(entry);
	}
}

constexpr int MAXRESERVE = 4;
static resource reserve[MAXRESERVE];

static int __init reserve_setup(char *str)
{
	static int reserved;
	for (;;) {
		unsigned int io_start, io_num;
		int x = reserved;
		resource *parent;

		if (get_option(&str, reinterpret_cast<int *>(&io_start)) != 2)
			break;
		if (get_option(&str, reinterpret_cast<int *>(&io_num)) == 0)
			break;
		if (x < MAXRESERVE) {
			resource *res = reserve + x;
			if (io_start < 0x10000) {
				res->flags = IORES_TYPE_IO;
				parent = &ioport_resource;
			} else {
				res->flags = IORES_TYPE_MEM;
				parent = &iomem_resource;
			}
			res->name = "reserved";
			res->start = io_start;
			res->end = io_start + io_num - 1;
			res->flags |= IORES_BUSY;
			res->desc = IORES_DESC_NONE;
			res->child = nullptr;
			if (request_resource(parent, res) == 0)
				reserved = x + 1;
		}
	}
	return 1;
}
__setup("reserve=", reserve_setup);
