// The mapping tree against a page-level model: random fixed mappings,
// unmaps and protection changes in a small window, checking after each
// step the list, the tree order, the gap augmentation, merging of equal
// neighbours, and both free-range searches against a brute-force scan.
#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/mmap.h>
#include <korva/prandom.h>
#include <korva/printk.h>
#include <korva/rbtree.h>
#include "mmap_fixture.h"

using namespace mmap_test;

namespace {
vm_area_struct *vma_of(rb_node *n) { return rb_entry(n, vm_area_struct, vm_rb); }

unsigned long own_gap(vm_area_struct *v)
{
	unsigned long start = vm_start_gap(v), prev_end = v->vm_prev ? vm_end_gap(v->vm_prev) : 0;
	return start > prev_end ? start - prev_end : 0;
}

// The subtree maximum of node n, checking every stored value on the way.
unsigned long check_subtree(rb_node *n, bool *ok)
{
	if (!n)
		return 0;
	vm_area_struct *v = vma_of(n);
	unsigned long m = own_gap(v);
	unsigned long l = check_subtree(n->rb_left, ok), r = check_subtree(n->rb_right, ok);
	if (l > m)
		m = l;
	if (r > m)
		m = r;
	if (v->rb_subtree_gap != m) {
		pr_err("mmap test: [%lx,%lx) gap %lx, want %lx\n", v->vm_start, v->vm_end, v->rb_subtree_gap, m);
		*ok = false;
	}
	return m;
}

// Invariants of the mapping set; merged means equal anonymous neighbours
// must have been merged.
bool check_mm(mm_struct *mm, bool merged)
{
	bool ok = true;
	int count = 0;
	vm_area_struct *prev = nullptr;
	for (vm_area_struct *v = mm->mmap; v; prev = v, v = v->vm_next) {
		count++;
		if (v->vm_prev != prev || v->vm_start >= v->vm_end || (prev && prev->vm_end > v->vm_start) ||
		    v->vm_mm != mm || (v->vm_start | v->vm_end) & ~PAGE_MASK) {
			pr_err("mmap test: bad list at [%lx,%lx)\n", v->vm_start, v->vm_end);
			ok = false;
		}
		if (merged && prev && prev->vm_end == v->vm_start && prev->vm_flags == v->vm_flags &&
		    !prev->vm_file && !v->vm_file && prev->vm_pgoff + vma_pages(prev) == v->vm_pgoff) {
			pr_err("mmap test: [%lx,%lx) and [%lx,%lx) not merged\n", prev->vm_start, prev->vm_end,
			       v->vm_start, v->vm_end);
			ok = false;
		}
	}
	if (count != mm->map_count || mm->highest_vm_end != (prev ? prev->vm_end : 0)) {
		pr_err("mmap test: %d mappings, map_count %d, highest %lx\n", count, mm->map_count,
		       mm->highest_vm_end);
		ok = false;
	}
	vm_area_struct *v = mm->mmap;
	for (rb_node *n = rb_first(&mm->mm_rb); n; n = rb_next(n), v = v ? v->vm_next : nullptr)
		if (vma_of(n) != v)
			ok = false;
	if (v)
		ok = false;
	check_subtree(mm->mm_rb.rb_node, &ok);
	return ok;
}

// The lowest and highest fitting gap by a scan of the list.
unsigned long scan_bottomup(mm_struct *mm, const vm_unmapped_area_info &i)
{
	unsigned long L = i.length + i.align_mask;
	if (L < i.length || i.high_limit < L || i.low_limit > i.high_limit - L)
		return static_cast<unsigned long>(-ENOMEM);
	unsigned long HL = i.high_limit - L, LL = i.low_limit + L, gs = 0, found = ~0ul;
	for (vm_area_struct *v = mm->mmap; v; v = v->vm_next) {
		gs = v->vm_prev ? vm_end_gap(v->vm_prev) : 0;
		unsigned long ge = vm_start_gap(v);
		if (gs > HL)
			return static_cast<unsigned long>(-ENOMEM);
		if (ge >= LL && ge > gs && ge - gs >= L) {
			found = gs;
			break;
		}
	}
	if (found == ~0ul) {
		found = mm->highest_vm_end;
		if (found > HL)
			return static_cast<unsigned long>(-ENOMEM);
	}
	if (found < i.low_limit)
		found = i.low_limit;
	return found + ((i.align_offset - found) & i.align_mask);
}

unsigned long scan_topdown(mm_struct *mm, const vm_unmapped_area_info &i)
{
	unsigned long L = i.length + i.align_mask;
	if (L < i.length || i.high_limit < L || i.low_limit > i.high_limit - L)
		return static_cast<unsigned long>(-ENOMEM);
	unsigned long HL = i.high_limit - L, LL = i.low_limit + L, ge = ~0ul;
	if (mm->highest_vm_end <= HL) {
		ge = i.high_limit;
	} else {
		vm_area_struct *last = mm->mmap;
		while (last && last->vm_next)
			last = last->vm_next;
		for (vm_area_struct *v = last; v; v = v->vm_prev) {
			unsigned long gs = v->vm_prev ? vm_end_gap(v->vm_prev) : 0, e = vm_start_gap(v);
			if (v->vm_start < LL)
				return static_cast<unsigned long>(-ENOMEM);
			if (gs <= HL && e > gs && e - gs >= L) {
				ge = e < i.high_limit ? e : i.high_limit;
				break;
			}
		}
		if (ge == ~0ul)
			return static_cast<unsigned long>(-ENOMEM);
	}
	ge -= i.length;
	return ge - ((ge - i.align_offset) & i.align_mask);
}

constexpr unsigned long W = 0x10000000; // the window of the random cases
constexpr unsigned NPAGES = 96;
constexpr unsigned long UNMAPPED = ~0ul;
constexpr unsigned long MODEL_FLAGS = VM_READ | VM_WRITE | VM_EXEC | VM_GROWSDOWN;

struct model {
	unsigned long flags[NPAGES];
	void set(unsigned first, unsigned n, unsigned long f)
	{
		for (unsigned i = first; i < first + n; i++)
			flags[i] = f;
	}
};

bool model_matches(mm_struct *mm, const model &m)
{
	for (unsigned i = 0; i < NPAGES; i++) {
		unsigned long addr = W + i * PAGE_SIZE;
		vm_area_struct *v = find_vma(mm, addr);
		bool mapped = v && v->vm_start <= addr;
		if (m.flags[i] == UNMAPPED ? mapped : (!mapped || (v->vm_flags & MODEL_FLAGS) != m.flags[i])) {
			pr_err("mmap test: page %u differs from the model\n", i);
			return false;
		}
	}
	return true;
}

} // namespace

