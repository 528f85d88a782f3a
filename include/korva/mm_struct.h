#pragma once
// A user address space (`mm_struct`) and its mappings (`vm_area_struct`),
// the fault record handed to mapping operations, and the anchors of the
// reverse map of anonymous pages. Every change of the mapping set happens
// with mmap_sem held for writing; lookups hold it at least for reading.
#include <korva/atomic.h>
#include <korva/list.h>
#include <korva/mm_types.h>
#include <korva/mutex.h>
#include <korva/rbtree.h>
#include <korva/rcupdate.h>
#include <korva/rwlock.h>
#include <korva/spinlock.h>
#include <korva/types.h>

struct file;
struct task_struct;
struct user_namespace;
struct linux_binfmt;
struct ldt_struct;
struct vdso_image;
struct kioctx_table;
struct core_state;
struct mmu_notifier_mm;
struct mempolicy;
struct anon_vma;
struct vm_area_struct;
struct vm_fault;

using pgprot_t = u64;

// Mapping flags (`vm_flags`).
constexpr unsigned long VM_NONE = 0x00000000;
constexpr unsigned long VM_READ = 0x00000001;
constexpr unsigned long VM_WRITE = 0x00000002;
constexpr unsigned long VM_EXEC = 0x00000004;
constexpr unsigned long VM_SHARED = 0x00000008;
constexpr unsigned long VM_MAYREAD = 0x00000010;
constexpr unsigned long VM_MAYWRITE = 0x00000020;
constexpr unsigned long VM_MAYEXEC = 0x00000040;
constexpr unsigned long VM_MAYSHARE = 0x00000080;
constexpr unsigned long VM_GROWSDOWN = 0x00000100;
constexpr unsigned long VM_UFFD_MISSING = 0x00000200;
constexpr unsigned long VM_PFNMAP = 0x00000400;
constexpr unsigned long VM_DENYWRITE = 0x00000800;
constexpr unsigned long VM_UFFD_WP = 0x00001000;
constexpr unsigned long VM_LOCKED = 0x00002000;
constexpr unsigned long VM_IO = 0x00004000;
constexpr unsigned long VM_SEQ_READ = 0x00008000;
constexpr unsigned long VM_RAND_READ = 0x00010000;
constexpr unsigned long VM_DONTCOPY = 0x00020000;
constexpr unsigned long VM_DONTEXPAND = 0x00040000;
constexpr unsigned long VM_LOCKONFAULT = 0x00080000;
constexpr unsigned long VM_ACCOUNT = 0x00100000;
constexpr unsigned long VM_NORESERVE = 0x00200000;
constexpr unsigned long VM_HUGETLB = 0x00400000;
constexpr unsigned long VM_SYNC = 0x00800000;
constexpr unsigned long VM_PAT = 0x01000000;
constexpr unsigned long VM_WIPEONFORK = 0x02000000;
constexpr unsigned long VM_DONTDUMP = 0x04000000;
constexpr unsigned long VM_MIXEDMAP = 0x10000000;
constexpr unsigned long VM_HUGEPAGE = 0x20000000;
constexpr unsigned long VM_NOHUGEPAGE = 0x40000000;
constexpr unsigned long VM_MERGEABLE = 0x80000000;
constexpr unsigned VM_PKEY_SHIFT = 32;
constexpr unsigned long VM_PKEY_MASK = 0xful << VM_PKEY_SHIFT;
constexpr unsigned long VM_ACCESS_FLAGS = VM_READ | VM_WRITE | VM_EXEC;
// Never merged with neighbours; a lock request only clears their lock bits.
constexpr unsigned long VM_SPECIAL = VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP;
static_assert(VM_SPECIAL == 0x10044400);
constexpr unsigned long VM_LOCKED_CLEAR_MASK = ~(VM_LOCKED | VM_LOCKONFAULT);
static_assert(~VM_LOCKED_CLEAR_MASK == 0x82000);
constexpr unsigned long VM_STACK = VM_GROWSDOWN;

// Address-space flag bits (`mm_struct.flags`).
constexpr unsigned MMF_OOM_SKIP = 21;
constexpr unsigned MMF_UNSTABLE = 22;
constexpr unsigned MMF_OOM_VICTIM = 25;
constexpr unsigned long MMF_INIT_MASK = 0x10007ff;

