// mmap and munmap: turning a request into a mapping (checks, flag
// translation, address choice, merging, accounting) and removing ranges,
// with the page protections of mappings and the statistics they keep.
#include <asm/setup.h>
#include <korva/bug.h>
#include <korva/kstd.h>
#include <korva/errno.h>
#include <korva/mman.h>
#include <korva/mmap.h>
#include <korva/printk.h>
#include <korva/rmap.h>
#include <korva/sched.h>
#include <korva/syscall_wrapper.h>
#include "mmap_file_interim.h"
#include "mmap_internal.h"
#include "mmap_task_interim.h"

int sysctl_max_map_count = DEFAULT_MAX_MAP_COUNT;
unsigned long mmap_min_addr = 65536;

// Private writable mappings are mapped read-only: the first write copies.
pgprot_t protection_map[16] = {
	0x120, 0x8000000000000025, 0x8000000000000025, 0x8000000000000025, 0x25, 0x25, 0x25, 0x25,
	0x120, 0x8000000000000025, 0x8000000000000027, 0x8000000000000027, 0x25, 0x25, 0x27, 0x27,
};

namespace {
constexpr unsigned long HPAGE_SIZE = 1ul << 21;
constexpr pgprot_t PTE_PRESENT = 0x1;
constexpr pgprot_t PTE_PKEY_SHIFT = 59;
// Bits a recomputed protection keeps from the old one.
constexpr pgprot_t PAGE_CHG_MASK = 0x040FFFFFFFFFF278;
static_assert(~PAGE_CHG_MASK == 0xFBF0000000000D87);

mm_struct *current_mm() { return static_cast<mm_struct *>(current->mm); }

bool is_error_addr(unsigned long addr) { return addr > static_cast<unsigned long>(-4096); }

unsigned long task_size_now()
{
	if (!test_thread_flag_ia32_interim())
		return TASK_SIZE_MAX;
	return (current_personality_interim() & ADDR_LIMIT_3GB) ? IA32_PAGE_OFFSET : TASK_SIZE_32;
}

unsigned long calc_vm_prot_bits(unsigned long prot, unsigned long pkey)
{
	return (prot & (PROT_READ | PROT_WRITE | PROT_EXEC)) | (pkey << VM_PKEY_SHIFT);
}

unsigned long calc_vm_flag_bits(unsigned long flags)
{
	return ((flags & MAP_GROWSDOWN) ? VM_GROWSDOWN : 0) | ((flags & MAP_DENYWRITE) ? VM_DENYWRITE : 0) |
	       ((flags & MAP_LOCKED) ? VM_LOCKED : 0) | ((flags & MAP_SYNC) ? VM_SYNC : 0);
}

bool can_do_mlock()
{
	if (rlimit(RLIMIT_MEMLOCK) != 0)
		return true;
	return capable(CAP_IPC_LOCK);
}

bool mlock_future_check(mm_struct *mm, unsigned long flags, unsigned long len)
{
	if (flags & VM_LOCKED) {
		unsigned long locked = (len >> PAGE_SHIFT) + mm->locked_vm;
		unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
		if (locked > lock_limit && !capable(CAP_IPC_LOCK))
			return false;
	}
	return true;
}

// The largest byte count a file of this kind can map.
unsigned long file_mmap_size_max(unsigned mode)
{
	if (mode & MMAP_FILE_UNSIGNED_OFFS)
		return 0;
	if (mode & MMAP_FILE_REG_OR_BLK)
		return 0x7ffffffffffffffful;
	return ~0ul;
}

bool file_mmap_ok(unsigned mode, unsigned long pgoff, unsigned long len)
{
	unsigned long maxsize = file_mmap_size_max(mode);
	if (maxsize && len > maxsize)
		return false;
	maxsize -= len;
	if (pgoff > maxsize >> PAGE_SHIFT)
		return false;
	return true;
}

// Only a private writable mapping without noreserve is charged.
bool accountable_mapping(file *filp, unsigned long vm_flags)
{
	if (filp && (mmap_file_mode_interim(filp) & MMAP_FILE_HUGETLB))
		return false;
	return (vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE;
}

unsigned long count_vma_pages_range(mm_struct *mm, unsigned long addr, unsigned long end)
{
	vm_area_struct *vma = find_vma_intersection(mm, addr, end);
	if (!vma)
		return 0;
	unsigned long nr_pages = (kstd::min(end, vma->vm_end) - kstd::max(addr, vma->vm_start)) >> PAGE_SHIFT;
	for (vma = vma->vm_next; vma && vma->vm_start < end; vma = vma->vm_next)
		nr_pages += (kstd::min(end, vma->vm_end) - vma->vm_start) >> PAGE_SHIFT;
	return nr_pages;
}

void update_hiwater_vm(mm_struct *mm)
{
	if (mm->hiwater_vm < mm->total_vm)
		mm->hiwater_vm = mm->total_vm;
}

unsigned long get_mm_counter(mm_struct *mm, int member)
{
	long v = atomic_long_read(&mm->rss_stat.count[member]);
	return v < 0 ? 0 : static_cast<unsigned long>(v);
}

void update_hiwater_rss(mm_struct *mm)
{
	unsigned long rss = get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES) +
			    get_mm_counter(mm, MM_SHMEMPAGES);
	if (mm->hiwater_rss < rss)
		mm->hiwater_rss = rss;
}

// Takes the detached chain out of the statistics and frees it.
void remove_vma_list(mm_struct *mm, vm_area_struct *vma)
{
	unsigned long nr_accounted = 0;
	update_hiwater_vm(mm);
	do {
		long nrpages = static_cast<long>(vma_pages(vma));
		if (vma->vm_flags & VM_ACCOUNT)
			nr_accounted += static_cast<unsigned long>(nrpages);
		vm_stat_account(mm, vma->vm_flags, -nrpages);
		vma = remove_vma(vma);
	} while (vma);
	vm_unacct_memory(static_cast<long>(nr_accounted));
}

// Unlinks [vma, end) from list and tree; the chain is ended after the last.
void detach_vmas_to_be_unmapped(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, unsigned long end)
{
	vm_area_struct **insertion_point = prev ? &prev->vm_next : &mm->mmap, *tail_vma = nullptr;
	vma->vm_prev = nullptr;
	do {
		__vma_rb_erase(vma, &mm->mm_rb);
		mm->map_count--;
		tail_vma = vma;
		vma = vma->vm_next;
	} while (vma && vma->vm_start < end);
	*insertion_point = vma;
	if (vma) {
		vma->vm_prev = prev;
		vma_gap_update(vma);
	} else {
		mm->highest_vm_end = prev ? vm_end_gap(prev) : 0;
	}
	tail_vma->vm_next = nullptr;
	vmacache_invalidate(mm);
}

void munlock_vma_pages_all(vm_area_struct *vma) { munlock_vma_pages_range(vma, vma->vm_start, vma->vm_end); }
} // namespace