KTEST(mmap_tree, random_operations_match_a_page_model)
{
	test_mm t;
	model m;
	m.set(0, NPAGES, UNMAPPED);
	rnd_state rs = {__seed(12345, 2), __seed(678, 8), __seed(91011, 16), __seed(1213, 128)};
	static const unsigned long prots[] = {PROT_READ, PROT_READ | PROT_WRITE, PROT_NONE, PROT_READ | PROT_EXEC};
	s64 committed = percpu_counter_sum(&vm_committed_as);
	for (int step = 0; step < 1500; step++) {
		unsigned first = prandom_u32_state(&rs) % NPAGES;
		unsigned n = 1 + prandom_u32_state(&rs) % kstd::min(12u, NPAGES - first);
		unsigned long addr = W + first * PAGE_SIZE, len = n * PAGE_SIZE;
		unsigned long prot = prots[prandom_u32_state(&rs) % 4];
		switch (prandom_u32_state(&rs) % 4) {
		case 0:
		case 1: {
			bool down = prandom_u32_state(&rs) % 8 == 0;
			unsigned long r = mmap_anon(addr, len, prot, MAP_PRIVATE | MAP_FIXED | (down ? MAP_GROWSDOWN : 0));
			KASSERT_EQ(r, addr);
			m.set(first, n, prot | (down ? VM_GROWSDOWN : 0));
			break;
		}
		case 2:
			KASSERT_EQ(vm_munmap(addr, len), 0);
			m.set(first, n, UNMAPPED);
			break;
		default: {
			bool hole = false;
			for (unsigned i = first; i < first + n; i++)
				hole |= m.flags[i] == UNMAPPED;
			int r = do_mprotect_pkey(addr, len, prot, -1);
			if (hole) {
				KASSERT_EQ(r, -ENOMEM);
				// Mappings before the hole changed.
				for (unsigned i = first; i < first + n && m.flags[i] != UNMAPPED; i++)
					m.flags[i] = prot | (m.flags[i] & VM_GROWSDOWN);
			} else {
				KASSERT_EQ(r, 0);
				for (unsigned i = first; i < first + n; i++)
					m.flags[i] = prot | (m.flags[i] & VM_GROWSDOWN);
			}
		}
		}
		KASSERT_TRUE(check_mm(t.mm, true));
		KASSERT_TRUE(model_matches(t.mm, m));
		for (int q = 0; q < 4; q++) {
			vm_unmapped_area_info info = {};
			info.length = (1 + prandom_u32_state(&rs) % 16) * PAGE_SIZE;
			info.align_mask = (prandom_u32_state(&rs) % 2) ? ((PAGE_SIZE << (prandom_u32_state(&rs) % 4)) - 1) & PAGE_MASK : 0;
			info.align_offset = (prandom_u32_state(&rs) % 4) * PAGE_SIZE;
			info.low_limit = W - 8 * PAGE_SIZE + (prandom_u32_state(&rs) % 32) * PAGE_SIZE;
			info.high_limit = info.low_limit + (prandom_u32_state(&rs) % 128) * PAGE_SIZE;
			KEXPECT_EQ(mm_unmapped_area(t.mm, &info), scan_bottomup(t.mm, info));
			KEXPECT_EQ(mm_unmapped_area_topdown(t.mm, &info), scan_topdown(t.mm, info));
		}
	}
	exit_mmap(t.mm);
	KEXPECT_EQ(percpu_counter_sum(&vm_committed_as), committed);
}

