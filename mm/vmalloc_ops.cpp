// Access to vmalloc memory through its page tables: reading and writing a
// range of the window (holes read as zeros), mapping a user-mappable area
// into a user mapping, and the per-area report behind "vmallocinfo".
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/kstd.h>
#include <korva/mm_types.h>
#include <korva/mmzone.h>
#include <korva/nodemask.h>
#include <korva/seq_buf.h>
#include <korva/string.h>
#include <korva/mm_pgtable_interim.h>
#include <korva/vmalloc.h>

namespace {
constexpr unsigned long PAGE_SZ = 4096;

// Page by page through the page tables; a page not mapped reads as zeros.
void aligned_vread(char *buf, char *addr, unsigned long count)
{
	while (count) {
		unsigned long offset = reinterpret_cast<unsigned long>(addr) & (PAGE_SZ - 1);
		unsigned long length = kstd::min(PAGE_SZ - offset, count);
		page *p = vmalloc_to_page(addr);
		if (p)
			memcpy(buf, static_cast<char *>(page_address(p)) + offset, length);
		else
			memset(buf, 0, length);
		addr += length;
		buf += length;
		count -= length;
	}
}

// A page not mapped is not written.
void aligned_vwrite(const char *buf, char *addr, unsigned long count)
{
	while (count) {
		unsigned long offset = reinterpret_cast<unsigned long>(addr) & (PAGE_SZ - 1);
		unsigned long length = kstd::min(PAGE_SZ - offset, count);
		page *p = vmalloc_to_page(addr);
		if (p)
			memcpy(static_cast<char *>(page_address(p)) + offset, buf, length);
		addr += length;
		buf += length;
		count -= length;
	}
}

struct vcopy {
	char *buf;
	char *addr;
	unsigned long count;
	bool write;
	bool wrote; // vwrite: some area was written
};

void vcopy_area(vmap_area *va, void *arg)
{
	auto *c = static_cast<vcopy *>(arg);
	if (!c->count || !(va->flags & VM_VM_AREA))
		return;
	vm_struct *vm = va->vm;
	char *vaddr = static_cast<char *>(vm->addr);
	char *vend = vaddr + get_vm_area_size(vm);
	if (c->addr >= vend)
		return;
	// The hole below the area.
	if (c->addr < vaddr) {
		unsigned long hole = kstd::min(static_cast<unsigned long>(vaddr - c->addr), c->count);
		if (!c->write)
			memset(c->buf, 0, hole);
		c->buf += hole;
		c->addr += hole;
		c->count -= hole;
		if (!c->count)
			return;
	}
	unsigned long n = kstd::min(static_cast<unsigned long>(vend - c->addr), c->count);
	if (vm->flags & VM_IOREMAP) {
		// Device registers are never touched here: a hole.
		if (!c->write)
			memset(c->buf, 0, n);
	} else if (c->write) {
		aligned_vwrite(c->buf, c->addr, n);
		c->wrote = true;
	} else {
		aligned_vread(c->buf, c->addr, n);
	}
	c->buf += n;
	c->addr += n;
	c->count -= n;
}

unsigned long clamp_count(const char *addr, unsigned long count)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	if (a + count < count)
		count = -a;
	return count;
}

void show_numa_info(seq_buf *m, vm_struct *v)
{
	if (v->flags & VM_UNINITIALIZED)
		return;
	// Pairs with the barrier before the not-initialised flag is cleared.
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	unsigned counters[MAX_NUMNODES] = {};
	for (unsigned nr = 0; nr < v->nr_pages; nr++)
		counters[page_to_nid(v->pages[nr])]++;
	int nid;
	for_each_node_state(nid, N_NORMAL_MEMORY)
		if (counters[nid])
			seq_buf_printf(m, " N%u=%u", static_cast<unsigned>(nid), counters[nid]);
}