pgprot_t vm_get_page_prot(unsigned long vm_flags)
{
	pgprot_t prot = protection_map[vm_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_SHARED)];
	prot |= ((vm_flags & VM_PKEY_MASK) >> VM_PKEY_SHIFT) << PTE_PKEY_SHIFT;
	if (prot & PTE_PRESENT)
		prot &= __supported_pte_mask;
	return prot;
}

namespace {
pgprot_t vm_pgprot_modify(pgprot_t oldprot, unsigned long vm_flags)
{
	return (oldprot & PAGE_CHG_MASK) | (vm_get_page_prot(vm_flags) & ~PAGE_CHG_MASK);
}
} // namespace

int vma_wants_writenotify(vm_area_struct *vma, pgprot_t vm_page_prot)
{
	unsigned long vm_flags = vma->vm_flags;
	const vm_operations_struct *vm_ops = vma->vm_ops;
	if ((vm_flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED))
		return 0;
	if (vm_ops && (vm_ops->page_mkwrite || vm_ops->pfn_mkwrite))
		return 1;
	// The mmap operation set special bits: leave them.
	if (vm_page_prot != vm_pgprot_modify(vm_page_prot, vm_flags))
		return 0;
	if (vm_flags & VM_PFNMAP)
		return 0;
	return vma->vm_file && mapping_cap_account_dirty_interim(vma->vm_file);
}

