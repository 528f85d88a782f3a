// Anchors of anonymous pages across a fork: preparing, cloning, forking
// and unlinking anon_vmas, the page owner and counts, and the walk over
// the mappings that may map a page.
#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/mmzone.h>
#include <korva/notifier.h>
#include <korva/rmap.h>
#include <korva/vmstat.h>
#include "mmap_fixture.h"

using namespace mmap_test;

namespace {
int list_count(list_head *h)
{
	int n = 0;
	for (list_head *l = h->next; l != h; l = l->next)
		n++;
	return n;
}

bool count_visit(page *, vm_area_struct *, unsigned long addr, void *arg)
{
	auto *c = static_cast<int *>(arg);
	(*c)++;
	return *c < 100;
}
bool stop_first(page *, vm_area_struct *, unsigned long, void *arg)
{
	(*static_cast<int *>(arg))++;
	return false;
}
} // namespace

KTEST(rmap, fork_family_shares_a_root_and_walks_find_both)
{
	test_mm t;
	unsigned long a = mmap_anon(0x60000000, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE);
	KASSERT_EQ(a, 0x60000000ul);
	vm_area_struct *parent = find_vma(t.mm, a);
	KASSERT_EQ(anon_vma_prepare(parent), 0);
	anon_vma *root = parent->anon_vma;
	KASSERT_NE(root, nullptr);
	KEXPECT_EQ(root->root, root);
	KEXPECT_EQ(root->degree, 2u);
	KEXPECT_EQ(list_count(&parent->anon_vma_chain), 1);
	KEXPECT_EQ(anon_vma_prepare(parent), 0); // already there: nothing new
	KEXPECT_EQ(root->degree, 2u);

	// The child of a fork: a chain to the parent's anon_vma and one of its own.
	vm_area_struct child;
	vma_init(&child, t.mm);
	child.vm_start = parent->vm_start;
	child.vm_end = parent->vm_end;
	child.vm_pgoff = parent->vm_pgoff;
	child.anon_vma = parent->anon_vma;
	KASSERT_EQ(anon_vma_fork(&child, parent), 0);
	KASSERT_NE(child.anon_vma, root);
	KEXPECT_EQ(child.anon_vma->root, root);
	KEXPECT_EQ(child.anon_vma->parent, root);
	KEXPECT_EQ(root->degree, 3u);
	KEXPECT_EQ(list_count(&child.anon_vma_chain), 2);

	// A page first mapped by the parent's write fault is its own anon_vma's.
	page *pg = alloc_page(GFP_KERNEL);
	KASSERT_NE(pg, nullptr);
	unsigned long anon_before = global_node_page_state(NR_ANON_MAPPED);
	page_add_new_anon_rmap(pg, parent, a + 2 * PAGE_SIZE, false);
	KEXPECT_EQ(page_anon_vma(pg), root);
	KEXPECT_EQ(pg->index, (a >> PAGE_SHIFT) + 2);
	KEXPECT_EQ(page_address_in_vma(pg, parent), a + 2 * PAGE_SIZE);
	KEXPECT_EQ(page_address_in_vma(pg, &child), a + 2 * PAGE_SIZE);
	page_add_anon_rmap(pg, &child, a + 2 * PAGE_SIZE, false);
	KEXPECT_EQ(page_mapcount_raw(pg), 1);

	// Both mappings may hold it; stopping after the first visits one.
	int visits = 0;
	rmap_walk_control rwc = {&visits, count_visit, nullptr, nullptr, nullptr};
	rmap_walk_anon(pg, &rwc, false);
	KEXPECT_EQ(visits, 2);
	visits = 0;
	rmap_walk(pg, &rwc);
	KEXPECT_EQ(visits, 2);
	anon_vma *locked = page_lock_anon_vma_read(pg);
	KEXPECT_EQ(locked, root);
	KEXPECT_FALSE(down_write_trylock(&root->rwsem));
	if (locked)
		page_unlock_anon_vma_read(locked);
	visits = 0;
	rwc.rmap_one = stop_first;
	rmap_walk_anon(pg, &rwc, false);
	KEXPECT_EQ(visits, 1);

	// An unrelated family's mapping does not hold it.
	test_mm other;
	unsigned long b = mmap_anon(a, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE);
	vm_area_struct *stranger = find_vma(other.mm, b);
	KASSERT_EQ(anon_vma_prepare(stranger), 0);
	KEXPECT_EQ(page_address_in_vma(pg, stranger), static_cast<unsigned long>(-EFAULT));

	anon_vma *got = page_get_anon_vma(pg);
	KEXPECT_EQ(got, root);
	if (got)
		put_anon_vma(got);
	page_remove_rmap(pg, false);
	page_remove_rmap(pg, false);
	KEXPECT_EQ(global_node_page_state(NR_ANON_MAPPED), anon_before);
	KEXPECT_EQ(page_get_anon_vma(pg), nullptr); // no longer mapped
	pg->mapping = nullptr;
	__clear_bit(PG_swapbacked, &pg->flags);
	__free_page(pg);
	unlink_anon_vmas(&child);
	KEXPECT_EQ(root->degree, 2u);
}

