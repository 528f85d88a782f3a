// vmalloc in the running kernel: sizes across page and large-page
// boundaries, the guard page after every area, lookups and bad frees,
// frees from interrupt context handed to the deferred-free thread, and
// device mappings aligned to their size.
#include <asm/extable.h>
#include <asm/pgtable.h>
#include <korva/irq_work.h>
#include <korva/ktest.h>
#include <korva/mm_types.h>
#include <korva/preempt.h>
#include <korva/sched.h>
#include <korva/slab.h>
#include <korva/string.h>
#include <korva/vmalloc.h>

namespace {
// Reads a byte; false when the access faulted.
bool probe_read(const void *addr)
{
	int ok = 1;
	asm volatile("1:\tmovb (%1), %%al\n"
		     "\tjmp 3f\n"
		     "2:\tmovl $0, %0\n"
		     "3:\n" _ASM_EXTABLE(1b, 2b)
		     : "+r"(ok)
		     : "r"(addr)
		     : "rax", "memory");
	return ok;
}
} // namespace

KTEST(vmalloc, sizes_across_boundaries_map_and_free)
{
	const unsigned long sizes[] = {1, 4095, 4096, 4097, 65536, (2ul << 20) - 1, 2ul << 20,
				       (2ul << 20) + 4096, 3ul << 20};
	for (unsigned long size : sizes) {
		auto *p = static_cast<unsigned char *>(vmalloc(size));
		KASSERT_NE(p, nullptr);
		KEXPECT_TRUE(is_vmalloc_addr(p));
		KEXPECT_EQ(reinterpret_cast<unsigned long>(p) % 4096, 0ul);
		vm_struct *area = find_vm_area(p);
		KASSERT_NE(area, nullptr);
		unsigned long pages = (size + 4095) / 4096;
		KEXPECT_EQ(area->size, (pages + 1) * 4096); // the guard page
		KEXPECT_EQ(area->nr_pages, static_cast<unsigned>(pages));
		KEXPECT_EQ(area->flags, VM_ALLOC);
		// Every byte is usable; each page is its own frame.
		memset(p, 0x5a, size);
		KEXPECT_EQ(p[size - 1], 0x5a);
		KEXPECT_EQ(vmalloc_to_page(p), area->pages[0]);
		KEXPECT_EQ(vmalloc_to_page(p + (pages - 1) * 4096), area->pages[pages - 1]);
		// The guard page after the area is not mapped.
		KEXPECT_FALSE(probe_read(p + pages * 4096));
		KEXPECT_TRUE(probe_read(p + size - 1));
		// A page-aligned address inside the area frees the whole area.
		vfree(pages > 1 ? p + 4096 : p);
		KEXPECT_EQ(find_vm_area(p), nullptr);
	}
}

KTEST(vmalloc, zero_and_huge_requests_fail)
{
	KEXPECT_EQ(vmalloc(0), nullptr);
	KEXPECT_EQ(vmalloc(~0ul >> 4), nullptr);
	void *z = vzalloc(3 * 4096);
	KASSERT_NE(z, nullptr);
	auto *b = static_cast<unsigned char *>(z);
	KEXPECT_EQ(b[0] | b[4096] | b[3 * 4096 - 1], 0);
	vfree(z);
}

KTEST(vmalloc, bad_frees_warn_and_do_nothing)
{
	void *p = vmalloc(8192);
	KASSERT_NE(p, nullptr);
	vfree(static_cast<char *>(p) + 8); // unaligned: warning only
	KEXPECT_NE(find_vm_area(p), nullptr);
	vfree(reinterpret_cast<void *>(VMALLOC_START + (VMALLOC_WINDOW_SIZE >> 1))); // no area
	KEXPECT_NE(find_vm_area(p), nullptr);
	vfree(nullptr);
	vfree(p);
}

KTEST(vmalloc, vmap_maps_given_pages)
{
	page *pages[3];
	for (auto &pg : pages) {
		pg = alloc_page(GFP_KERNEL);
		KASSERT_NE(pg, nullptr);
		memset(page_address(pg), 0, 4096);
	}
	static_cast<char *>(page_address(pages[2]))[7] = 'k';
	auto *v = static_cast<char *>(vmap(pages, 3, VM_MAP, vmalloc_prot_kernel()));
	KASSERT_NE(v, nullptr);
	KEXPECT_EQ(v[2 * 4096 + 7], 'k');
	KEXPECT_EQ(find_vm_area(v)->flags, VM_MAP);
	vunmap(v);
	for (auto *pg : pages)
		__free_page(pg); // vunmap left the pages with their owner
}

namespace {
volatile int softirq_freed;
void *softirq_victim;
volatile bool victim_in_interrupt;
void vfree_in_irq_work(irq_work *)
{
	victim_in_interrupt = in_interrupt();
	vfree(softirq_victim);
	softirq_freed = 1;
}
irq_work vfree_work;
} // namespace

KTEST(vmalloc, vfree_in_interrupt_context_is_deferred)
{
	softirq_victim = vmalloc(4 * 4096);
	KASSERT_NE(softirq_victim, nullptr);
	softirq_freed = 0;
	init_irq_work(&vfree_work, vfree_in_irq_work);
	vfree_work.flags |= IRQ_WORK_HARD_IRQ;
	irq_work_queue(&vfree_work);
	for (int i = 0; i < 1000000 && !softirq_freed; i++)
		schedule();
	KEXPECT_TRUE(softirq_freed);
	KEXPECT_TRUE(victim_in_interrupt);
	// The deferred-free thread gets to it soon after.
	for (int i = 0; i < 1000000 && find_vm_area(softirq_victim); i++)
		schedule();
	KEXPECT_EQ(find_vm_area(softirq_victim), nullptr);
}

KTEST(vmalloc, device_mappings_aligned_to_size)
{
	// 3 MiB of the local APIC's neighbourhood; nothing is touched.
	void *io = ioremap(0xfec00000ul, 3ul << 20);
	KASSERT_NE(io, nullptr);
	KEXPECT_EQ(reinterpret_cast<unsigned long>(io) % (4ul << 20), 0ul);
	vm_struct *area = find_vm_area(io);
	KASSERT_NE(area, nullptr);
	KEXPECT_EQ(area->flags, VM_IOREMAP);
	KEXPECT_EQ(area->phys_addr, 0xfec00000ull);
	iounmap(io);
	KEXPECT_EQ(find_vm_area(io), nullptr);
}

KTEST(vmalloc, user_and_exec_variants)
{
	void *u = vmalloc_user(100);
	KASSERT_NE(u, nullptr);
	KEXPECT_EQ(find_vm_area(u)->flags, VM_ALLOC | VM_USERMAP);
	KEXPECT_EQ(static_cast<char *>(u)[99], 0);
	vfree(u);
	void *d = vmalloc_32(4096);
	KASSERT_NE(d, nullptr);
	KEXPECT_LT(page_to_pfn(vmalloc_to_page(d)), 1ul << 20);
	vfree(d);
}
