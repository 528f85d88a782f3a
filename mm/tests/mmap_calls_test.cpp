// The mapping calls as user programs reach them: mmap, munmap, mprotect,
// brk and remap_file_pages with their bad inputs, kernel-half addresses,
// the commit charge, layouts, special mappings, the lookup cache and
// remote access.
#ifndef KORVA_HOST
#include "../../kernel/tests/cred_guard.h"
#endif
#include <asm/ptrace.h>
#include <korva/dcache.h>
#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/mmap.h>
#include <korva/string.h>
#include "mmap_fixture.h"

using namespace mmap_test;

#ifdef KORVA_HOST
extern bool host_capable;
#endif

long __x64_sys_mmap(const pt_regs *regs) __asm__("__x64_sys_mmap");

namespace {
constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long ENOMEM_ = static_cast<unsigned long>(-ENOMEM);
constexpr unsigned long EINVAL_ = static_cast<unsigned long>(-EINVAL);
// A direct-map address, a kernel-text address and a non-canonical one.
constexpr unsigned long kernel_half[] = {0xffff888000000000ul, 0xffffffff81000000ul, 0x0000800000000000ul};

// The calling task without privileges for the guard's life.
#ifdef KORVA_HOST
struct unprivileged {
	bool cap = host_capable;
	unprivileged() { host_capable = false; }
	~unprivileged() { host_capable = cap; }
};
#else
using unprivileged = without_capabilities;
#endif

s64 committed() { return percpu_counter_sum(&vm_committed_as); }

struct counters {
	int map_count;
	unsigned long total_vm, data_vm, exec_vm, stack_vm;
	s64 commit;
	explicit counters(mm_struct *mm)
		: map_count(mm->map_count), total_vm(mm->total_vm), data_vm(mm->data_vm), exec_vm(mm->exec_vm),
		  stack_vm(mm->stack_vm), commit(committed())
	{
	}
	bool operator==(const counters &o) const
	{
		return map_count == o.map_count && total_vm == o.total_vm && data_vm == o.data_vm &&
		       exec_vm == o.exec_vm && stack_vm == o.stack_vm && commit == o.commit;
	}
};
} // namespace

KTEST(mmap_calls, bad_mmap_arguments)
{
	test_mm t;
	struct {
		unsigned long addr, len, prot, flags, fd;
		unsigned long want;
	} cases[] = {
		{0, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, ~0ul, EINVAL_},
		{0, ~0ul, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, ~0ul, ENOMEM_},
		{0, P, PROT_READ, MAP_SHARED_VALIDATE | MAP_ANONYMOUS, ~0ul, EINVAL_},
		{0, P, PROT_READ, MAP_ANONYMOUS, ~0ul, EINVAL_},
		{0, P, PROT_READ, MAP_PRIVATE, 7, static_cast<unsigned long>(-EBADF)},
		{0, P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | (5ul << MAP_HUGE_SHIFT), ~0ul, EINVAL_},
		// Fixed addresses in or reaching into the kernel half, and non-canonical.
		{0xffff888000000000, P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, ~0ul, ENOMEM_},
		{0xffffffff81000000, P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, ~0ul, ENOMEM_},
		{0x0000800000000000, P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, ~0ul, ENOMEM_},
		{TASK_SIZE_MAX - P, 2 * P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, ~0ul, ENOMEM_},
		{0xffff888000000000, P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, ~0ul, ENOMEM_},
	};
	for (auto &c : cases)
		KEXPECT_EQ(ksys_mmap_pgoff(c.addr, c.len, c.prot, c.flags, c.fd, 0), c.want);
	KEXPECT_EQ(t.mm->map_count, 0);

	// The byte offset of mmap must be page-aligned.
	pt_regs regs = {};
	regs.di = 0;
	regs.si = P;
	regs.dx = PROT_READ;
	regs.r10 = MAP_PRIVATE | MAP_ANONYMOUS;
	regs.r8 = ~0ul;
	regs.r9 = 100;
	KEXPECT_EQ(__x64_sys_mmap(&regs), -EINVAL);
	regs.r9 = 0;
	KEXPECT_FALSE(is_err(static_cast<unsigned long>(__x64_sys_mmap(&regs))));

	// Address 0 needs the raw-I/O capability.
	{
		unprivileged u;
		KEXPECT_EQ(mmap_anon(0, P, PROT_READ, MAP_PRIVATE | MAP_FIXED), static_cast<unsigned long>(-EPERM));
		KEXPECT_EQ(mmap_anon(0x1000, P, PROT_READ, MAP_PRIVATE | MAP_FIXED), static_cast<unsigned long>(-EPERM));
	}
	KEXPECT_EQ(mmap_anon(0, P, PROT_READ, MAP_PRIVATE | MAP_FIXED), 0ul);
}