void vma_set_page_prot(vm_area_struct *vma)
{
	unsigned long vm_flags = vma->vm_flags;
	pgprot_t vm_page_prot = vm_pgprot_modify(vma->vm_page_prot, vm_flags);
	if (vma_wants_writenotify(vma, vm_page_prot))
		vm_page_prot = vm_pgprot_modify(vm_page_prot, vm_flags & ~VM_SHARED);
	WRITE_ONCE(vma->vm_page_prot, vm_page_prot);
}

void vm_stat_account(mm_struct *mm, unsigned long flags, long npages)
{
	mm->total_vm += static_cast<unsigned long>(npages);
	if ((flags & (VM_EXEC | VM_WRITE | VM_STACK)) == VM_EXEC)
		mm->exec_vm += static_cast<unsigned long>(npages);
	else if (flags & VM_STACK)
		mm->stack_vm += static_cast<unsigned long>(npages);
	else if ((flags & (VM_WRITE | VM_SHARED | VM_STACK)) == VM_WRITE)
		mm->data_vm += static_cast<unsigned long>(npages);
}

vm_area_struct *remove_vma(vm_area_struct *vma)
{
	vm_area_struct *next = vma->vm_next;
	if (vma->vm_ops && vma->vm_ops->close)
		vma->vm_ops->close(vma);
	if (vma->vm_file)
		fput(vma->vm_file);
	vm_area_free(vma);
	return next;
}

unsigned long get_unmapped_area(file *filp, unsigned long addr, unsigned long len, unsigned long pgoff,
				unsigned long flags)
{
	unsigned long top = task_size_now();
	if (len > top)
		return static_cast<unsigned long>(-ENOMEM);
	get_unmapped_area_fn get_area = current_mm()->get_unmapped_area;
	if (filp) {
		if (get_unmapped_area_fn own = mmap_file_get_unmapped_area_interim(filp))
			get_area = own;
	} else if (flags & MAP_SHARED) {
		// Shared anonymous memory is a shared-memory object at offset 0.
		pgoff = 0;
		get_area = shmem_get_unmapped_area;
	}
	addr = get_area(filp, addr, len, pgoff, flags);
	if (is_error_addr(addr))
		return addr;
	if (addr > top - len)
		return static_cast<unsigned long>(-ENOMEM);
	if (addr & ~PAGE_MASK)
		return static_cast<unsigned long>(-EINVAL);
	int error = security_mmap_addr(addr);
	return error ? static_cast<unsigned long>(error) : addr;
}

