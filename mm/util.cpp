// Allocation helpers built on kmalloc, copies of user memory, questions
// about a page's mapping, and the accounting of committed memory.
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/mman.h>
#include <korva/mm_types.h>
#include <korva/percpu_counter.h>
#include <korva/sections.h>
#include <korva/slab.h>
#include <korva/string.h>
#include <korva/sysctl.h>
#include <korva/uaccess.h>
#include <korva/mmap.h>
#include <korva/sched.h>
#include <korva/vmalloc.h>
#include <korva/vmstat.h>
#include "internal.h"
#include "mmap_internal.h"

#define CALLER_IP reinterpret_cast<unsigned long>(__builtin_return_address(0))

char *kstrdup(const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strlen(s) + 1;
	char *buf = static_cast<char *>(__kmalloc_track_caller(len, gfp, CALLER_IP));
	if (buf)
		memcpy(buf, s, len);
	return buf;
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strnlen(s, max);
	char *buf = static_cast<char *>(__kmalloc_track_caller(len + 1, gfp, CALLER_IP));
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

const char *kstrdup_const(const char *s, gfp_t gfp)
{
	if (is_kernel_rodata(reinterpret_cast<unsigned long>(s)))
		return s;
	return kstrdup(s, gfp);
}

void kfree_const(const void *p)
{
	if (!is_kernel_rodata(reinterpret_cast<unsigned long>(p)))
		kfree(p);
}

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = __kmalloc_track_caller(len, gfp, CALLER_IP);
	if (p)
		memcpy(p, src, len);
	return p;
}

char *kmemdup_nul(const char *s, size_t len, gfp_t gfp)
{
	if (!s)
		return nullptr;
	char *buf = static_cast<char *>(__kmalloc_track_caller(len + 1, gfp, CALLER_IP));
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

// The length comes from user space: a size no allocator can serve is a
// plain -ENOMEM, not a warning.
void *memdup_user_caller(user_ptr<const void> src, size_t len, size_t extra, gfp_t gfp,
				unsigned long caller)
{
	if (len + extra < len)
		return ERR_PTR(-ENOMEM);
	void *p = __kmalloc_track_caller(len + extra, gfp | __GFP_NOWARN, caller);
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kfree(p);
		return ERR_PTR(-EFAULT);
	}
	return p;
}

void *memdup_user(user_ptr<const void> src, size_t len)
{
	return memdup_user_caller(src, len, 0, GFP_USER, CALLER_IP);
}

char *memdup_user_nul(user_ptr<const void> src, size_t len)
{
	char *p = static_cast<char *>(memdup_user_caller(src, len, 1, GFP_KERNEL, CALLER_IP));
	if (!IS_ERR(p))
		p[len] = '\0';
	return p;
}

void *vmemdup_user(user_ptr<const void> src, size_t len)
{
	void *p = kvmalloc(len, GFP_USER | __GFP_NOWARN);
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kvfree(p);
		return ERR_PTR(-EFAULT);
	}
	return p;
}


// Slab memory when it is small or the caller cannot take vmalloc's sleeping
// page-table work; otherwise slab memory without warnings or retries
// first, then vmalloc.
void *kvmalloc_node(size_t size, gfp_t flags, int node)
{
	if ((flags & GFP_KERNEL) != GFP_KERNEL || size <= 4096)
		return __kmalloc_node(size, flags, node);
	gfp_t kmalloc_flags = flags | __GFP_NOWARN;
	if (!(kmalloc_flags & __GFP_RETRY_MAYFAIL))
		kmalloc_flags |= __GFP_NORETRY;
	void *ret = __kmalloc_node(size, kmalloc_flags, node);
	if (ret)
		return ret;
	return __vmalloc_node_flags_caller(size, node, flags, __builtin_return_address(0));
}

void kvfree(const void *p)
{
	if (is_vmalloc_addr(p))
		vfree(p);
	else
		kfree(p);
}

void kvfree_sensitive(const void *addr, size_t len)
{
	if (likely(!ZERO_OR_NULL_PTR(addr))) {
		memzero_explicit(const_cast<void *>(addr), len);
		kvfree(addr);
	}
}

// --- What maps a page ---

// INTERIM (docs/interim.md): there is no swap, so no swap-cache address
// space to answer with.
static void *swap_address_space_of(page *) { return nullptr; }