KTEST(mmap_calls, fixed_noreplace_and_hints)
{
	test_mm t;
	unsigned long a = mmap_anon(0x30000000, 4 * P, PROT_READ | PROT_WRITE);
	KASSERT_EQ(a, 0x30000000ul); // a free hint is taken as it is
	KEXPECT_EQ(mmap_anon(a + P, P, PROT_READ, MAP_PRIVATE | MAP_FIXED_NOREPLACE), static_cast<unsigned long>(-EEXIST));
	vm_area_struct *v = find_vma(t.mm, a);
	KEXPECT_TRUE(v->vm_start == a && v->vm_end == a + 4 * P && (v->vm_flags & VM_WRITE));
	KEXPECT_EQ(mmap_anon(a + 4 * P, P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED_NOREPLACE), a + 4 * P);
	// The same flags: one mapping.
	KEXPECT_EQ(t.mm->map_count, 1);
	// A hint below mmap_min_addr is raised to it.
	KEXPECT_EQ(mmap_anon(0x1000, P, PROT_READ), mmap_min_addr);
	// Without a hint the top-down layout places mappings below its base.
	unsigned long b = mmap_anon(0, P, PROT_READ);
	KEXPECT_EQ(b, t.mm->mmap_base - P);
	// MAP_32BIT stays below 2 GiB.
	unsigned long c = mmap_anon(0, P, PROT_READ, MAP_PRIVATE | MAP_32BIT);
	KEXPECT_TRUE(c >= 0x40000000 && c + P <= 0x80000000);
	// A fixed mapping over others replaces them.
	KEXPECT_EQ(mmap_anon(a + P, 2 * P, PROT_READ, MAP_PRIVATE | MAP_FIXED), a + P);
	KEXPECT_EQ(find_vma(t.mm, a + P)->vm_flags & VM_ACCESS_FLAGS, VM_READ);
	KEXPECT_EQ(find_vma(t.mm, a + 3 * P)->vm_flags & VM_ACCESS_FLAGS, VM_READ | VM_WRITE);
}

KTEST(mmap_calls, munmap_holes_and_bad_ranges)
{
	test_mm t;
	unsigned long a = mmap_anon(0x40000000, 8 * P, PROT_READ);
	KASSERT_EQ(a, 0x40000000ul);
	KEXPECT_EQ(vm_munmap(a + 1, P), -EINVAL);
	KEXPECT_EQ(vm_munmap(a, 0), -EINVAL);
	KEXPECT_EQ(vm_munmap(0xffff888000000000, P), -EINVAL);
	KEXPECT_EQ(vm_munmap(0xffffffff81000000, P), -EINVAL);
	KEXPECT_EQ(vm_munmap(0x0000800000000000, P), -EINVAL);
	KEXPECT_EQ(vm_munmap(TASK_SIZE_MAX - P, 4 * P), -EINVAL);
	KEXPECT_EQ(vm_munmap(0x50000000, 4 * P), 0); // nothing there
	KEXPECT_EQ(vm_munmap(a + 2 * P, P), 0);
	KEXPECT_EQ(vm_munmap(a + 5 * P, P), 0);
	KEXPECT_EQ(t.mm->map_count, 3);
	KEXPECT_EQ(t.mm->total_vm, 6ul);
	KEXPECT_EQ(vm_munmap(a, 8 * P), 0);
	KEXPECT_EQ(t.mm->map_count, 0);
	KEXPECT_EQ(t.mm->total_vm, 0ul);
	KEXPECT_EQ(t.mm->highest_vm_end, 0ul);
}

