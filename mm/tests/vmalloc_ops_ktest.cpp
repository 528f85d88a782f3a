// Reading and writing vmalloc memory through the page tables, mapping a
// user-mappable area into a user mapping, and the per-area report.
#include <korva/errno.h>
#include <korva/kstd.h>
#include <korva/ktest.h>
#include <korva/mm_types.h>
#include <korva/mmzone.h>
#include <korva/sched.h>
#include <korva/seq_buf.h>
#include <korva/slab.h>
#include <korva/sprintf.h>
#include <korva/string.h>
#include <korva/mm_pgtable_interim.h>
#include <korva/vmalloc.h>

KTEST(vmalloc_ops, vread_vwrite_holes_and_beyond)
{
	auto *p = static_cast<unsigned char *>(vmalloc(2 * 4096));
	KASSERT_NE(p, nullptr);
	for (int i = 0; i < 2 * 4096; i++)
		p[i] = static_cast<unsigned char>(i * 7 + 1);

	// Starting 16 bytes below the area (a guard page or free space): the
	// hole reads as zeros, then the area's bytes across its page boundary.
	unsigned char buf[4096 + 64];
	memset(buf, 0xee, sizeof(buf));
	char *from = reinterpret_cast<char *>(p) - 16;
	KEXPECT_EQ(vread(reinterpret_cast<char *>(buf), from, sizeof(buf)), static_cast<long>(sizeof(buf)));
	bool hole_zero = true, data_ok = true;
	for (int i = 0; i < 16; i++)
		hole_zero &= buf[i] == 0;
	for (unsigned i = 16; i < sizeof(buf); i++)
		data_ok &= buf[i] == p[i - 16];
	KEXPECT_TRUE(hole_zero);
	KEXPECT_TRUE(data_ok);

	// The guard page after the area reads as zeros too.
	memset(buf, 0xee, 64);
	KEXPECT_EQ(vread(reinterpret_cast<char *>(buf), reinterpret_cast<char *>(p) + 2 * 4096 - 32, 64), 64l);
	KEXPECT_EQ(buf[31], p[2 * 4096 - 1]);
	KEXPECT_EQ(buf[32], 0);
	KEXPECT_EQ(buf[63], 0);

	// Writing skips the hole and lands in the area.
	unsigned char src[48];
	memset(src, 0xab, sizeof(src));
	KEXPECT_EQ(vwrite(reinterpret_cast<char *>(src), from, sizeof(src)), 48l);
	KEXPECT_EQ(p[0], 0xab);
	KEXPECT_EQ(p[31], 0xab);
	KEXPECT_EQ(p[32], static_cast<unsigned char>(32 * 7 + 1));

	// Above every area of the window nothing is produced or written.
	memset(buf, 0xee, 64);
	char *above = reinterpret_cast<char *>(MODULES_VADDR);
	KEXPECT_EQ(vread(reinterpret_cast<char *>(buf), above, 64), 0l);
	KEXPECT_EQ(buf[0], 0xee);
	KEXPECT_EQ(vwrite(reinterpret_cast<char *>(src), above, 48), 0l);
	vfree(p);
}

KTEST(vmalloc_ops, remap_checks_and_maps_user_areas)
{
	void *plain = vmalloc(4 * 4096);
	void *user = vmalloc_user(4 * 4096);
	KASSERT_TRUE(plain && user);
	page *got[4] = {};
	vm_area_struct vma = {};
	vma.vm_start = 0x400000;
	vma.vm_end = 0x400000 + 2 * 4096;
	vma.vm_private_data = got;
	struct {
		void *kaddr;
		unsigned long uaddr, pgoff, size;
		int result;
	} cases[] = {
		{plain, 0x400000, 0, 4096, -EINVAL},           // not user-mappable
		{user, 0x400001, 0, 4096, -EINVAL},            // user address unaligned
		{static_cast<char *>(user) + 8, 0x400000, 0, 4096, -EINVAL},
		{user, 0x400000, 4, 4096, -EINVAL},            // past the usable size
		{user, 0x400000, 3, 4097, -EINVAL},
		{user, 0x400000, ~0ul / 2, 4096, -EINVAL},     // offset overflows
		{user, 0x400000, 0, ~0ul, -EINVAL},            // size overflows
	};
	for (auto &c : cases)
		KEXPECT_EQ(remap_vmalloc_range_partial(&vma, c.uaddr, c.kaddr, c.pgoff, c.size), c.result);
	KEXPECT_EQ(vma.vm_flags, 0ul);
	KEXPECT_EQ(remap_vmalloc_range(&vma, user, 2), 0);
	KEXPECT_EQ(got[0], vmalloc_to_page(static_cast<char *>(user) + 2 * 4096));
	KEXPECT_EQ(got[1], vmalloc_to_page(static_cast<char *>(user) + 3 * 4096));
	KEXPECT_EQ(vma.vm_flags, VM_DONTEXPAND | VM_DONTDUMP);
	vfree(plain);
	vfree(user);
}