void show_area(vmap_area *va, void *arg)
{
	auto *m = static_cast<seq_buf *>(arg);
	void *start = reinterpret_cast<void *>(va->va_start);
	void *end = reinterpret_cast<void *>(va->va_end);
	if (!(va->flags & VM_VM_AREA)) {
		seq_buf_printf(m, "0x%pK-0x%pK %7ld %s\n", start, end,
			       static_cast<long>(va->va_end - va->va_start),
			       (va->flags & VM_LAZY_FREE) ? "unpurged vm_area" : "vm_map_ram");
		return;
	}
	vm_struct *v = va->vm;
	seq_buf_printf(m, "0x%pK-0x%pK %7ld", v->addr, static_cast<char *>(v->addr) + v->size,
		       static_cast<long>(v->size));
	if (v->caller)
		seq_buf_printf(m, " %pS", v->caller);
	if (v->nr_pages)
		seq_buf_printf(m, " pages=%d", static_cast<int>(v->nr_pages));
	if (v->phys_addr)
		seq_buf_printf(m, " phys=%pa", &v->phys_addr);
	if (v->flags & VM_IOREMAP)
		seq_buf_printf(m, " ioremap");
	if (v->flags & VM_ALLOC)
		seq_buf_printf(m, " vmalloc");
	if (v->flags & VM_MAP)
		seq_buf_printf(m, " vmap");
	if (v->flags & VM_USERMAP)
		seq_buf_printf(m, " user");
	if (is_vmalloc_addr(v->pages))
		seq_buf_printf(m, " vpages");
	show_numa_info(m, v);
	seq_buf_printf(m, "\n");
}
} // namespace

long vread(char *buf, char *addr, unsigned long count)
{
	count = clamp_count(addr, count);
	vcopy c = {buf, addr, count, false, false};
	vmap_area_walk(vcopy_area, &c);
	if (c.buf == buf)
		return 0;
	// What lies above every area reads as zeros too.
	if (c.count)
		memset(c.buf, 0, c.count);
	return static_cast<long>(count);
}

long vwrite(char *buf, char *addr, unsigned long count)
{
	count = clamp_count(addr, count);
	vcopy c = {buf, addr, count, true, false};
	vmap_area_walk(vcopy_area, &c);
	return c.wrote ? static_cast<long>(count) : 0;
}

int remap_vmalloc_range_partial(vm_area_struct *vma, unsigned long uaddr, void *kaddr,
				unsigned long pgoff, unsigned long size)
{
	unsigned long off;
	if (__builtin_mul_overflow(pgoff, PAGE_SZ, &off))
		return -EINVAL;
	if (size > ~0ul - (PAGE_SZ - 1))
		return -EINVAL;
	size = ALIGN_UP(size, PAGE_SZ);
	if ((uaddr | reinterpret_cast<unsigned long>(kaddr)) & (PAGE_SZ - 1))
		return -EINVAL;
	vm_struct *area = find_vm_area(kaddr);
	if (!area || !(area->flags & VM_USERMAP))
		return -EINVAL;
	unsigned long end_off;
	if (__builtin_add_overflow(off, size, &end_off) || end_off > get_vm_area_size(area))
		return -EINVAL;
	char *k = static_cast<char *>(kaddr) + off;
	for (; size; size -= PAGE_SZ, uaddr += PAGE_SZ, k += PAGE_SZ) {
		int ret = vm_insert_page(vma, uaddr, vmalloc_to_page(k));
		if (ret)
			return ret;
	}
	vma->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
	return 0;
}

int remap_vmalloc_range(vm_area_struct *vma, void *addr, unsigned long pgoff)
{
	return remap_vmalloc_range_partial(vma, vma->vm_start, addr, pgoff, vma->vm_end - vma->vm_start);
}

namespace {
// Hands each last-level entry to the caller's array, in address order.
int collect_pte(u64 *pte, page *, unsigned long, void *data)
{
	u64 ***next = static_cast<u64 ***>(data);
	if (next)
		*(*next)++ = pte;
	return 0;
}
} // namespace

vm_struct *alloc_vm_area(size_t size, u64 **ptes)
{
	vm_struct *area = get_vm_area_caller(size, VM_IOREMAP, __builtin_return_address(0));
	if (!area)
		return nullptr;
	if (apply_to_page_range(&init_mm, reinterpret_cast<unsigned long>(area->addr), size, collect_pte,
				ptes ? &ptes : nullptr)) {
		free_vm_area(area);
		return nullptr;
	}
	return area;
}

// INTERIM (docs/interim.md): no user page tables yet; the mapping records
// its pages in the array at vm_private_data.
int vm_insert_page(vm_area_struct *vma, unsigned long addr, page *pg)
{
	if (addr < vma->vm_start || addr >= vma->vm_end)
		return -EFAULT;
	auto **slots = static_cast<page **>(vma->vm_private_data);
	if (!pg || !slots)
		return -EINVAL;
	slots[(addr - vma->vm_start) / PAGE_SZ] = pg;
	return 0;
}

// INTERIM (docs/interim.md): the body of "vmallocinfo" into a buffer until
// /proc exists.
void vmallocinfo_show(seq_buf *m) { vmap_area_walk(show_area, m); }