constexpr unsigned long PAGE_MAPPING_ANON = 1, PAGE_MAPPING_MOVABLE = 2;
constexpr unsigned long PAGE_MAPPING_FLAGS = PAGE_MAPPING_ANON | PAGE_MAPPING_MOVABLE;

static unsigned long mapping_word(page *p) { return reinterpret_cast<unsigned long>(READ_ONCE(p->mapping)); }
static bool page_is_anon(page *p) { return mapping_word(compound_head(p)) & PAGE_MAPPING_ANON; }
static bool page_in_swap_cache(page *p)
{
	p = compound_head(p);
	return page_flag_test(p, PG_swapbacked) && page_flag_test(p, PG_swapcache);
}
static bool page_is_huge(page *p)
{
	p = compound_head(p);
	return PageHead(p) && p[1].compound_dtor == HUGETLB_PAGE_DTOR;
}
static int compound_mapcount_of(page *head) { return __atomic_load_n(&head[1].compound_mapcount, __ATOMIC_RELAXED); }

void *page_mapping(page *p)
{
	p = compound_head(p);
	if (PageSlab(p))
		return nullptr;
	if (page_in_swap_cache(p))
		return swap_address_space_of(p);
	unsigned long m = mapping_word(p);
	if (m & PAGE_MAPPING_ANON)
		return nullptr;
	return reinterpret_cast<void *>(m & ~PAGE_MAPPING_FLAGS);
}

void *page_mapping_file(page *p)
{
	if (page_in_swap_cache(p))
		return nullptr;
	return page_mapping(p);
}

void *page_rmapping(page *p)
{
	return reinterpret_cast<void *>(mapping_word(compound_head(p)) & ~PAGE_MAPPING_FLAGS);
}