unsigned long do_mmap(file *filp, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flags, unsigned long vm_flags, unsigned long pgoff, unsigned long *populate,
		      unmap_list *uf)
{
	mm_struct *mm = current_mm();
	unsigned mode = filp ? mmap_file_mode_interim(filp) : 0;
	*populate = 0;
	if (!len)
		return static_cast<unsigned long>(-EINVAL);
	if ((prot & PROT_READ) && (current_personality_interim() & READ_IMPLIES_EXEC))
		if (!(filp && (mode & MMAP_FILE_NOEXEC)))
			prot |= PROT_EXEC;
	if (flags & MAP_FIXED_NOREPLACE)
		flags |= MAP_FIXED;
	if (!(flags & MAP_FIXED)) {
		addr &= PAGE_MASK;
		if (addr && addr < mmap_min_addr)
			addr = PAGE_ALIGN(mmap_min_addr);
	}
	len = PAGE_ALIGN(len);
	if (!len)
		return static_cast<unsigned long>(-ENOMEM);
	if (pgoff + (len >> PAGE_SHIFT) < pgoff)
		return static_cast<unsigned long>(-EOVERFLOW);
	// The limit itself still passes: the count may reach the limit plus one.
	if (mm->map_count > sysctl_max_map_count)
		return static_cast<unsigned long>(-ENOMEM);

	addr = get_unmapped_area(filp, addr, len, pgoff, flags);
	if (addr & ~PAGE_MASK)
		return addr;
	if (flags & MAP_FIXED_NOREPLACE) {
		vm_area_struct *vma = find_vma(mm, addr);
		if (vma && vma->vm_start < addr + len)
			return static_cast<unsigned long>(-EEXIST);
	}
	unsigned long pkey = 0;
	if (prot == PROT_EXEC)
		pkey = execute_only_pkey_interim(mm);

	vm_flags |= calc_vm_prot_bits(prot, pkey) | calc_vm_flag_bits(flags) | mm->def_flags | VM_MAYREAD |
		    VM_MAYWRITE | VM_MAYEXEC;
	if ((flags & MAP_LOCKED) && !can_do_mlock())
		return static_cast<unsigned long>(-EPERM);
	if (!mlock_future_check(mm, vm_flags, len))
		return static_cast<unsigned long>(-EAGAIN);

	if (filp) {
		if (!file_mmap_ok(mode, pgoff, len))
			return static_cast<unsigned long>(-EOVERFLOW);
		unsigned long flags_mask = LEGACY_MAP_MASK | mmap_file_supported_flags_interim(filp);
		switch (flags & MAP_TYPE) {
		case MAP_SHARED:
			// Unknown flags were ignored before the validating type existed.
			flags &= LEGACY_MAP_MASK;
			[[fallthrough]];
		case MAP_SHARED_VALIDATE:
			if (flags & ~flags_mask)
				return static_cast<unsigned long>(-EOPNOTSUPP);
			if ((prot & PROT_WRITE) && !(mode & MMAP_FILE_WRITE))
				return static_cast<unsigned long>(-EACCES);
			if ((mode & MMAP_FILE_APPEND) && (mode & MMAP_FILE_WRITE))
				return static_cast<unsigned long>(-EACCES);
			if (mode & MMAP_FILE_MANDLOCKED)
				return static_cast<unsigned long>(-EAGAIN);
			vm_flags |= VM_SHARED | VM_MAYSHARE;
			if (!(mode & MMAP_FILE_WRITE))
				vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
			[[fallthrough]];
		case MAP_PRIVATE:
			if (!(mode & MMAP_FILE_READ))
				return static_cast<unsigned long>(-EACCES);
			if (mode & MMAP_FILE_NOEXEC) {
				if (vm_flags & VM_EXEC)
					return static_cast<unsigned long>(-EPERM);
				vm_flags &= ~VM_MAYEXEC;
			}
			if (!(mode & MMAP_FILE_HAS_MMAP))
				return static_cast<unsigned long>(-ENODEV);
			if (vm_flags & VM_GROWSDOWN)
				return static_cast<unsigned long>(-EINVAL);
			break;
		default:
			return static_cast<unsigned long>(-EINVAL);
		}
	} else {
		switch (flags & MAP_TYPE) {
		case MAP_SHARED:
			if (vm_flags & VM_GROWSDOWN)
				return static_cast<unsigned long>(-EINVAL);
			pgoff = 0;
			vm_flags |= VM_SHARED | VM_MAYSHARE;
			break;
		case MAP_PRIVATE:
			pgoff = addr >> PAGE_SHIFT;
			break;
		default:
			return static_cast<unsigned long>(-EINVAL);
		}
	}

	if (flags & MAP_NORESERVE) {
		if (sysctl_overcommit_memory != OVERCOMMIT_NEVER)
			vm_flags |= VM_NORESERVE;
		if (filp && (mode & MMAP_FILE_HUGETLB))
			vm_flags |= VM_NORESERVE;
	}

	addr = mmap_region(filp, addr, len, vm_flags, pgoff, uf);
	if (!is_error_addr(addr) &&
	    ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
		*populate = len;
	return addr;
}

unsigned long mmap_region(file *filp, unsigned long addr, unsigned long len, unsigned long vm_flags,
			  unsigned long pgoff, unmap_list *uf)
{
	mm_struct *mm = current_mm();
	vm_area_struct *vma, *prev;
	rb_node **rb_link, *rb_parent;
	unsigned long charged = 0;
	int error;

	// A fixed mapping is not refused for the pages it replaces.
	if (!may_expand_vm(mm, vm_flags, len >> PAGE_SHIFT)) {
		unsigned long nr_pages = count_vma_pages_range(mm, addr, addr + len);
		if (!may_expand_vm(mm, vm_flags, (len >> PAGE_SHIFT) - nr_pages))
			return static_cast<unsigned long>(-ENOMEM);
	}
	while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
		if (do_munmap(mm, addr, len, uf))
			return static_cast<unsigned long>(-ENOMEM);
	}
	if (accountable_mapping(filp, vm_flags)) {
		charged = len >> PAGE_SHIFT;
		if (security_vm_enough_memory_mm(mm, static_cast<long>(charged)))
			return static_cast<unsigned long>(-ENOMEM);
		vm_flags |= VM_ACCOUNT;
	}

	vma = vma_merge(mm, prev, addr, addr + len, vm_flags, nullptr, filp, pgoff, nullptr, vm_userfaultfd_ctx{});
	if (vma)
		goto out;

	vma = vm_area_alloc(mm);
	if (!vma) {
		error = -ENOMEM;
		goto unacct_error;
	}
	vma->vm_start = addr;
	vma->vm_end = addr + len;
	vma->vm_flags = vm_flags;
	vma->vm_page_prot = vm_get_page_prot(vm_flags);
	vma->vm_pgoff = pgoff;

	if (filp) {
		if (vm_flags & VM_DENYWRITE) {
			error = deny_write_access(filp);
			if (error)
				goto free_vma;
		}
		if (vm_flags & VM_SHARED) {
			error = mapping_map_writable_interim(filp);
			if (error)
				goto allow_write_and_free_vma;
		}
		vma->vm_file = get_file(filp);
		error = call_mmap(filp, vma);
		if (error)
			goto unmap_and_free_vma;
		// The driver may have moved the mapping.
		WARN_ON_ONCE(addr != vma->vm_start);
		addr = vma->vm_start;
		vm_flags = vma->vm_flags;
	} else if (vm_flags & VM_SHARED) {
		error = shmem_zero_setup(vma);
		if (error)
			goto free_vma;
	} else {
		vma->vm_ops = nullptr;
	}

	vma_link(mm, vma, prev, rb_link, rb_parent);
	if (filp) {
		// The linked mapping now holds its own counts.
		if (vm_flags & VM_SHARED)
			mapping_unmap_writable_interim(filp);
		if (vm_flags & VM_DENYWRITE)
			allow_write_access(filp);
	}
	filp = vma->vm_file;
out:
	perf_event_mmap(vma);
	vm_stat_account(mm, vm_flags, static_cast<long>(len >> PAGE_SHIFT));
	if (vm_flags & VM_LOCKED) {
		if ((vm_flags & VM_SPECIAL) || (vm_flags & VM_HUGETLB) || vma == get_gate_vma(mm))
			vma->vm_flags &= VM_LOCKED_CLEAR_MASK;
		else
			mm->locked_vm += len >> PAGE_SHIFT;
	}
	vma_set_page_prot(vma);
	return addr;

unmap_and_free_vma:
	vma->vm_file = nullptr;
	fput(filp);
	unmap_region(mm, vma, prev, vma->vm_start, vma->vm_end);
	if (vm_flags & VM_SHARED)
		mapping_unmap_writable_interim(filp);
allow_write_and_free_vma:
	if (vm_flags & VM_DENYWRITE)
		allow_write_access(filp);
free_vma:
	vm_area_free(vma);
unacct_error:
	// Every failure after the charge gives it back, the driver's too.
	if (charged)
		vm_unacct_memory(static_cast<long>(charged));
	return static_cast<unsigned long>(error);
}