KTEST(mmap_calls, mprotect_checks_splits_and_merges)
{
	test_mm t;
	unsigned long a = mmap_anon(0x50000000, 3 * P, PROT_READ);
	KASSERT_EQ(a, 0x50000000ul);
	KEXPECT_EQ(do_mprotect_pkey(a + 1, P, PROT_READ, -1), -EINVAL);
	KEXPECT_EQ(do_mprotect_pkey(0x60000000, 0, PROT_READ, -1), 0); // len 0, even unmapped
	KEXPECT_EQ(do_mprotect_pkey(a, P, 0x10, -1), -EINVAL);
	KEXPECT_EQ(do_mprotect_pkey(a, P, PROT_READ | PROT_GROWSDOWN | PROT_GROWSUP, -1), -EINVAL);
	KEXPECT_EQ(do_mprotect_pkey(a, P, PROT_READ | PROT_GROWSDOWN, -1), -EINVAL); // not a stack
	KEXPECT_EQ(do_mprotect_pkey(a, P, PROT_READ | PROT_SEM, -1), 0);
	KEXPECT_EQ(do_mprotect_pkey(a, P, PROT_READ, 3), -EINVAL); // a key never allocated
	KEXPECT_EQ(do_mprotect_pkey(~0ul & PAGE_MASK, 2 * P, PROT_READ, -1), -ENOMEM);
	for (unsigned long bad : kernel_half)
		KEXPECT_EQ(do_mprotect_pkey(bad, P, PROT_READ, -1), -ENOMEM);

	// To the current flags: nothing changes, not even counters.
	counters before(t.mm);
	KEXPECT_EQ(do_mprotect_pkey(a, 3 * P, PROT_READ, -1), 0);
	KEXPECT_TRUE(counters(t.mm) == before);

	// Split the middle, then merge back to one mapping.
	KEXPECT_EQ(do_mprotect_pkey(a + P, P, PROT_NONE, -1), 0);
	KEXPECT_EQ(t.mm->map_count, 3);
	KEXPECT_EQ(do_mprotect_pkey(a + P, P, PROT_READ, -1), 0);
	KEXPECT_EQ(t.mm->map_count, 1);

	// A hole: earlier mappings changed, -ENOMEM.
	unsigned long b = mmap_anon(a + 4 * P, P, PROT_READ, MAP_PRIVATE | MAP_FIXED);
	KASSERT_EQ(b, a + 4 * P);
	KEXPECT_EQ(do_mprotect_pkey(a, 5 * P, PROT_NONE, -1), -ENOMEM);
	KEXPECT_EQ(find_vma(t.mm, a)->vm_flags & VM_ACCESS_FLAGS, 0ul);
	KEXPECT_EQ(find_vma(t.mm, b)->vm_flags & VM_ACCESS_FLAGS, VM_READ);
}

KTEST(mmap_calls, relro_style_mprotect_charges_once)
{
	test_mm t;
	s64 base = committed();
	unsigned long a = mmap_anon(0x58000000, 4 * P, PROT_READ);
	KASSERT_EQ(a, 0x58000000ul);
	KEXPECT_EQ(committed(), base); // read-only private: no charge
	KEXPECT_EQ(do_mprotect_pkey(a, 4 * P, PROT_READ | PROT_WRITE, -1), 0);
	KEXPECT_EQ(committed(), base + 4);
	KEXPECT_TRUE(find_vma(t.mm, a)->vm_flags & VM_ACCOUNT);
	// RELRO: read-only, and back, keeps the one charge.
	KEXPECT_EQ(do_mprotect_pkey(a, 2 * P, PROT_READ, -1), 0);
	KEXPECT_TRUE(find_vma(t.mm, a)->vm_flags & VM_ACCOUNT);
	KEXPECT_EQ(do_mprotect_pkey(a, 2 * P, PROT_READ | PROT_WRITE, -1), 0);
	KEXPECT_EQ(committed(), base + 4);
	KEXPECT_EQ(t.mm->map_count, 1);
	KEXPECT_EQ(vm_munmap(a, 4 * P), 0);
	KEXPECT_EQ(committed(), base);
	// A writable private mapping is charged when made, given back when removed.
	unsigned long w = mmap_anon(0, 8 * P, PROT_READ | PROT_WRITE);
	KEXPECT_EQ(committed(), base + 8);
	unsigned long nr = mmap_anon(0, 8 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_NORESERVE);
	KEXPECT_EQ(committed(), base + 8);
	KEXPECT_TRUE(find_vma(t.mm, nr)->vm_flags & VM_NORESERVE);
	KEXPECT_EQ(vm_munmap(w, 8 * P), 0);
	KEXPECT_EQ(committed(), base);
}

