// The memory utilities: duplicating kernel memory, what maps a page, the
// address-ordered area list, and committing memory under the three
// overcommit policies.
#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/mm_types.h>
#include <korva/mman.h>
#include <korva/mmzone.h>
#include <korva/slab.h>
#include <korva/string.h>
#include <korva/mmap.h>
#include "../../lib/tests/test_user.h"
#include "../internal.h"

KTEST(mm_util, kernel_duplicates)
{
	KEXPECT_TRUE(kmemdup_nul(nullptr, 4, GFP_KERNEL) == nullptr);
	char *d = kmemdup_nul("abcdef", 3, GFP_KERNEL);
	KASSERT_TRUE(d != nullptr);
	KEXPECT_STREQ(d, "abc");
	kfree(d);
	char *s = static_cast<char *>(kmalloc(32, GFP_KERNEL));
	KASSERT_TRUE(s != nullptr);
	memset(s, 0x77, 32);
	kvfree_sensitive(s, 32);
	kvfree_sensitive(nullptr, 8);
	kvfree_sensitive(ZERO_SIZE_PTR, 8);
}

KTEST(mm_util, page_mapping_questions)
{
	page *p = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
	KASSERT_TRUE(p != nullptr);
	static int space, anon_area;
	// A file page: its address space, from the head for a tail too.
	p->mapping = &space;
	KEXPECT_TRUE(page_mapping(p) == &space);
	KEXPECT_TRUE(page_mapping(p + 1) == &space);
	KEXPECT_TRUE(page_mapping_file(p) == &space);
	KEXPECT_TRUE(page_rmapping(p) == &space);
	KEXPECT_TRUE(page_anon_vma(p) == nullptr);
	// An anonymous page: no address space; its area through the flag bits.
	p->mapping = reinterpret_cast<void *>(reinterpret_cast<unsigned long>(&anon_area) | 1);
	KEXPECT_TRUE(page_mapping(p) == nullptr);
	KEXPECT_TRUE(page_rmapping(p) == &anon_area);
	KEXPECT_TRUE(page_anon_vma(p + 1) == &anon_area);
	// Anonymous and movable: not an anonymous area.
	p->mapping = reinterpret_cast<void *>(reinterpret_cast<unsigned long>(&anon_area) | 3);
	KEXPECT_TRUE(page_anon_vma(p) == nullptr);
	p->mapping = nullptr;

	// Map counts are stored minus one; a compound page is mapped when
	// its head's compound count or any sub-page's count says so.
	KEXPECT_FALSE(page_mapped(p));
	__atomic_store_n(&p[1]._mapcount, 0, __ATOMIC_RELAXED);
	KEXPECT_TRUE(page_mapped(p));
	KEXPECT_EQ(__page_mapcount(p + 1), 1);
	__atomic_store_n(&p[1]._mapcount, -1, __ATOMIC_RELAXED);
	__atomic_store_n(&p[1].compound_mapcount, 1, __ATOMIC_RELAXED);
	KEXPECT_TRUE(page_mapped(p + 1));
	KEXPECT_EQ(__page_mapcount(p), 0);
	p->mapping = reinterpret_cast<void *>(reinterpret_cast<unsigned long>(&anon_area) | 1);
	KEXPECT_EQ(__page_mapcount(p), 2);
	p->mapping = nullptr;
	__atomic_store_n(&p[1].compound_mapcount, -1, __ATOMIC_RELAXED);
	__free_pages(p, 1);

	page *q = alloc_page(GFP_KERNEL);
	KASSERT_TRUE(q != nullptr);
	KEXPECT_FALSE(page_mapped(q));
	__atomic_store_n(&q->_mapcount, 2, __ATOMIC_RELAXED);
	KEXPECT_TRUE(page_mapped(q));
	KEXPECT_EQ(__page_mapcount(q), 3);
	page_mapcount_reset(q);
	__free_page(q);
}

KTEST(mm_util, area_list_links_in_address_order)
{
	mm_struct mm = {};
	vm_area_struct a = {0x1000, 0x2000, 0, nullptr}, b = {0x3000, 0x4000, 0, nullptr},
		       c = {0x5000, 0x6000, 0, nullptr};
	__vma_link_list(&mm, &b, nullptr, nullptr);
	__vma_link_list(&mm, &c, &b, nullptr);
	// First again: the tree parent's area becomes the successor.
	__vma_link_list(&mm, &a, nullptr, &b.vm_rb);
	KEXPECT_TRUE(mm.mmap == &a);
	KEXPECT_TRUE(a.vm_prev == nullptr && a.vm_next == &b);
	KEXPECT_TRUE(b.vm_prev == &a && b.vm_next == &c);
	KEXPECT_TRUE(c.vm_prev == &b && c.vm_next == nullptr);
}

namespace {
struct overcommit_settings {
	int mode = sysctl_overcommit_memory, ratio = sysctl_overcommit_ratio;
	unsigned long kbytes = sysctl_overcommit_kbytes;
	// Start-up sizes the reserves from free memory: the cases use the caps.
	unsigned long user_reserve = sysctl_user_reserve_kbytes, admin_reserve = sysctl_admin_reserve_kbytes;
	int caps = (sysctl_user_reserve_kbytes = 1ul << 17, sysctl_admin_reserve_kbytes = 1ul << 13, 0);
	int init = vm_commit_init();
	~overcommit_settings()
	{
		sysctl_user_reserve_kbytes = user_reserve;
		sysctl_admin_reserve_kbytes = admin_reserve;
		sysctl_overcommit_memory = mode;
		sysctl_overcommit_ratio = ratio;
		sysctl_overcommit_kbytes = kbytes;
		percpu_counter_set(&vm_committed_as, 0);
	}
};
} // namespace