KTEST(vmalloc_ops, vmallocinfo_reports_each_area)
{
	void *p = vmalloc(1);
	KASSERT_NE(p, nullptr);
	const unsigned size = 256 * 1024;
	auto *text = static_cast<char *>(vmalloc(size));
	KASSERT_NE(text, nullptr);
	seq_buf m;
	seq_buf_init(&m, text, size);
	vmallocinfo_show(&m);
	text[kstd::min(m.len, static_cast<size_t>(size - 1))] = 0;
	// Our area's line: 8 KiB of space (one page and the guard), one page,
	// a vmalloc area, its page on some node.
	char head[40];
	snprintf(head, sizeof(head), "0x%pK-", p); // hashed as in the report
	const char *line = strstr(text, head);
	KASSERT_NE(line, nullptr);
	const char *eol = strchr(line, '\n');
	KASSERT_NE(eol, nullptr);
	char one[256] = {};
	memcpy(one, line, kstd::min(static_cast<unsigned long>(eol - line), sizeof(one) - 1));
	KEXPECT_NE(strstr(one, "    8192 "), nullptr);
	KEXPECT_NE(strstr(one, " pages=1 vmalloc N"), nullptr);
	KEXPECT_NE(strstr(one, "=1"), nullptr);
	// A one-page area's page array is a slab object, not "vpages".
	KEXPECT_EQ(strstr(one, "vpages"), nullptr);
	vfree(text);
	vfree(p);
}

namespace {
page *map_pages[65];

bool all_pages(void)
{
	for (auto &p : map_pages)
		if (!p && !(p = alloc_page(GFP_KERNEL)))
			return false;
	return true;
}
} // namespace

KTEST(vmalloc_ops, vm_map_ram_blocks_fill_free_and_retire)
{
	KASSERT_TRUE(all_pages());
	u64 prot = vmalloc_prot_kernel();
	migrate_disable(); // one CPU's block queue throughout
	vm_unmap_aliases(); // retire what earlier users left unmapped

	// 65 pages take a range of their own.
	void *big = vm_map_ram(map_pages, 65, NUMA_NO_NODE, prot);
	KASSERT_NE(big, nullptr);
	KEXPECT_EQ(vmalloc_to_page(static_cast<char *>(big) + 64 * 4096), map_pages[64]);
	vm_unmap_ram(big, 65);

	// Four 64-page requests fill one 1 MiB block, in order.
	char *m[5];
	for (auto &x : m) {
		x = static_cast<char *>(vm_map_ram(map_pages, 64, NUMA_NO_NODE, prot));
		KASSERT_NE(x, nullptr);
	}
	KEXPECT_EQ(reinterpret_cast<unsigned long>(m[0]) % (1ul << 20), 0ul);
	for (int i = 1; i < 4; i++)
		KEXPECT_EQ(m[i], m[0] + i * 64 * 4096);
	KEXPECT_TRUE(m[4] < m[0] || m[4] >= m[0] + (1ul << 20)); // the full block left the queue
	KEXPECT_EQ(vmalloc_to_page(m[2] + 5 * 4096), map_pages[5]);
	vmap_area *block = find_vmap_area(reinterpret_cast<unsigned long>(m[0]));
	KASSERT_NE(block, nullptr);
	KEXPECT_EQ(block->va_end - block->va_start, 1ul << 20);

	// Unmapping all four frees the block; the purge drops its range.
	for (int i = 0; i < 4; i++)
		vm_unmap_ram(m[i], 64);
	KEXPECT_EQ(vmalloc_to_page(m[1]), nullptr);
	vm_unmap_aliases();
	KEXPECT_EQ(find_vmap_area(reinterpret_cast<unsigned long>(m[0])), nullptr);

	// m[4]'s block has 192 pages free; once its only piece is unmapped
	// nothing in it is mapped and vm_unmap_aliases retires it.
	KEXPECT_NE(find_vmap_area(reinterpret_cast<unsigned long>(m[4])), nullptr);
	vm_unmap_ram(m[4], 64);
	vm_unmap_aliases();
	KEXPECT_EQ(find_vmap_area(reinterpret_cast<unsigned long>(m[4])), nullptr);
	migrate_enable();
	for (auto &p : map_pages) {
		__free_page(p);
		p = nullptr;
	}
}