int do_munmap(mm_struct *mm, unsigned long start, size_t len, unmap_list *uf)
{
	unsigned long top = task_size_now();
	if ((start & ~PAGE_MASK) || start > top || len > top - start)
		return -EINVAL;
	len = PAGE_ALIGN(len);
	if (len == 0)
		return -EINVAL;
	unsigned long end = start + len;

	vm_area_struct *vma = find_vma(mm, start);
	if (!vma)
		return 0;
	vm_area_struct *prev = vma->vm_prev;
	if (vma->vm_start >= end)
		return 0;

	if (start > vma->vm_start) {
		// A split into three needs two more records.
		if (end < vma->vm_end && mm->map_count >= sysctl_max_map_count)
			return -ENOMEM;
		int error = __split_vma(mm, vma, start, 0);
		if (error)
			return error;
		prev = vma;
	}
	vm_area_struct *last = find_vma(mm, end);
	if (last && end > last->vm_start) {
		int error = __split_vma(mm, last, end, 1);
		if (error)
			return error;
	}
	vma = prev ? prev->vm_next : mm->mmap;
	(void)uf;

	if (mm->locked_vm) {
		for (vm_area_struct *tmp = vma; tmp && tmp->vm_start < end; tmp = tmp->vm_next) {
			if (tmp->vm_flags & VM_LOCKED) {
				mm->locked_vm -= vma_pages(tmp);
				munlock_vma_pages_all(tmp);
			}
		}
	}
	detach_vmas_to_be_unmapped(mm, vma, prev, end);
	unmap_region(mm, vma, prev, start, end);
	remove_vma_list(mm, vma);
	return 0;
}

