#pragma once
// The mapping layer of user address spaces: the mapping tree with its gap
// augmentation, the free-range search and layout, creating, merging,
// splitting and removing mappings, brk, stack growth and protection
// changes. Unless said otherwise the caller holds mmap_sem for writing.
#include <asm/uaccess.h>
#include <korva/list.h>
#include <korva/mm_struct.h>
#include <korva/types.h>

// User address-space tops.
static_assert(TASK_SIZE_MAX == 0x7ffffffff000ul);
constexpr unsigned long IA32_PAGE_OFFSET = 0xc0000000ul;
constexpr unsigned long TASK_SIZE_32 = 0xffffe000ul;
constexpr unsigned long DEFAULT_MAP_WINDOW = TASK_SIZE_MAX;

// mmap protections and flags.
constexpr unsigned long PROT_NONE = 0x0, PROT_READ = 0x1, PROT_WRITE = 0x2, PROT_EXEC = 0x4, PROT_SEM = 0x8;
constexpr unsigned long PROT_GROWSDOWN = 0x01000000, PROT_GROWSUP = 0x02000000;
constexpr unsigned long MAP_SHARED = 0x1, MAP_PRIVATE = 0x2, MAP_SHARED_VALIDATE = 0x3, MAP_TYPE = 0xf;
constexpr unsigned long MAP_FIXED = 0x10, MAP_ANONYMOUS = 0x20, MAP_32BIT = 0x40;
constexpr unsigned long MAP_GROWSDOWN = 0x100, MAP_DENYWRITE = 0x800, MAP_EXECUTABLE = 0x1000;
constexpr unsigned long MAP_LOCKED = 0x2000, MAP_NORESERVE = 0x4000, MAP_POPULATE = 0x8000;
constexpr unsigned long MAP_NONBLOCK = 0x10000, MAP_STACK = 0x20000, MAP_HUGETLB = 0x40000;
constexpr unsigned long MAP_SYNC = 0x80000, MAP_FIXED_NOREPLACE = 0x100000;
constexpr unsigned MAP_HUGE_SHIFT = 26;
constexpr unsigned long MAP_HUGE_MASK = 0x3f;
constexpr unsigned long LEGACY_MAP_MASK = 0x7c07f973;

extern int sysctl_max_map_count;
extern unsigned long mmap_min_addr;
extern unsigned long stack_guard_gap;
extern int randomize_va_space;
extern int sysctl_legacy_va_layout;
extern int mmap_rnd_bits, mmap_rnd_compat_bits;
extern const int mmap_rnd_bits_min, mmap_rnd_bits_max, mmap_rnd_compat_bits_min, mmap_rnd_compat_bits_max;
extern pgprot_t protection_map[16];
constexpr int DEFAULT_MAX_MAP_COUNT = 65530;

inline unsigned long PAGE_ALIGN(unsigned long addr) { return (addr + PAGE_SIZE - 1) & PAGE_MASK; }

// The guard-adjusted bounds used by the gap rule.
inline unsigned long vm_start_gap(const vm_area_struct *vma)
{
	unsigned long start = vma->vm_start;
	if (vma->vm_flags & VM_GROWSDOWN) {
		start -= stack_guard_gap;
		if (start > vma->vm_start)
			start = 0;
	}
	return start;
}
inline unsigned long vm_end_gap(const vm_area_struct *vma) { return vma->vm_end; }

// Unmap list of user-fault tracking (not built: never looked at).
using unmap_list = list_head;

// Mapping tree (lookup needs mmap_sem at least for reading).
vm_area_struct *find_vma(mm_struct *mm, unsigned long addr);
vm_area_struct *find_vma_prev(mm_struct *mm, unsigned long addr, vm_area_struct **pprev);
// The mapping containing [start, end) at start's side, or null.
vm_area_struct *find_vma_intersection(mm_struct *mm, unsigned long start, unsigned long end);
int find_vma_links(mm_struct *mm, unsigned long addr, unsigned long end, vm_area_struct **pprev,
		   rb_node ***rb_link, rb_node **rb_parent);
