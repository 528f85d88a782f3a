// Where new mappings go: the legacy bottom-up layout from a third of the
// address space or the default top-down one from below the stack's
// largest extent, both randomised, and the search routines that honour a
// free hint and the alignment of file mappings.
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/mmap.h>
#include <korva/random.h>
#include <korva/sched.h>
#include <korva/string.h>
#include "../../../mm/mmap_task_interim.h"

int randomize_va_space = 1;
int sysctl_legacy_va_layout;
const int mmap_rnd_bits_min = 28, mmap_rnd_bits_max = 32;
const int mmap_rnd_compat_bits_min = 8, mmap_rnd_compat_bits_max = 16;
int mmap_rnd_bits = 28;
int mmap_rnd_compat_bits = 8;
va_alignment va_align = {-1, 0, 0};

namespace {
constexpr unsigned long SIZE_128M = 128ul << 20;
// The stack's randomisation, in bytes, for the 64-bit and 32-bit tops.
constexpr unsigned long STACK_RND_64 = 0x3fffff000ul;
constexpr unsigned long STACK_RND_32 = 0x7ff000ul;

mm_struct *current_mm() { return static_cast<mm_struct *>(current->mm); }
bool is_error_addr(unsigned long addr) { return addr > static_cast<unsigned long>(-4096); }

unsigned long task_size_32bit()
{
	return (current_personality_interim() & ADDR_LIMIT_3GB) ? IA32_PAGE_OFFSET : TASK_SIZE_32;
}
unsigned long task_size_now() { return test_thread_flag_ia32_interim() ? task_size_32bit() : TASK_SIZE_MAX; }

unsigned long stack_maxrandom_size(unsigned long task_size)
{
	if (!current_randomized_interim())
		return 0;
	return task_size == TASK_SIZE_MAX ? STACK_RND_64 : STACK_RND_32;
}

unsigned long arch_rnd(unsigned int rndbits)
{
	if (!current_randomized_interim())
		return 0;
	return (get_random_u64() & ((1ul << rndbits) - 1)) << PAGE_SHIFT;
}

bool mmap_is_legacy()
{
	if (current_personality_interim() & ADDR_COMPAT_LAYOUT)
		return true;
	return sysctl_legacy_va_layout != 0;
}

unsigned long mmap_base(unsigned long rnd, unsigned long task_size, unsigned long gap_limit)
{
	unsigned long gap = gap_limit;
	unsigned long pad = stack_maxrandom_size(task_size) + stack_guard_gap;
	// An infinite stack limit takes no padding.
	if (gap + pad > gap)
		gap += pad;
	unsigned long gap_min = SIZE_128M;
	unsigned long gap_max = (task_size / 6) * 5;
	if (gap < gap_min)
		gap = gap_min;
	else if (gap > gap_max)
		gap = gap_max;
	return PAGE_ALIGN(task_size - gap - rnd);
}

unsigned long mmap_legacy_base(unsigned long rnd, unsigned long task_size)
{
	return PAGE_ALIGN(task_size / 3) + rnd;
}

void arch_pick_mmap_base(unsigned long *base, unsigned long *legacy_base, unsigned long random_factor,
			 unsigned long task_size, unsigned long stack_limit)
{
	*legacy_base = mmap_legacy_base(random_factor, task_size);
	if (mmap_is_legacy())
		*base = *legacy_base;
	else
		*base = mmap_base(random_factor, task_size, stack_limit);
}

// The window a bottom-up search covers.
void find_start_end(unsigned long flags, unsigned long *begin, unsigned long *end)
{
	if (!in_compat_syscall() && (flags & MAP_32BIT)) {
		*begin = 0x40000000;
		*end = 0x80000000;
		if (current_randomized_interim())
			*begin += (get_random_u64() & ((1ul << 25) - 1)) & PAGE_MASK;
		return;
	}
	*begin = get_mmap_base(1);
	*end = in_compat_syscall() ? task_size_32bit() : TASK_SIZE_MAX;
}

// A hint is used when the range from it is free, guard gaps included.
bool hint_is_free(mm_struct *mm, unsigned long addr, unsigned long len)
{
	vm_area_struct *vma = find_vma(mm, addr);
	return !vma || addr + len <= vm_start_gap(vma);
}

int control_va_addr_alignment(char *str)
{
	if (va_align.flags < 0)
		return 1;
	if (*str == 0)
		return 1;
	if (*str == '=')
		str++;
	if (!strcmp(str, "32"))
		va_align.flags = ALIGN_VA_32;
	else if (!strcmp(str, "64"))
		va_align.flags = ALIGN_VA_64;
	else if (!strcmp(str, "off"))
		va_align.flags = 0;
	else if (!strcmp(str, "on"))
		va_align.flags = ALIGN_VA_32 | ALIGN_VA_64;
	else
		return 0;
	return 1;
}
__setup("align_va_addr", control_va_addr_alignment);

int disable_randmaps(char *)
{
	randomize_va_space = 0;
	return 1;
}
__setup("norandmaps", disable_randmaps);
} // namespace