int vm_munmap(unsigned long start, size_t len)
{
	mm_struct *mm = current_mm();
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	int ret = do_munmap(mm, start, len, nullptr);
	up_write(&mm->mmap_sem);
	return ret;
}

void unmap_region(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, unsigned long start,
		  unsigned long end)
{
	vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
	mmu_gather tlb;
	lru_add_drain();
	tlb_gather_mmu(&tlb, mm, start, end);
	update_hiwater_rss(mm);
	unmap_vmas(&tlb, vma, start, end);
	free_pgtables(&tlb, vma, prev ? prev->vm_end : 0, next ? next->vm_start : 0);
	tlb_finish_mmu(&tlb, start, end);
}

void exit_mmap(mm_struct *mm)
{
	mmu_notifier_release_interim(mm);
	if (mm->flags & (1ul << MMF_OOM_VICTIM)) {
		mm->flags |= 1ul << MMF_OOM_SKIP;
		down_write(&mm->mmap_sem);
		up_write(&mm->mmap_sem);
	}
	if (mm->locked_vm) {
		for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
			if (vma->vm_flags & VM_LOCKED)
				munlock_vma_pages_all(vma);
	}
	arch_exit_mmap(mm);
	vm_area_struct *vma = mm->mmap;
	if (!vma) // a fork that failed before copying anything
		return;
	lru_add_drain();
	mmu_gather tlb;
	tlb_gather_mmu(&tlb, mm, 0, ~0ul);
	unmap_vmas(&tlb, vma, 0, ~0ul);
	free_pgtables(&tlb, vma, 0, 0);
	tlb_finish_mmu(&tlb, 0, ~0ul);

	unsigned long nr_accounted = 0;
	while (vma) {
		if (vma->vm_flags & VM_ACCOUNT)
			nr_accounted += vma_pages(vma);
		vma = remove_vma(vma);
	}
	mm->mmap = nullptr;
	mm->mm_rb = RB_ROOT;
	mm->map_count = 0;
	mm->highest_vm_end = 0;
	vm_unacct_memory(static_cast<long>(nr_accounted));
}

unsigned long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
			      unsigned long fd, unsigned long pgoff)
{
	file *filp = nullptr;
	if (!(flags & MAP_ANONYMOUS)) {
		filp = fget(static_cast<unsigned int>(fd));
		if (!filp)
			return static_cast<unsigned long>(-EBADF);
		if (mmap_file_mode_interim(filp) & MMAP_FILE_HUGETLB) {
			len = (len + HPAGE_SIZE - 1) & ~(HPAGE_SIZE - 1);
		} else if (flags & MAP_HUGETLB) {
			fput(filp);
			return static_cast<unsigned long>(-EINVAL);
		}
	} else if (flags & MAP_HUGETLB) {
		unsigned long code = (flags >> MAP_HUGE_SHIFT) & MAP_HUGE_MASK;
		if (code && code != 21 && code != 30)
			return static_cast<unsigned long>(-EINVAL);
		// INTERIM (docs/interim.md): no huge-page file system to back
		// the mapping; its set-up fails as out of memory.
		return static_cast<unsigned long>(-ENOMEM);
	}
	flags &= ~(MAP_EXECUTABLE | MAP_DENYWRITE);
	unsigned long retval = vm_mmap_pgoff(filp, addr, len, prot, flags, pgoff);
	if (filp)
		fput(filp);
	return retval;
}