// Fault flags (`vm_fault.flags`).
constexpr unsigned FAULT_FLAG_WRITE = 0x01;
constexpr unsigned FAULT_FLAG_MKWRITE = 0x02;
constexpr unsigned FAULT_FLAG_ALLOW_RETRY = 0x04;
constexpr unsigned FAULT_FLAG_RETRY_NOWAIT = 0x08;
constexpr unsigned FAULT_FLAG_KILLABLE = 0x10;
constexpr unsigned FAULT_FLAG_TRIED = 0x20;
constexpr unsigned FAULT_FLAG_USER = 0x40;
constexpr unsigned FAULT_FLAG_REMOTE = 0x80;
constexpr unsigned FAULT_FLAG_INSTRUCTION = 0x100;

// Fault results: 0 is handled.
using vm_fault_t = unsigned int;
constexpr vm_fault_t VM_FAULT_OOM = 0x0001;
constexpr vm_fault_t VM_FAULT_SIGBUS = 0x0002;
constexpr vm_fault_t VM_FAULT_MAJOR = 0x0004;
constexpr vm_fault_t VM_FAULT_WRITE = 0x0008;
constexpr vm_fault_t VM_FAULT_HWPOISON = 0x0010;
constexpr vm_fault_t VM_FAULT_HWPOISON_LARGE = 0x0020;
constexpr vm_fault_t VM_FAULT_SIGSEGV = 0x0040;
constexpr vm_fault_t VM_FAULT_NOPAGE = 0x0100;
constexpr vm_fault_t VM_FAULT_LOCKED = 0x0200;
constexpr vm_fault_t VM_FAULT_RETRY = 0x0400;
constexpr vm_fault_t VM_FAULT_FALLBACK = 0x0800;
constexpr vm_fault_t VM_FAULT_DONE_COW = 0x1000;
constexpr vm_fault_t VM_FAULT_NEEDDSYNC = 0x2000;
constexpr vm_fault_t VM_FAULT_ERROR = VM_FAULT_OOM | VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV | VM_FAULT_HWPOISON |
				      VM_FAULT_HWPOISON_LARGE | VM_FAULT_FALLBACK;
static_assert(VM_FAULT_ERROR == 0x873);

// Resident-page counters (`rss_stat.count`).
enum { MM_FILEPAGES, MM_ANONPAGES, MM_SWAPENTS, MM_SHMEMPAGES, NR_MM_COUNTERS };
struct mm_rss_stat {
	atomic_long_t count[NR_MM_COUNTERS];
};

struct mm_context_t {
	u64 ctx_id;
	atomic64_t tlb_gen;
	rw_semaphore ldt_usr_sem;
	ldt_struct *ldt;
	u16 ia32_compat;
	mutex lock;
	void *vdso;
	const struct vdso_image *vdso_image;
	atomic_t perf_rdpmc_allowed;
	u16 pkey_allocation_map;
	s16 execute_only_pkey;
};

constexpr unsigned AT_VECTOR_SIZE = 46;

struct mm_struct {
	vm_area_struct *mmap; // the mappings in address order
	rb_root mm_rb;
	u64 vmacache_seqnum;
	unsigned long (*get_unmapped_area)(file *filp, unsigned long addr, unsigned long len, unsigned long pgoff,
					   unsigned long flags);
	unsigned long mmap_base;
	unsigned long mmap_legacy_base;
	unsigned long mmap_compat_base;
	unsigned long mmap_compat_legacy_base;
	unsigned long task_size;
	unsigned long highest_vm_end;
	u64 *pgd;
	atomic_t mm_users;
	atomic_t mm_count;
	atomic_long_t pgtables_bytes;
	int map_count;
	spinlock_t page_table_lock;
	rw_semaphore mmap_sem;
	list_head mmlist;
	unsigned long hiwater_rss;
	unsigned long hiwater_vm;
	unsigned long total_vm;
	unsigned long locked_vm;
	unsigned long pinned_vm;
	unsigned long data_vm;
	unsigned long exec_vm;
	unsigned long stack_vm;
	unsigned long def_flags;
	spinlock_t arg_lock;
	unsigned long start_code, end_code, start_data, end_data;
	unsigned long start_brk, brk, start_stack;
	unsigned long arg_start, arg_end, env_start, env_end;
	unsigned long saved_auxv[AT_VECTOR_SIZE];
	mm_rss_stat rss_stat;
	linux_binfmt *binfmt;
	mm_context_t context;
	unsigned long flags;
	struct core_state *core_state;
	atomic_t membarrier_state;
	spinlock_t ioctx_lock;
	kioctx_table *ioctx_table;
	task_struct *owner;
	user_namespace *user_ns;
	file *exe_file;
	struct mmu_notifier_mm *mmu_notifier_mm;
	atomic_t tlb_flush_pending;
	bool tlb_flush_batched;
	void *uprobes_state;
	rcu_head delayed_drop;
	atomic_long_t hugetlb_usage;
	void *async_put_work;
	unsigned long cpu_bitmap[]; // processors that have used this address space
};