void *page_anon_vma(page *p)
{
	unsigned long m = mapping_word(compound_head(p));
	if ((m & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON)
		return nullptr;
	return reinterpret_cast<void *>(m & ~PAGE_MAPPING_FLAGS);
}

bool page_mapped(page *p)
{
	if (!PageCompound(p))
		return page_mapcount_raw(p) >= 0;
	page *head = compound_head(p);
	if (compound_mapcount_of(head) >= 0)
		return true;
	if (page_is_huge(head))
		return false;
	for (unsigned long i = 0; i < (1ul << compound_order(head)); i++)
		if (page_mapcount_raw(head + i) >= 0)
			return true;
	return false;
}

int __page_mapcount(page *p)
{
	int ret = page_mapcount_raw(p) + 1;
	if (page_is_anon(p) || page_is_huge(p))
		ret += compound_mapcount_of(compound_head(p)) + 1;
	return ret;
}

void __vma_link_list(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, rb_node *rb_parent)
{
	vm_area_struct *next;
	vma->vm_prev = prev;
	if (prev) {
		next = prev->vm_next;
		prev->vm_next = vma;
	} else {
		mm->mmap = vma;
		next = rb_parent ? rb_entry(rb_parent, vm_area_struct, vm_rb) : nullptr;
	}
	vma->vm_next = next;
	if (next)
		next->vm_prev = vma;
}

// --- Committed memory ---

int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
unsigned long sysctl_user_reserve_kbytes = 1ul << 17;
unsigned long sysctl_admin_reserve_kbytes = 1ul << 13;
percpu_counter vm_committed_as;

// INTERIM (docs/interim.md): no swap and no huge-page pool yet.
static unsigned long total_swap_pages_now(void) { return 0; }
static unsigned long nr_free_swap_pages(void) { return 0; }
static unsigned long hugetlb_total_pages(void) { return 0; }

int vm_commit_init(void)
{
	if (percpu_counter_initialized(&vm_committed_as))
		return 0;
	return percpu_counter_init(&vm_committed_as, 0, GFP_KERNEL);
}

static void vm_acct_memory(long pages) { percpu_counter_add_batch(&vm_committed_as, pages, vm_committed_as_batch); }
void vm_unacct_memory(long pages) { vm_acct_memory(-pages); }

unsigned long vm_commit_limit(void)
{
	unsigned long allowed;
	if (sysctl_overcommit_kbytes)
		allowed = sysctl_overcommit_kbytes >> (PAGE_SHIFT - 10);
	else
		allowed = (totalram_pages - hugetlb_total_pages()) * static_cast<unsigned long>(sysctl_overcommit_ratio) /
			  100;
	return allowed + total_swap_pages_now();
}

unsigned long vm_memory_committed(void)
{
	return static_cast<unsigned long>(percpu_counter_read_positive(&vm_committed_as));
}

int __vm_enough_memory(mm_struct *mm, long pages, int cap_sys_admin)
{
	vm_acct_memory(pages);
	if (sysctl_overcommit_memory == OVERCOMMIT_ALWAYS)
		return 0;
	if (sysctl_overcommit_memory == OVERCOMMIT_GUESS) {
		long free = static_cast<long>(global_zone_page_state(NR_FREE_PAGES));
		free += static_cast<long>(global_node_page_state(NR_FILE_PAGES));
		// Shared memory looks like file pages but cannot be dropped.
		free -= static_cast<long>(global_node_page_state(NR_SHMEM));
		free += static_cast<long>(nr_free_swap_pages());
		free += static_cast<long>(global_node_page_state(NR_SLAB_RECLAIMABLE));
		free += static_cast<long>(global_node_page_state(NR_INDIRECTLY_RECLAIMABLE_BYTES) >> PAGE_SHIFT);
		if (free <= static_cast<long>(totalreserve_pages))
			goto error;
		free -= static_cast<long>(totalreserve_pages);
		if (!cap_sys_admin)
			free -= static_cast<long>(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
		if (free > pages)
			return 0;
		goto error;
	}
	{
		long allowed = static_cast<long>(vm_commit_limit());
		if (!cap_sys_admin)
			allowed -= static_cast<long>(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
		if (mm) {
			long reserve = static_cast<long>(sysctl_user_reserve_kbytes >> (PAGE_SHIFT - 10));
			allowed -= kstd::min(static_cast<long>(mm->total_vm / 32), reserve);
		}
		if (percpu_counter_read_positive(&vm_committed_as) < allowed)
			return 0;
	}
error:
	vm_unacct_memory(pages);
	return -ENOMEM;
}

// A successful write of one form of the strict limit clears the other.
int overcommit_ratio_handler(ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (ret == 0 && write)
		sysctl_overcommit_kbytes = 0;
	return ret;
}

int overcommit_kbytes_handler(ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write)
		sysctl_overcommit_ratio = 0;
	return ret;
}

static int overcommit_min = 0, overcommit_max = 2;

// INTERIM (docs/interim.md): the rows of /proc/sys/vm are not registered
// anywhere until sysctl tables exist.
ctl_table overcommit_sysctls[] = {
	{"overcommit_memory", &sysctl_overcommit_memory, sizeof(int), 0644, nullptr, proc_dointvec_minmax,
	 nullptr, &overcommit_min, &overcommit_max},
	{"overcommit_ratio", &sysctl_overcommit_ratio, sizeof(int), 0644, nullptr, overcommit_ratio_handler,
	 nullptr, nullptr, nullptr},
	{"overcommit_kbytes", &sysctl_overcommit_kbytes, sizeof(unsigned long), 0644, nullptr,
	 overcommit_kbytes_handler, nullptr, nullptr, nullptr},
	{"user_reserve_kbytes", &sysctl_user_reserve_kbytes, sizeof(unsigned long), 0644, nullptr,
	 proc_doulongvec_minmax, nullptr, nullptr, nullptr},
	{"admin_reserve_kbytes", &sysctl_admin_reserve_kbytes, sizeof(unsigned long), 0644, nullptr,
	 proc_doulongvec_minmax, nullptr, nullptr, nullptr},
	{},
};

unsigned long vm_mmap_pgoff(file *filp, unsigned long addr, unsigned long len, unsigned long prot,
			    unsigned long flag, unsigned long pgoff)
{
	auto *mm = static_cast<mm_struct *>(current->mm);
	unsigned long populate;
	unsigned long ret = static_cast<unsigned long>(security_mmap_file(filp, prot, flag));
	if (!ret) {
		if (down_write_killable(&mm->mmap_sem))
			return static_cast<unsigned long>(-EINTR);
		ret = do_mmap_pgoff(filp, addr, len, prot, flag, pgoff, &populate, nullptr);
		up_write(&mm->mmap_sem);
		if (populate && !IS_ERR_VALUE(ret))
			__mm_populate(ret, populate, 1);
	}
	return ret;
}

unsigned long vm_mmap(file *filp, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flag, unsigned long offset)
{
	if (offset + PAGE_ALIGN(len) < offset)
		return static_cast<unsigned long>(-EINVAL);
	if (offset & ~PAGE_MASK)
		return static_cast<unsigned long>(-EINVAL);
	return vm_mmap_pgoff(filp, addr, len, prot, flag, offset >> PAGE_SHIFT);
}