KTEST(mmap_calls, failing_file_mmap_gives_the_charge_back)
{
	test_mm t;
	s64 base = committed();
	// A file whose mmap operation fails after the private writable charge.
	static file f = {};
	for (int i = 0; i < 1000; i++) {
		unsigned long r = mmap_region(&f, 0x70000000, 4 * P, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE, 0,
					      nullptr);
		KASSERT_TRUE(is_err(r));
	}
	KEXPECT_EQ(committed(), base);
	KEXPECT_EQ(t.mm->map_count, 0);
}

KTEST(mmap_calls, brk_grows_shrinks_and_refuses)
{
	test_mm t;
	constexpr unsigned long HEAP = 0x600000;
	t.mm->start_data = 0x500000;
	t.mm->end_data = t.mm->start_brk = t.mm->brk = HEAP + 0x123;
	KEXPECT_EQ(sys_brk(0), HEAP + 0x123);
	KEXPECT_EQ(sys_brk(HEAP + 0x800), HEAP + 0x800); // inside the last page: no mapping
	KEXPECT_EQ(t.mm->map_count, 0);
	KEXPECT_EQ(sys_brk(HEAP + 3 * P), HEAP + 3 * P);
	KEXPECT_EQ(t.mm->map_count, 1);
	KEXPECT_EQ(t.mm->data_vm, 2ul);
	KEXPECT_EQ(sys_brk(HEAP + 5 * P), HEAP + 5 * P); // grows the same mapping
	KEXPECT_EQ(t.mm->map_count, 1);
	KEXPECT_EQ(sys_brk(HEAP + 2 * P), HEAP + 2 * P);
	KEXPECT_EQ(find_vma(t.mm, HEAP + P)->vm_end, HEAP + 2 * P);
	// Refusals return the break unchanged.
	static const unsigned long bad_brk[] = {0xffff888000000000ul, 0xffffffff81000000ul, 0x0000800000000000ul, 0x500000ul};
	for (unsigned long bad : bad_brk)
		KEXPECT_EQ(sys_brk(bad), HEAP + 2 * P);
	// One page stays free below the next mapping.
	KASSERT_EQ(mmap_anon(HEAP + 10 * P, P, PROT_READ, MAP_PRIVATE | MAP_FIXED), HEAP + 10 * P);
	KEXPECT_EQ(sys_brk(HEAP + 9 * P + 1), HEAP + 2 * P);
	KEXPECT_EQ(sys_brk(HEAP + 9 * P), HEAP + 9 * P);
	KEXPECT_EQ(sys_brk(HEAP + 0x123), HEAP + 0x123);
	KEXPECT_EQ(t.mm->map_count, 1);
	// A request whose rounding wraps.
	KEXPECT_EQ(vm_brk_flags(0x700000, ~0ul - 100, 0), -ENOMEM);
	KEXPECT_EQ(vm_brk_flags(0x700000, 0, 0), 0);
	KEXPECT_EQ(vm_brk_flags(0x700000, P, VM_READ), -EINVAL);
}

KTEST(mmap_calls, remap_file_pages_is_a_new_mapping)
{
	test_mm t;
	unsigned long a = mmap_anon(0x48000000, 4 * P, PROT_READ | PROT_WRITE);
	KASSERT_EQ(a, 0x48000000ul);
	KEXPECT_EQ(sys_remap_file_pages(a, P, PROT_READ, 0, 0), -EINVAL);
	KEXPECT_EQ(sys_remap_file_pages(a, P, 0, 0, 0), -EINVAL); // private
	KEXPECT_EQ(sys_remap_file_pages(a, 0, 0, 0, 0), -EINVAL);
	KEXPECT_EQ(sys_remap_file_pages(0xffff888000000000, P, 0, 0, 0), -EINVAL);
}