namespace {
struct apply_count {
	int calls;
	int fail_at;
	unsigned long last;
};
int count_pte(u64 *, page *, unsigned long addr, void *data)
{
	auto *c = static_cast<apply_count *>(data);
	c->last = addr;
	return ++c->calls == c->fail_at ? -EIO : 0;
}
} // namespace

KTEST(vmalloc_ops, alloc_vm_area_gives_tables_without_pages)
{
	u64 *ptes[3] = {};
	vm_struct *area = alloc_vm_area(3 * 4096, ptes);
	KASSERT_NE(area, nullptr);
	KEXPECT_EQ(area->flags & VM_IOREMAP, VM_IOREMAP);
	auto base = reinterpret_cast<unsigned long>(area->addr);
	bool empty = true;
	for (u64 *pte : ptes)
		empty &= pte && *pte == 0;
	KEXPECT_TRUE(empty);
	KEXPECT_EQ(vmalloc_to_page(area->addr), nullptr);

	// The entries handed out are the ones that map the area: a page
	// written into the second shows through the area's second page.
	page *pg = alloc_page(GFP_KERNEL);
	KASSERT_NE(pg, nullptr);
	memset(page_address(pg), 0x5a, 4096);
	*ptes[1] = (static_cast<u64>(page_to_pfn(pg)) << 12) | vmalloc_prot_kernel();
	KEXPECT_EQ(vmalloc_to_page(reinterpret_cast<void *>(base + 4096)), pg);
	KEXPECT_EQ(reinterpret_cast<unsigned char *>(base)[4096 + 100], 0x5a);
	*ptes[1] = 0;
	flush_tlb_kernel_range(base + 4096, base + 2 * 4096);
	free_vm_area(area);
	__free_page(pg);

	// Without an array the tables are made all the same.
	area = alloc_vm_area(4096, nullptr);
	KASSERT_NE(area, nullptr);
	free_vm_area(area);
}

KTEST(vmalloc_ops, apply_to_page_range_walk_and_refusals)
{
	vm_struct *area = get_vm_area(4 * 4096, VM_IOREMAP);
	KASSERT_NE(area, nullptr);
	auto base = reinterpret_cast<unsigned long>(area->addr);
	struct {
		unsigned long size;
		int fail_at;
		int want_ret;
		int want_calls;
	} cases[] = {
		{4 * 4096, 0, 0, 4},     // every entry, in order
		{4 * 4096, 2, -EIO, 2},  // the first error stops the walk
		{0, 0, -EINVAL, 0},      // an empty range is refused
	};
	for (auto &c : cases) {
		apply_count n = {0, c.fail_at, 0};
		KEXPECT_EQ(apply_to_page_range(&init_mm, base, c.size, count_pte, &n), c.want_ret);
		KEXPECT_EQ(n.calls, c.want_calls);
		if (c.want_calls)
			KEXPECT_EQ(n.last, base + (c.want_calls - 1) * 4096ul);
	}
	free_vm_area(area);
}