KTEST(mmap_tree, gaps_of_a_table_of_layouts)
{
	test_mm t;
	constexpr unsigned long MB = 1ul << 20;
	static const unsigned long starts[] = {1 * MB, 5 * MB, 9 * MB};
	for (unsigned long s : starts)
		KASSERT_EQ(mmap_anon(s, MB, PROT_READ, MAP_PRIVATE | MAP_FIXED), s);
	KEXPECT_EQ(t.mm->highest_vm_end, 10 * MB);
	KEXPECT_EQ(vma_of(t.mm->mm_rb.rb_node)->rb_subtree_gap, 3 * MB);
	KEXPECT_TRUE(check_mm(t.mm, true));

	// find_vma_prev above everything: no mapping, the last one as prev.
	vm_area_struct *prev;
	KEXPECT_EQ(find_vma_prev(t.mm, 11 * MB, &prev), nullptr);
	KEXPECT_EQ(prev->vm_start, 9 * MB);

	// A gap of exactly length + align_mask fits; one page less does not.
	struct {
		unsigned long length, align_mask, low, high, want;
	} cases[] = {
		{3 * MB, 0, 0, 20 * MB, 2 * MB},
		{2 * MB, MB - PAGE_SIZE, 2 * MB, 20 * MB, 2 * MB},
		{2 * MB + PAGE_SIZE, MB - PAGE_SIZE, 2 * MB, 20 * MB, 2 * MB},
		{3 * MB + PAGE_SIZE, 0, 0, 20 * MB, 10 * MB},
		{MB, 0, 0, MB, 0},
		{MB, 0, PAGE_SIZE, MB, static_cast<unsigned long>(-ENOMEM)},
		{~0ul - PAGE_SIZE, 2 * PAGE_SIZE, 0, ~0ul, static_cast<unsigned long>(-ENOMEM)},
		{4 * MB, 0, 0, 3 * MB, static_cast<unsigned long>(-ENOMEM)},
		{PAGE_SIZE, 0, 9 * MB, 9 * MB, static_cast<unsigned long>(-ENOMEM)},
	};
	for (auto &c : cases) {
		vm_unmapped_area_info info = {0, c.length, c.low, c.high, c.align_mask, 0};
		KEXPECT_EQ(mm_unmapped_area(t.mm, &info), c.want);
	}

	// Empty space: low limit up, high limit minus length down.
	test_mm empty;
	vm_unmapped_area_info info = {0, 3 * PAGE_SIZE, 0x1001000, 0x2000000, 0xffff000, 0};
	KEXPECT_EQ(mm_unmapped_area(empty.mm, &info), static_cast<unsigned long>(-ENOMEM));
	info = {0, 3 * PAGE_SIZE, 0x1001000, 0x2000000, 0xf000, 0};
	KEXPECT_EQ(mm_unmapped_area(empty.mm, &info), 0x1010000ul);
	KEXPECT_EQ(mm_unmapped_area_topdown(empty.mm, &info), 0x1ff0000ul);
}

