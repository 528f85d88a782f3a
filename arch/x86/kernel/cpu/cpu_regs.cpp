// The table of register accessors. Host builds start from a processor whose
// registers all read 0 and whose writes vanish; tests install their models.
#include <asm/cpu_regs.h>
#include <asm/cr4.h>
#include <asm/extable.h>
#include <korva/errno.h>

#ifndef KORVA_HOST
static int native_rdmsr_safe(u32 msr, u64 *val)
{
	int err = 0;
	u32 lo, hi;
	asm volatile("1:\trdmsr\n"
		     "2:\n"
		     ".pushsection .fixup,\"ax?\"\n"
		     "3:\tmov %4, %0\n"
		     "\txor %%eax, %%eax\n"
		     "\txor %%edx, %%edx\n"
		     "\tjmp 2b\n"
		     ".popsection\n" _ASM_EXTABLE(1b, 3b)
		     : "+r"(err), "=a"(lo), "=d"(hi)
		     : "c"(msr), "i"(-EIO));
	*val = lo | (static_cast<u64>(hi) << 32);
	return err;
}

static int native_wrmsr_safe(u32 msr, u64 val)
{
	int err = 0;
	asm volatile("1:\twrmsr\n"
		     "2:\n"
		     ".pushsection .fixup,\"ax?\"\n"
		     "3:\tmov %4, %0\n"
		     "\tjmp 2b\n"
		     ".popsection\n" _ASM_EXTABLE(1b, 3b)
		     : "+r"(err)
		     : "c"(msr), "a"(static_cast<u32>(val)), "d"(static_cast<u32>(val >> 32)), "i"(-EIO)
		     : "memory");
	return err;
}

static void native_wbinvd(void) { asm volatile("wbinvd" ::: "memory"); }

cpu_regs_ops cpu_regs = {rdmsr,		 wrmsr,		      native_rdmsr_safe,    native_wrmsr_safe,
			 native_wbinvd, cr4_set_bits, cr4_clear_bits};
#else
static u64 null_rdmsr(u32) { return 0; }
static void null_wrmsr(u32, u64) {}
static int null_rdmsr_safe(u32, u64 *v)
{
	*v = 0;
	return 0;
}
static int null_wrmsr_safe(u32, u64) { return 0; }
static void null_wbinvd(void) {}
static void null_cr4(unsigned long) {}
cpu_regs_ops cpu_regs = {null_rdmsr, null_wrmsr, null_rdmsr_safe, null_wrmsr_safe, null_wbinvd, null_cr4, null_cr4};
#endif