namespace {
long sys_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags, unsigned long fd,
	      unsigned long off)
{
	if (off & ~PAGE_MASK)
		return -EINVAL;
	return static_cast<long>(ksys_mmap_pgoff(addr, len, prot, flags, fd, off >> PAGE_SHIFT));
}

long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		    unsigned long fd, unsigned long pgoff)
{
	return static_cast<long>(ksys_mmap_pgoff(addr, len, prot, flags, fd, pgoff));
}

long sys_munmap(unsigned long addr, unsigned long len)
{
	profile_munmap(addr);
	return vm_munmap(addr, len);
}

long sys_remap_file_pages_entry(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
				unsigned long flags)
{
	return sys_remap_file_pages(start, size, prot, pgoff, flags);
}
} // namespace

long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
			  unsigned long flags)
{
	mm_struct *mm = current_mm();
	static bool warned;
	if (!warned) {
		warned = true;
		pr_warn("mmap: %s (%d) uses deprecated remap_file_pages() syscall. See Documentation/vm/remap_file_pages.rst.\n",
			current->comm, current->pid);
	}
	if (prot)
		return -EINVAL;
	start &= PAGE_MASK;
	size &= PAGE_MASK;
	if (start + size <= start)
		return -EINVAL;
	if (pgoff + (size >> PAGE_SHIFT) < pgoff)
		return -EINVAL;
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;

	long ret = -EINVAL;
	unsigned long populate = 0;
	file *filp;
	vm_area_struct *vma = find_vma(mm, start);
	if (!vma || !(vma->vm_flags & VM_SHARED) || start < vma->vm_start)
		goto out;
	if (start + size > vma->vm_end) {
		vm_area_struct *next;
		for (next = vma->vm_next; next; next = next->vm_next) {
			if (next->vm_start != next->vm_prev->vm_end)
				goto out;
			if (next->vm_file != vma->vm_file || next->vm_flags != vma->vm_flags)
				goto out;
			if (start + size <= next->vm_end)
				break;
		}
		if (!next)
			goto out;
	}
	prot |= (vma->vm_flags & VM_READ) ? PROT_READ : 0;
	prot |= (vma->vm_flags & VM_WRITE) ? PROT_WRITE : 0;
	prot |= (vma->vm_flags & VM_EXEC) ? PROT_EXEC : 0;
	flags &= MAP_NONBLOCK;
	flags |= MAP_SHARED | MAP_FIXED | MAP_POPULATE;
	if (vma->vm_flags & VM_LOCKED) {
		flags |= MAP_LOCKED;
		for (vm_area_struct *tmp = vma; tmp && tmp->vm_start < start + size; tmp = tmp->vm_next)
			munlock_vma_pages_range(tmp, kstd::max(start, tmp->vm_start), kstd::min(start + size, tmp->vm_end));
	}
	filp = get_file(vma->vm_file);
	ret = static_cast<long>(do_mmap_pgoff(filp, start, size, prot, flags, pgoff, &populate, nullptr));
	fput(filp);
out:
	up_write(&mm->mmap_sem);
	if (populate)
		__mm_populate(static_cast<unsigned long>(ret), populate, 1);
	if (!is_error_addr(static_cast<unsigned long>(ret)))
		ret = 0;
	return ret;
}

SYSCALL_WRAPPER_64(mmap, sys_mmap)
SYSCALL_WRAPPER_64(munmap, sys_munmap)
SYSCALL_WRAPPER_IA32(munmap, sys_munmap)
SYSCALL_WRAPPER_IA32(mmap_pgoff, sys_mmap_pgoff)
SYSCALL_WRAPPER_64(remap_file_pages, sys_remap_file_pages_entry)
SYSCALL_WRAPPER_IA32(remap_file_pages, sys_remap_file_pages_entry)