KTEST(mmap_tree, stack_guard_gap_shrinks_the_gap_below)
{
	test_mm t;
	constexpr unsigned long MB = 1ul << 20;
	KASSERT_EQ(mmap_anon(10 * MB, MB, PROT_READ, MAP_PRIVATE | MAP_FIXED), 10 * MB);
	KASSERT_EQ(mmap_anon(13 * MB, MB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_GROWSDOWN), 13 * MB);
	// The raw hole is 2 MiB; minus the guard gap only 1 MiB remains.
	vm_unmapped_area_info info = {0, MB + PAGE_SIZE, 11 * MB, 13 * MB, 0, 0};
	KEXPECT_EQ(mm_unmapped_area(t.mm, &info), static_cast<unsigned long>(-ENOMEM));
	info.length = MB;
	KEXPECT_EQ(mm_unmapped_area(t.mm, &info), 11 * MB);
	KEXPECT_EQ(mm_unmapped_area_topdown(t.mm, &info), 11 * MB);
	// A stack directly above a hole of exactly the guard gap has gap 0.
	KASSERT_EQ(mmap_anon(11 * MB, MB, PROT_READ, MAP_PRIVATE | MAP_FIXED), 11 * MB);
	vm_area_struct *stack = find_vma(t.mm, 13 * MB);
	KEXPECT_EQ(stack->vm_prev->vm_end, 12 * MB);
	KEXPECT_EQ(vm_start_gap(stack), 12 * MB);
	// A grows-down mapping below the guard gap's size starts at 0.
	KASSERT_EQ(mmap_anon(0x80000, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_GROWSDOWN), 0x80000ul);
	KEXPECT_EQ(vm_start_gap(find_vma(t.mm, 0x80000)), 0ul);
	KEXPECT_TRUE(check_mm(t.mm, true));
}

KTEST(mmap_tree, split_keeps_file_offsets_and_merge_restores_one_mapping)
{
	test_mm t;
	// A file-like mapping record: splitting computes offsets alone.
	vm_area_struct *v = static_cast<vm_area_struct *>(kzalloc(sizeof(vm_area_struct), GFP_KERNEL));
	vma_init(v, t.mm);
	v->vm_start = 0x10000;
	v->vm_end = 0x14000;
	v->vm_flags = VM_READ | VM_MAYREAD;
	static const vm_operations_struct ops = {};
	v->vm_ops = &ops;
	v->vm_pgoff = 0x10;
	KASSERT_EQ(insert_vm_struct(t.mm, v), 0);
	for (int below = 0; below < 2; below++) {
		KASSERT_EQ(split_vma(t.mm, find_vma(t.mm, 0x10000), 0x12000, below), 0);
		vm_area_struct *lo = find_vma(t.mm, 0x10000), *hi = find_vma(t.mm, 0x12000);
		KEXPECT_EQ(lo->vm_end, 0x12000ul);
		KEXPECT_EQ(lo->vm_pgoff, 0x10ul);
		KEXPECT_EQ(hi->vm_start, 0x12000ul);
		KEXPECT_EQ(hi->vm_pgoff, 0x12ul);
		KEXPECT_EQ(t.mm->map_count, 2);
		KEXPECT_TRUE(check_mm(t.mm, false));
		// The same flags over the upper record merge it back into the lower.
		KEXPECT_EQ(vma_merge(t.mm, lo, 0x12000, 0x14000, hi->vm_flags, nullptr, nullptr, 0x12, nullptr,
				     vm_userfaultfd_ctx{}),
			   lo);
		KEXPECT_EQ(lo->vm_end, 0x14000ul);
		KEXPECT_EQ(lo->vm_pgoff, 0x10ul);
		KEXPECT_EQ(t.mm->map_count, 1);
		KEXPECT_TRUE(check_mm(t.mm, false));
	}
}