unsigned long vma_compute_subtree_gap(vm_area_struct *vma);
void vma_gap_update(vm_area_struct *vma);
void __vma_link_list(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, rb_node *rb_parent);
void __vma_link_rb(mm_struct *mm, vm_area_struct *vma, rb_node **rb_link, rb_node *rb_parent);
void __vma_rb_erase(vm_area_struct *vma, rb_root *root);
void __vma_link_file(vm_area_struct *vma);
void vma_link(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, rb_node **rb_link, rb_node *rb_parent);
int __vma_adjust(vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff,
		 vm_area_struct *insert, vm_area_struct *expand);
inline int vma_adjust(vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff,
		      vm_area_struct *insert)
{
	return __vma_adjust(vma, start, end, pgoff, insert, nullptr);
}
int __split_vma(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below);
int split_vma(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below);
int insert_vm_struct(mm_struct *mm, vm_area_struct *vma);
vm_area_struct *copy_vma(vm_area_struct **vmap, unsigned long addr, unsigned long len, unsigned long pgoff,
			 bool *need_rmap_locks);
vm_area_struct *vma_merge(mm_struct *mm, vm_area_struct *prev, unsigned long addr, unsigned long end,
			  unsigned long vm_flags, anon_vma *anon, file *filp, unsigned long pgoff, mempolicy *policy,
			  vm_userfaultfd_ctx uffd_ctx);
bool anon_vma_compatible(vm_area_struct *a, vm_area_struct *b);
anon_vma *find_mergeable_anon_vma(vm_area_struct *vma);
bool can_vma_merge_before(vm_area_struct *vma, unsigned long vm_flags, anon_vma *anon, file *filp,
			  unsigned long vm_pgoff, vm_userfaultfd_ctx uffd_ctx);
void unlink_file_vma(vm_area_struct *vma);
vm_area_struct *remove_vma(vm_area_struct *vma);

// Free-range search and layout.
constexpr unsigned long VM_UNMAPPED_AREA_TOPDOWN = 1;
struct vm_unmapped_area_info {
	unsigned long flags;
	unsigned long length;
	unsigned long low_limit;
	unsigned long high_limit;
	unsigned long align_mask;
	unsigned long align_offset;
};
// Searches mm (the current task's address space for the plain forms).
unsigned long mm_unmapped_area(mm_struct *mm, const vm_unmapped_area_info *info);
unsigned long mm_unmapped_area_topdown(mm_struct *mm, const vm_unmapped_area_info *info);
unsigned long unmapped_area(const vm_unmapped_area_info *info);
unsigned long unmapped_area_topdown(const vm_unmapped_area_info *info);
inline unsigned long vm_unmapped_area(const vm_unmapped_area_info *info)
{
	return (info->flags & VM_UNMAPPED_AREA_TOPDOWN) ? unmapped_area_topdown(info) : unmapped_area(info);
}

struct rlimit;
void arch_pick_mmap_layout(mm_struct *mm, const struct rlimit *rlim_stack);
unsigned long arch_mmap_rnd(void);
unsigned long get_mmap_base(int is_legacy);
unsigned long arch_get_unmapped_area(file *filp, unsigned long addr, unsigned long len, unsigned long pgoff,
				     unsigned long flags);
unsigned long arch_get_unmapped_area_topdown(file *filp, unsigned long addr, unsigned long len,
					     unsigned long pgoff, unsigned long flags);
unsigned long get_align_mask(void);
unsigned long align_vdso_addr(unsigned long addr);
const char *arch_vma_name(vm_area_struct *vma);
struct va_alignment {
	int flags;
	unsigned long mask;
	unsigned long bits;
};
extern va_alignment va_align;
constexpr int ALIGN_VA_32 = 0x1, ALIGN_VA_64 = 0x2;

// Creating and removing mappings.
unsigned long get_unmapped_area(file *filp, unsigned long addr, unsigned long len, unsigned long pgoff,
				unsigned long flags);
unsigned long do_mmap(file *filp, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flags, unsigned long vm_flags, unsigned long pgoff, unsigned long *populate,
		      unmap_list *uf);