KTEST(mm_util, overcommit_policies)
{
	overcommit_settings saved;
	KASSERT_EQ(saved.init, 0);
	constexpr long L = 100000;     // the strict limit: 400000 KiB
	constexpr long ADMIN = 2048;   // the admin reserve, 8192 KiB
	constexpr long HUGE_ = 1l << 40;
	mm_struct mm = {};
	mm.total_vm = 32 * 100; // a process of 3200 pages keeps 100 back
	static const struct {
		int mode;
		long pages;
		bool admin, with_mm;
		int ret;
	} cases[] = {
		{OVERCOMMIT_ALWAYS, HUGE_, false, false, 0},
		{OVERCOMMIT_GUESS, 1, true, false, 0},
		{OVERCOMMIT_GUESS, HUGE_, true, false, -ENOMEM},
		{OVERCOMMIT_NEVER, L - 1, true, false, 0},
		{OVERCOMMIT_NEVER, L, true, false, -ENOMEM},
		{OVERCOMMIT_NEVER, L - ADMIN - 1, false, false, 0},
		{OVERCOMMIT_NEVER, L - ADMIN, false, false, -ENOMEM},
		{OVERCOMMIT_NEVER, L - 100 - 1, true, true, 0},
		{OVERCOMMIT_NEVER, L - 100, true, true, -ENOMEM},
	};
	sysctl_overcommit_kbytes = L * 4;
	for (auto &c : cases) {
		sysctl_overcommit_memory = c.mode;
		percpu_counter_set(&vm_committed_as, 0);
		KEXPECT_EQ(__vm_enough_memory(c.with_mm ? &mm : nullptr, c.pages, c.admin), c.ret);
		// Charged when granted, given back when refused.
		KEXPECT_EQ(percpu_counter_sum(&vm_committed_as), c.ret ? 0 : c.pages);
	}
	percpu_counter_set(&vm_committed_as, L + 5);
	KEXPECT_EQ(vm_memory_committed(), static_cast<unsigned long>(L + 5));
	percpu_counter_set(&vm_committed_as, -5);
	KEXPECT_EQ(vm_memory_committed(), 0ul);

	// The limit from the ratio when no absolute allowance is set.
	KEXPECT_EQ(vm_commit_limit(), static_cast<unsigned long>(L));
	sysctl_overcommit_kbytes = 0;
	sysctl_overcommit_ratio = 50;
	KEXPECT_EQ(vm_commit_limit(), totalram_pages / 2);
}

#ifdef KORVA_HOST
// The heuristic's edge, on a machine whose counters stand still.
KTEST(mm_util, overcommit_guess_edge)
{
	overcommit_settings saved;
	KASSERT_EQ(saved.init, 0);
	sysctl_overcommit_memory = OVERCOMMIT_GUESS;
	long free = static_cast<long>(global_zone_page_state(NR_FREE_PAGES) + global_node_page_state(NR_FILE_PAGES) -
				      global_node_page_state(NR_SHMEM) +
				      global_node_page_state(NR_SLAB_RECLAIMABLE)) -
		    static_cast<long>(totalreserve_pages);
	percpu_counter_set(&vm_committed_as, 0);
	KEXPECT_EQ(__vm_enough_memory(nullptr, free - 1, 1), 0);
	KEXPECT_EQ(__vm_enough_memory(nullptr, free, 1), -ENOMEM);
	KEXPECT_EQ(__vm_enough_memory(nullptr, free - 2048 - 1, 0), 0);
	KEXPECT_EQ(__vm_enough_memory(nullptr, free - 2048, 0), -ENOMEM);
}
#endif

// A successful write of one form of the strict limit clears the other;
// a failed one leaves both.
KTEST(mm_util, overcommit_handlers_clear_each_other)
{
	overcommit_settings saved;
	kernel_as_user g;
	ctl_table *ratio = &overcommit_sysctls[1], *kbytes = &overcommit_sysctls[2];
	KEXPECT_STREQ(ratio->procname, "overcommit_ratio");
	KEXPECT_STREQ(kbytes->procname, "overcommit_kbytes");
	char text[16] = "4096";
	size_t len = 4;
	loff_t pos = 0;
	sysctl_overcommit_ratio = 50;
	KEXPECT_EQ(kbytes->proc_handler(kbytes, 1, as_user(text).cast<void>(), &len, &pos), 0);
	KEXPECT_EQ(sysctl_overcommit_kbytes, 4096ul);
	KEXPECT_EQ(sysctl_overcommit_ratio, 0);
	strcpy(text, "70");
	len = 2;
	pos = 0;
	KEXPECT_EQ(ratio->proc_handler(ratio, 1, as_user(text).cast<void>(), &len, &pos), 0);
	KEXPECT_EQ(sysctl_overcommit_ratio, 70);
	KEXPECT_EQ(sysctl_overcommit_kbytes, 0ul);
	strcpy(text, "x");
	len = 1;
	pos = 0;
	KEXPECT_NE(kbytes->proc_handler(kbytes, 1, as_user(text).cast<void>(), &len, &pos), 0);
	KEXPECT_EQ(sysctl_overcommit_ratio, 70);
	// The policy takes 0 to 2 only.
	ctl_table *mode = &overcommit_sysctls[0];
	strcpy(text, "3");
	len = 1;
	pos = 0;
	KEXPECT_EQ(mode->proc_handler(mode, 1, as_user(text).cast<void>(), &len, &pos), -EINVAL);
}