KTEST(mmap_tree, map_count_limit_refuses_splits_and_new_mappings)
{
	test_mm t;
	struct restore {
		int saved = sysctl_max_map_count;
		~restore() { sysctl_max_map_count = saved; }
	} keep;
	sysctl_max_map_count = 4;
	constexpr unsigned long B = 0x20000000;
	// Alternate protections so that nothing merges.
	for (unsigned long i = 0; i < 4; i++)
		KASSERT_EQ(mmap_anon(B + i * 3 * PAGE_SIZE, 3 * PAGE_SIZE, i % 2 ? PROT_READ : PROT_NONE,
				     MAP_PRIVATE | MAP_FIXED),
			   B + i * 3 * PAGE_SIZE);
	KEXPECT_EQ(t.mm->map_count, 4);
	// At the limit: a split into three, or any split, is refused.
	KEXPECT_EQ(vm_munmap(B + PAGE_SIZE, PAGE_SIZE), -ENOMEM);
	vm_area_struct *first = find_vma(t.mm, B);
	KEXPECT_EQ(split_vma(t.mm, first, B + PAGE_SIZE, 0), -ENOMEM);
	KEXPECT_EQ(do_mprotect_pkey(B, PAGE_SIZE, PROT_READ, -1), -ENOMEM);
	// A count equal to the limit still lets mmap through, once.
	KEXPECT_FALSE(is_err(mmap_anon(B + 16 * PAGE_SIZE, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED)));
	KEXPECT_EQ(t.mm->map_count, 5);
	KEXPECT_EQ(mmap_anon(B + 18 * PAGE_SIZE, PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_FIXED),
		   static_cast<unsigned long>(-ENOMEM));
	// Unmapping a first or last part takes no new record.
	KEXPECT_EQ(vm_munmap(B, PAGE_SIZE), 0);
	KEXPECT_EQ(vm_munmap(B + 5 * PAGE_SIZE, PAGE_SIZE), 0);
	KEXPECT_EQ(t.mm->map_count, 5);
	KEXPECT_EQ(vm_munmap(B + 16 * PAGE_SIZE, PAGE_SIZE), 0);
	KEXPECT_EQ(t.mm->map_count, 4);
	KEXPECT_TRUE(check_mm(t.mm, true));
}

KTEST(mmap_tree, interval_tree_orders_windows)
{
	vm_area_struct v[4] = {};
	rb_root_cached root = RB_ROOT_CACHED;
	const unsigned long win[4][2] = {{0, 9}, {5, 14}, {20, 29}, {5, 9}};
	for (int i = 0; i < 3; i++) {
		v[i].vm_pgoff = win[i][0];
		v[i].vm_start = 0;
		v[i].vm_end = (win[i][1] - win[i][0] + 1) * PAGE_SIZE;
		vma_interval_tree_insert(&v[i], &root);
	}
	vm_area_struct *it = vma_interval_tree_iter_first(&root, 8, 21);
	for (int i = 0; i < 3; i++) {
		KEXPECT_EQ(it, &v[i]);
		it = it ? vma_interval_tree_iter_next(it, 8, 21) : nullptr;
	}
	KEXPECT_EQ(it, nullptr);
	KEXPECT_EQ(vma_interval_tree_iter_first(&root, 15, 19), nullptr);
	KEXPECT_EQ(vma_interval_tree_iter_first(&root, 30, 40), nullptr);
	// A copy goes right after its original, equal starts in insertion order.
	v[3].vm_pgoff = 5;
	v[3].vm_end = 5 * PAGE_SIZE;
	vma_interval_tree_insert_after(&v[3], &v[1], &root);
	it = vma_interval_tree_iter_first(&root, 5, 5);
	KEXPECT_EQ(it, &v[0]);
	it = vma_interval_tree_iter_next(it, 5, 5);
	KEXPECT_EQ(it, &v[1]);
	KEXPECT_EQ(it ? vma_interval_tree_iter_next(it, 5, 5) : nullptr, &v[3]);
	vma_interval_tree_remove(&v[0], &root);
	KEXPECT_EQ(vma_interval_tree_iter_first(&root, 0, 100), &v[1]);
	KEXPECT_EQ(root.rb_leftmost, &v[1].shared.rb);
}