KTEST(rmap, split_clones_chains_and_merge_drops_them)
{
	test_mm t;
	unsigned long a = mmap_anon(0x62000000, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE);
	vm_area_struct *v = find_vma(t.mm, a);
	KASSERT_EQ(anon_vma_prepare(v), 0);
	anon_vma *av = v->anon_vma;
	KEXPECT_EQ(do_mprotect_pkey(a + PAGE_SIZE, PAGE_SIZE, PROT_READ, -1), 0);
	KEXPECT_EQ(t.mm->map_count, 3);
	for (vm_area_struct *x = t.mm->mmap; x; x = x->vm_next) {
		KEXPECT_EQ(x->anon_vma, av);
		KEXPECT_EQ(list_count(&x->anon_vma_chain), 1);
	}
	KEXPECT_EQ(anon_vma_interval_tree_iter_first(&av->rb_root, (a >> PAGE_SHIFT) + 1, (a >> PAGE_SHIFT) + 1)->vma,
		   find_vma(t.mm, a + PAGE_SIZE));
	KEXPECT_EQ(do_mprotect_pkey(a + PAGE_SIZE, PAGE_SIZE, PROT_READ | PROT_WRITE, -1), 0);
	KEXPECT_EQ(t.mm->map_count, 1);
	KEXPECT_EQ(list_count(&t.mm->mmap->anon_vma_chain), 1);
	// A stack grows down into its guard-free room with its anon_vma.
	unsigned long s = mmap_anon(0x64000000, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_GROWSDOWN);
	KASSERT_EQ(s, 0x64000000ul);
	vm_area_struct *stack = find_vma(t.mm, s);
	KEXPECT_EQ(expand_stack(stack, s - 3 * PAGE_SIZE), 0);
	KEXPECT_EQ(stack->vm_start, s - 3 * PAGE_SIZE);
	KEXPECT_EQ(t.mm->stack_vm, 4ul);
	KEXPECT_NE(stack->anon_vma, nullptr);
	KEXPECT_EQ(find_extend_vma(t.mm, s - 5 * PAGE_SIZE), stack);
	KEXPECT_EQ(stack->vm_start, s - 5 * PAGE_SIZE);
	// Within the guard gap of an accessible mapping below: refused.
	KASSERT_EQ(mmap_anon(s - 0x100000, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED), s - 0x100000);
	KEXPECT_EQ(expand_stack(stack, s - 0x80000), -ENOMEM);
	// An inaccessible guard mapping lets it grow right up to it.
	KEXPECT_EQ(do_mprotect_pkey(s - 0x100000, PAGE_SIZE, PROT_NONE, -1), 0);
	KEXPECT_EQ(expand_stack(stack, s - 0x100000 + PAGE_SIZE), 0);
}

KTEST(rmap, all_locks_take_each_root_once)
{
	test_mm t;
	unsigned long a = mmap_anon(0x66000000, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE);
	vm_area_struct *v = find_vma(t.mm, a);
	KASSERT_EQ(anon_vma_prepare(v), 0);
	KASSERT_EQ(do_mprotect_pkey(a + PAGE_SIZE, PAGE_SIZE, PROT_READ, -1), 0); // three mappings, one root
	anon_vma *root = v->anon_vma->root;
	auto marked = [&] { return (reinterpret_cast<unsigned long>(root->rb_root.rb_root.rb_node) & 1) != 0; };
	down_write(&t.mm->mmap_sem);
	KEXPECT_EQ(mm_take_all_locks(t.mm), 0);
	KEXPECT_TRUE(marked());
	KEXPECT_FALSE(down_read_trylock(&root->rwsem));
	mm_drop_all_locks(t.mm);
	KEXPECT_FALSE(marked());
	KEXPECT_TRUE(down_read_trylock(&root->rwsem));
	up_read(&root->rwsem);
	// A pending signal: -EINTR, nothing left locked or marked.
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	KEXPECT_EQ(mm_take_all_locks(t.mm), -EINTR);
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	KEXPECT_FALSE(marked());
	KEXPECT_TRUE(down_read_trylock(&root->rwsem));
	up_read(&root->rwsem);
	up_write(&t.mm->mmap_sem);
}

KTEST(rmap, reserves_follow_memory_hotplug)
{
	unsigned long user = sysctl_user_reserve_kbytes, admin = sysctl_admin_reserve_kbytes;
	unsigned long free_kb = global_zone_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10);
	sysctl_user_reserve_kbytes = 0; // the administrator's choice
	sysctl_admin_reserve_kbytes = 100;
	KEXPECT_EQ(reserve_mem_notifier(&reserve_mem_nb, 1, nullptr), NOTIFY_OK);
	KEXPECT_EQ(sysctl_user_reserve_kbytes, 0ul);
	KEXPECT_EQ(sysctl_admin_reserve_kbytes, kstd::min(free_kb / 32, 8192ul));
	sysctl_user_reserve_kbytes = free_kb + 1;
	KEXPECT_EQ(reserve_mem_notifier(&reserve_mem_nb, 4, nullptr), NOTIFY_OK);
	KEXPECT_EQ(sysctl_user_reserve_kbytes, kstd::min(free_kb / 32, 131072ul));
	sysctl_user_reserve_kbytes = user;
	sysctl_admin_reserve_kbytes = admin;
}