unsigned long arch_mmap_rnd(void)
{
	return arch_rnd(in_compat_syscall() ? static_cast<unsigned>(mmap_rnd_compat_bits)
					    : static_cast<unsigned>(mmap_rnd_bits));
}

void arch_pick_mmap_layout(mm_struct *mm, const struct rlimit *rlim_stack)
{
	mm->get_unmapped_area = mmap_is_legacy() ? arch_get_unmapped_area : arch_get_unmapped_area_topdown;
	arch_pick_mmap_base(&mm->mmap_base, &mm->mmap_legacy_base, arch_rnd(static_cast<unsigned>(mmap_rnd_bits)),
			    TASK_SIZE_MAX, rlim_stack->rlim_cur);
	arch_pick_mmap_base(&mm->mmap_compat_base, &mm->mmap_compat_legacy_base,
			    arch_rnd(static_cast<unsigned>(mmap_rnd_compat_bits)), task_size_32bit(),
			    rlim_stack->rlim_cur);
}

unsigned long get_mmap_base(int is_legacy)
{
	mm_struct *mm = current_mm();
	if (in_compat_syscall())
		return is_legacy ? mm->mmap_compat_legacy_base : mm->mmap_compat_base;
	return is_legacy ? mm->mmap_legacy_base : mm->mmap_base;
}

unsigned long get_align_mask(void)
{
	if (va_align.flags < 0 || !(va_align.flags & (test_thread_flag_ia32_interim() ? ALIGN_VA_32 : ALIGN_VA_64)))
		return 0;
	if (!current_randomized_interim())
		return 0;
	return va_align.mask;
}

unsigned long align_vdso_addr(unsigned long addr)
{
	unsigned long align_mask = get_align_mask();
	addr = (addr + align_mask) & ~align_mask;
	return addr | (va_align.bits & align_mask);
}

const char *arch_vma_name(vm_area_struct *) { return nullptr; }

unsigned long arch_get_unmapped_area(file *filp, unsigned long addr, unsigned long len, unsigned long pgoff,
				     unsigned long flags)
{
	mm_struct *mm = current_mm();
	unsigned long begin, end;
	if (is_error_addr(addr))
		return addr;
	if (flags & MAP_FIXED)
		return addr;
	find_start_end(flags, &begin, &end);
	if (len > end)
		return static_cast<unsigned long>(-ENOMEM);
	if (addr) {
		addr = PAGE_ALIGN(addr);
		if (end - len >= addr && hint_is_free(mm, addr, len))
			return addr;
	}
	vm_unmapped_area_info info = {};
	info.flags = 0;
	info.length = len;
	info.low_limit = begin;
	info.high_limit = end;
	info.align_mask = 0;
	info.align_offset = pgoff << PAGE_SHIFT;
	if (filp) {
		info.align_mask = get_align_mask();
		info.align_offset += va_align.bits & info.align_mask;
	}
	return vm_unmapped_area(&info);
}

unsigned long arch_get_unmapped_area_topdown(file *filp, unsigned long addr0, unsigned long len,
					     unsigned long pgoff, unsigned long flags)
{
	mm_struct *mm = current_mm();
	unsigned long addr = addr0;
	if (is_error_addr(addr))
		return addr;
	if (len > task_size_now())
		return static_cast<unsigned long>(-ENOMEM);
	if (flags & MAP_FIXED)
		return addr;
	if (!in_compat_syscall() && (flags & MAP_32BIT))
		goto bottomup;
	if (addr) {
		addr &= PAGE_MASK;
		// Both ends of the hint must lie on the same side of the default window's end.
		bool ok = addr <= task_size_now() - len &&
			  ((addr > DEFAULT_MAP_WINDOW) == (addr + len > DEFAULT_MAP_WINDOW));
		if (ok && hint_is_free(mm, addr, len))
			return addr;
	}
	{
		vm_unmapped_area_info info = {};
		info.flags = VM_UNMAPPED_AREA_TOPDOWN;
		info.length = len;
		info.low_limit = PAGE_SIZE;
		info.high_limit = get_mmap_base(0);
		info.align_mask = 0;
		info.align_offset = pgoff << PAGE_SHIFT;
		if (filp) {
			info.align_mask = get_align_mask();
			info.align_offset += va_align.bits & info.align_mask;
		}
		addr = vm_unmapped_area(&info);
		if (!(addr & ~PAGE_MASK))
			return addr;
	}
bottomup:
	// Too little room below the top-down base: try bottom-up.
	return arch_get_unmapped_area(filp, addr0, len, pgoff, flags);
}