KTEST(mmap_calls, layout_of_a_table_of_stack_limits)
{
	test_mm t;
	struct {
		unsigned long stack;
		bool randomized;
		int legacy;
		unsigned long base;
	} cases[] = {
		{8ul << 20, false, 0, 0x7ffff7fff000},
		{64ul << 30, false, 0, 0x7ffffffff000 - (64ul << 30) - (1ul << 20)},
		{RLIM_INFINITY, false, 0, 0x155555556000},
		{8ul << 20, false, 1, 0x2aaaaaaab000},
		{RLIM_INFINITY, false, 1, 0x2aaaaaaab000},
	};
	for (auto &c : cases) {
		int saved = sysctl_legacy_va_layout;
		sysctl_legacy_va_layout = c.legacy;
		struct rlimit r = {c.stack, RLIM_INFINITY};
		arch_pick_mmap_layout(t.mm, &r);
		sysctl_legacy_va_layout = saved;
		KEXPECT_EQ(t.mm->mmap_base, c.base);
		KEXPECT_EQ(t.mm->mmap_legacy_base, 0x2aaaaaaab000ul);
		KEXPECT_EQ(t.mm->mmap_compat_legacy_base, 0x55555000ul);
		KEXPECT_TRUE(t.mm->get_unmapped_area == (c.legacy ? arch_get_unmapped_area : arch_get_unmapped_area_topdown));
	}
	// Randomised: the stack's randomisation is padded in and the base moves by whole pages.
	current->flags |= PF_RANDOMIZE;
	struct rlimit r = {8ul << 20, RLIM_INFINITY};
	arch_pick_mmap_layout(t.mm, &r);
	current->flags &= ~PF_RANDOMIZE;
	unsigned long top = 0x7ffffffff000 - 0x3fffff000 - (9ul << 20);
	KEXPECT_TRUE(t.mm->mmap_base <= top && t.mm->mmap_base > top - (1ul << (28 + 12)) - P);
	KEXPECT_EQ(t.mm->mmap_base & (P - 1), 0ul);
}

KTEST(mmap_calls, special_mapping_faults_its_pages)
{
	test_mm t;
	page *pg[3] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL), nullptr};
	KASSERT_TRUE(pg[0] && pg[1]);
	static vm_special_mapping sm = {"[test]", nullptr, nullptr, nullptr};
	sm.pages = pg;
	vm_area_struct *v = _install_special_mapping(t.mm, 0x44000000, 2 * P, VM_READ | VM_MAYREAD, &sm);
	KASSERT_FALSE(IS_ERR(v));
	KEXPECT_TRUE(vma_is_special_mapping(v, &sm));
	KEXPECT_TRUE(v->vm_flags & VM_DONTEXPAND);
	KEXPECT_EQ(v->vm_ops->name(v), "[test]");
	KEXPECT_EQ(t.mm->total_vm, 2ul);
	for (unsigned long off = 0; off < 3; off++) {
		vm_fault vmf = {};
		vmf.vma = v;
		vmf.pgoff = off;
		vm_fault_t r = v->vm_ops->fault(&vmf);
		KEXPECT_EQ(r, off < 2 ? 0u : VM_FAULT_SIGBUS);
		KEXPECT_EQ(vmf.page, pg[off]);
		if (vmf.page)
			put_page(vmf.page);
	}
	// Overlapping an existing mapping is refused.
	KEXPECT_EQ(PTR_ERR(_install_special_mapping(t.mm, 0x44001000, P, VM_READ, &sm)), static_cast<long>(-ENOMEM));
	KEXPECT_EQ(install_special_mapping(t.mm, 0x45000000, P, VM_READ, pg), 0);
	exit_mmap(t.mm);
	__free_page(pg[0]);
	__free_page(pg[1]);
}

namespace {
char remote_bytes[2 * PAGE_SIZE];
int read_remote(vm_area_struct *vma, unsigned long addr, void *buf, int len, int write)
{
	int n = kstd::min(len, static_cast<int>(vma->vm_end - addr));
	memcpy(buf, remote_bytes + (addr - vma->vm_start), static_cast<size_t>(n));
	return n;
}
} // namespace

KTEST(mmap_calls, remote_access_stops_at_an_unmapped_page)
{
	test_mm t;
	static const vm_operations_struct ops = {.access = read_remote};
	for (unsigned i = 0; i < sizeof(remote_bytes); i++)
		remote_bytes[i] = static_cast<char>(i);
	vm_area_struct *v = __install_special_mapping(t.mm, 0x46000000, P, VM_READ | VM_MAYREAD, nullptr, &ops);
	KASSERT_FALSE(IS_ERR(v));
	char buf[10] = {};
	KEXPECT_EQ(access_remote_vm(t.mm, 0x46000000 + P - 5, buf, 10, 0), 5);
	KEXPECT_EQ(buf[0], static_cast<char>(P - 5));
	KEXPECT_EQ(access_remote_vm(t.mm, 0x47000000, buf, 10, 0), 0);
}