// The kernel's own address space; it has no user mappings.
extern mm_struct init_mm;

struct vm_operations_struct {
	void (*open)(vm_area_struct *area);
	void (*close)(vm_area_struct *area);
	int (*split)(vm_area_struct *area, unsigned long addr);
	int (*mremap)(vm_area_struct *area);
	vm_fault_t (*fault)(vm_fault *vmf);
	vm_fault_t (*huge_fault)(vm_fault *vmf, int pe_size);
	void (*map_pages)(vm_fault *vmf, unsigned long start_pgoff, unsigned long end_pgoff);
	unsigned long (*pagesize)(vm_area_struct *area);
	vm_fault_t (*page_mkwrite)(vm_fault *vmf);
	vm_fault_t (*pfn_mkwrite)(vm_fault *vmf);
	int (*access)(vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);
	const char *(*name)(vm_area_struct *vma);
	int (*set_policy)(vm_area_struct *vma, mempolicy *new_policy);
	mempolicy *(*get_policy)(vm_area_struct *vma, unsigned long addr);
	page *(*find_special_page)(vm_area_struct *vma, unsigned long addr);
};

struct vm_userfaultfd_ctx {};

struct vm_area_struct {
	unsigned long vm_start;
	unsigned long vm_end;
	vm_area_struct *vm_next, *vm_prev;
	rb_node vm_rb;
	unsigned long rb_subtree_gap; // largest free gap below a mapping of this subtree
	mm_struct *vm_mm;
	pgprot_t vm_page_prot;
	unsigned long vm_flags;
	struct {
		rb_node rb;
		unsigned long rb_subtree_last;
	} shared;
	list_head anon_vma_chain;
	struct anon_vma *anon_vma;
	const vm_operations_struct *vm_ops;
	unsigned long vm_pgoff;
	file *vm_file;
	void *vm_private_data;
	atomic_long_t swap_readahead_info;
	mempolicy *vm_policy;
	struct vm_userfaultfd_ctx vm_userfaultfd_ctx;
};

struct vm_fault {
	vm_area_struct *vma;
	unsigned int flags;
	gfp_t gfp_mask;
	unsigned long pgoff;
	unsigned long address;
	u64 *pmd;
	u64 *pud;
	u64 orig_pte;
	struct page *cow_page;
	mem_cgroup *memcg;
	struct page *page;
	u64 *pte;
	spinlock_t *ptl;
	struct page *prealloc_pte;
};

// Anchor of the reverse map of anonymous pages; one fork family shares the
// root's rwsem.
struct anon_vma {
	anon_vma *root;
	rw_semaphore rwsem;
	atomic_t refcount;
	unsigned degree; // child anon_vmas plus mappings naming it as their own
	anon_vma *parent;
	rb_root_cached rb_root;
};

// Links one mapping to one anon_vma.
struct anon_vma_chain {
	vm_area_struct *vma;
	struct anon_vma *anon_vma;
	list_head same_vma; // in the mapping's list, newest first
	rb_node rb;
	unsigned long rb_subtree_last;
};

inline unsigned long vma_pages(const vm_area_struct *vma) { return (vma->vm_end - vma->vm_start) >> PAGE_SHIFT; }
inline bool vma_is_anonymous(const vm_area_struct *vma) { return !vma->vm_ops; }

// Clears a new mapping record for mm.
void vma_init(vm_area_struct *vma, mm_struct *mm);
