// Hyper-V hypercalls: the call through the hypercall page, the fast form
// with its inputs in registers, and repeated calls resumed where the
// hypervisor stopped.
#include <asm/cpu_regs.h>
#include <asm/hyperv.h>
#include <korva/mm_types.h>
#include <korva/nmi.h>
#ifndef KORVA_HOST
#include <asm/pgtable.h>
#include <korva/vmalloc.h>
#endif

u64 hv_virt_to_phys(const void *p) { return __pa(p); }
void *hv_phys_to_virt(u64 pa) { return reinterpret_cast<void *>(page_offset_base + pa); }

#ifndef KORVA_HOST
// The page holds the hypervisor's own call sequence; the guest only calls it.
static u64 hv_call_page(void *page, u64 control, u64 rdx, u64 r8)
{
	u64 status;
	register u64 in2 asm("r8") = r8;
	asm volatile("call *%[page]"
		     : "=a"(status), "+c"(control), "+d"(rdx), "+r"(in2)
		     : [page] "r"(page)
		     : "cc", "memory", "r9", "r10", "r11");
	return status;
}

void *hv_alloc_hypercall_page(void)
{
	// Read and execute, never written by the kernel.
	return __vmalloc(PAGE_SIZE, GFP_KERNEL, PAGE_KERNEL_RO_FLAGS & __default_kernel_pte_mask);
}
void hv_free_hypercall_page(void *page) { vfree(page); }
static u64 hypercall_page_phys(void *page) { return static_cast<u64>(vmalloc_to_pfn(page)) << PAGE_SHIFT; }
#else
static u64 hv_call_page(void *, u64, u64, u64) { return HV_STATUS_INVALID_HYPERCALL_CODE; }
void *hv_alloc_hypercall_page(void) { return reinterpret_cast<void *>(get_zeroed_page(GFP_KERNEL)); }
void hv_free_hypercall_page(void *page) { free_page(reinterpret_cast<unsigned long>(page)); }
static u64 hypercall_page_phys(void *page) { return hv_virt_to_phys(page); }
#endif

u64 (*hv_hypercall_entry)(void *page, u64 control, u64 rdx, u64 r8) = hv_call_page;

u64 hv_hypercall_page_phys(void *page) { return hypercall_page_phys(page); }

void hv_enable_page_msr(u32 msr, u64 pa)
{
	u64 v = cr_rdmsr(msr);
	cr_wrmsr(msr, (v & HV_X64_MSR_PAGE_RESERVED_MASK) | HV_X64_MSR_HYPERCALL_ENABLE | (pa & ~0xfffull));
}

// Without the page (never set up, or given back before a kexec) every call
// fails instead of jumping into a page the hypervisor no longer fills.
u64 hv_do_hypercall(u64 control, void *input, void *output)
{
	void *page = __atomic_load_n(&hv_hypercall_pg, __ATOMIC_ACQUIRE);
	if (!page)
		return U64_MAX;
	u64 in = input ? hv_virt_to_phys(input) : 0;
	u64 out = output ? hv_virt_to_phys(output) : 0;
	return hv_hypercall_entry(page, control, in, out);
}

u64 hv_do_fast_hypercall16(u16 code, u64 input1, u64 input2)
{
	void *page = __atomic_load_n(&hv_hypercall_pg, __ATOMIC_ACQUIRE);
	if (!page)
		return U64_MAX;
	return hv_hypercall_entry(page, code | HV_HYPERCALL_FAST_BIT, input1, input2);
}

u64 hv_do_rep_hypercall(u16 code, u16 rep_count, u16 varhead_size, void *input, void *output)
{
	u64 control = code | (static_cast<u64>(varhead_size) << HV_HYPERCALL_VARHEAD_OFFSET) |
		      (static_cast<u64>(rep_count) << HV_HYPERCALL_REP_COMP_OFFSET);
	u64 status;
	u16 done;
	do {
		status = hv_do_hypercall(control, input, output);
		if ((status & HV_HYPERCALL_RESULT_MASK) != HV_STATUS_SUCCESS)
			return status;
		done = static_cast<u16>((status & HV_HYPERCALL_REP_COMP_MASK) >> HV_HYPERCALL_REP_COMP_OFFSET);
		control &= ~HV_HYPERCALL_REP_START_MASK;
		control |= static_cast<u64>(done) << HV_HYPERCALL_REP_START_OFFSET;
		// A long list of repetitions may keep this CPU here for a while.
		touch_nmi_watchdog();
	} while (done < rep_count);
	return status;
}