KTEST(mmap_calls, lookup_cache_misses_after_an_unmap)
{
	test_mm t;
	unsigned long a = mmap_anon(0x4a000000, P, PROT_READ), b = mmap_anon(0x4c000000, P, PROT_NONE);
	KASSERT_TRUE(a == 0x4a000000 && b == 0x4c000000);
	unsigned flags = current->flags;
	current->flags &= ~PF_KTHREAD;
	vm_area_struct *va = find_vma(t.mm, a);
	KEXPECT_EQ(vmacache_find(t.mm, a), va);
	// Another thread's unmap moves the sequence number: miss and clear.
	KEXPECT_EQ(vm_munmap(b, P), 0);
	KEXPECT_EQ(vmacache_find(t.mm, a), nullptr);
	for (auto *slot : current->vmacache.vmas)
		KEXPECT_EQ(slot, nullptr);
	find_vma(t.mm, a);
	KEXPECT_EQ(vmacache_find(t.mm, a), va);
	// A kernel thread always misses.
	current->flags |= PF_KTHREAD;
	KEXPECT_EQ(vmacache_find(t.mm, a), nullptr);
	current->flags = flags;
}

KTEST(mmap_calls, rounds_return_counts_to_baseline)
{
	test_mm t;
	counters before(t.mm);
	for (int i = 0; i < 10000; i++) {
		unsigned long a = mmap_anon(0, 3 * P, PROT_READ | PROT_WRITE);
		KASSERT_FALSE(is_err(a));
		KASSERT_EQ(do_mprotect_pkey(a + P, P, PROT_READ, -1), 0);
		KASSERT_EQ(vm_munmap(a, 3 * P), 0);
	}
	KEXPECT_TRUE(counters(t.mm) == before);
}

KTEST(mmap_calls, lock_flags_of_ranges)
{
	test_mm t;
	unsigned long a = mmap_anon(0x4e000000, 3 * P, PROT_READ);
	KASSERT_EQ(a, 0x4e000000ul);
	vm_area_struct *v = find_vma(t.mm, a), *prev = v->vm_prev;
	KEXPECT_EQ(mlock_fixup(v, &prev, a + P, a + 2 * P, v->vm_flags | VM_LOCKED), 0);
	KEXPECT_EQ(t.mm->map_count, 3);
	KEXPECT_EQ(t.mm->locked_vm, 1ul);
	KEXPECT_TRUE(prev->vm_flags & VM_LOCKED);
	// Locking a locked range adds nothing; unlocking subtracts it and merges back.
	v = find_vma(t.mm, a + P);
	prev = v->vm_prev;
	KEXPECT_EQ(mlock_fixup(v, &prev, a + P, a + 2 * P, v->vm_flags | VM_LOCKED | VM_LOCKONFAULT), 0);
	KEXPECT_EQ(t.mm->locked_vm, 1ul);
	v = find_vma(t.mm, a + P);
	prev = v->vm_prev;
	KEXPECT_EQ(mlock_fixup(v, &prev, a + P, a + 2 * P, v->vm_flags & VM_LOCKED_CLEAR_MASK), 0);
	KEXPECT_EQ(t.mm->locked_vm, 0ul);
	KEXPECT_EQ(t.mm->map_count, 1);
	// An I/O mapping never gets "locked" and is not counted.
	v = find_vma(t.mm, a);
	v->vm_flags |= VM_IO;
	prev = nullptr;
	KEXPECT_EQ(mlock_fixup(v, &prev, a, a + P, v->vm_flags | VM_LOCKED), 0);
	KEXPECT_FALSE(v->vm_flags & VM_LOCKED);
	KEXPECT_EQ(t.mm->locked_vm, 0ul);
	v->vm_flags &= ~VM_IO;
	// Unmapping a locked mapping gives its pages back.
	KEXPECT_EQ(mlock_fixup(v, &prev, a, a + 3 * P, v->vm_flags | VM_LOCKED), 0);
	KEXPECT_EQ(t.mm->locked_vm, 3ul);
	KEXPECT_EQ(vm_munmap(a, 3 * P), 0);
	KEXPECT_EQ(t.mm->locked_vm, 0ul);
}