inline unsigned long do_mmap_pgoff(file *filp, unsigned long addr, unsigned long len, unsigned long prot,
				   unsigned long flags, unsigned long pgoff, unsigned long *populate, unmap_list *uf)
{
	return do_mmap(filp, addr, len, prot, flags, 0, pgoff, populate, uf);
}
unsigned long mmap_region(file *filp, unsigned long addr, unsigned long len, unsigned long vm_flags,
			  unsigned long pgoff, unmap_list *uf);
int do_munmap(mm_struct *mm, unsigned long start, size_t len, unmap_list *uf);
int vm_munmap(unsigned long start, size_t len);
unsigned long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
			      unsigned long fd, unsigned long pgoff);
unsigned long vm_mmap_pgoff(file *filp, unsigned long addr, unsigned long len, unsigned long prot,
			    unsigned long flag, unsigned long pgoff);
unsigned long vm_mmap(file *filp, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flag, unsigned long offset);
long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
			  unsigned long flags);
void unmap_region(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, unsigned long start,
		  unsigned long end);
void exit_mmap(mm_struct *mm);
pgprot_t vm_get_page_prot(unsigned long vm_flags);
void vma_set_page_prot(vm_area_struct *vma);
int vma_wants_writenotify(vm_area_struct *vma, pgprot_t vm_page_prot);
void vm_stat_account(mm_struct *mm, unsigned long flags, long npages);

// brk, stack growth and limits.
bool may_expand_vm(mm_struct *mm, unsigned long flags, unsigned long npages);
int do_brk_flags(unsigned long addr, unsigned long len, unsigned long flags, unmap_list *uf);
int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags);
int vm_brk(unsigned long addr, unsigned long len);
unsigned long sys_brk(unsigned long brk);
int expand_downwards(vm_area_struct *vma, unsigned long address);
int expand_stack(vm_area_struct *vma, unsigned long address);
vm_area_struct *find_extend_vma(mm_struct *mm, unsigned long addr);
extern bool ignore_rlimit_data;

// Protection changes.
int do_mprotect_pkey(unsigned long start, size_t len, unsigned long prot, int pkey);
int mprotect_fixup(vm_area_struct *vma, vm_area_struct **pprev, unsigned long start, unsigned long end,
		   unsigned long newflags);

// Per-thread lookup cache.
vm_area_struct *vmacache_find(mm_struct *mm, unsigned long addr);
void vmacache_update(unsigned long addr, vm_area_struct *newvma);
inline void vmacache_invalidate(mm_struct *mm) { mm->vmacache_seqnum++; }

// Special mappings: pages supplied by the kernel (the vDSO and its data).
struct vm_special_mapping {
	const char *name;
	page **pages;
	vm_fault_t (*fault)(const vm_special_mapping *sm, vm_area_struct *vma, vm_fault *vmf);
	int (*mremap)(const vm_special_mapping *sm, vm_area_struct *new_vma);
};
vm_area_struct *__install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
					  unsigned long vm_flags, void *priv, const vm_operations_struct *ops);
vm_area_struct *_install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
					 unsigned long vm_flags, const vm_special_mapping *spec);
int install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
			    page **pages);
bool vma_is_special_mapping(const vm_area_struct *vma, const vm_special_mapping *sm);

// Reading and writing another address space.
int access_remote_vm(mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags);
int __access_remote_vm(task_struct *tsk, mm_struct *mm, unsigned long addr, void *buf, int len,
		       unsigned int gup_flags);
int access_process_vm(task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags);

// The gate mapping (the fixed vsyscall page) every 64-bit address space has.
vm_area_struct *get_gate_vma(mm_struct *mm);
int in_gate_area(mm_struct *mm, unsigned long addr);

// Start-up.
void mmap_init(void);

// All reverse-map locks of an address space (caller holds mmap_sem for
// writing): 0, or -EINTR with nothing locked when a signal is pending.
int mm_take_all_locks(mm_struct *mm);
void mm_drop_all_locks(mm_struct *mm);
struct notifier_block;
int reserve_mem_notifier(notifier_block *nb, unsigned long action, void *data);
extern notifier_block reserve_mem_nb;

// Locking flags of one range of one mapping (mlock), and their clearing.
using vm_flags_t = unsigned long;
int mlock_fixup(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end,
		vm_flags_t newflags);
void munlock_vma_pages_range(vm_area_struct *vma, unsigned long start, unsigned long end);
