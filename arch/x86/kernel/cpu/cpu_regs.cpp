// The table of register accessors. Host builds start from a processor whose
// registers all read 0 and whose writes vanish; tests install their models.
#include <asm/cpu_regs.h>
#include <asm/cr4.h>
#include <asm/extable.h>
#include <asm/msr.h>
#include <korva/errno.h>

#ifndef KORVA_HOST
static u64 traced_rdmsr(u32 msr) { return native_read_msr(msr); }
static void traced_wrmsr(u32 msr, u64 val) { native_write_msr(msr, val); }

static void native_wbinvd(void) { asm volatile("wbinvd" ::: "memory"); }

cpu_regs_ops cpu_regs = {traced_rdmsr,  traced_wrmsr, rdmsrl_safe,	 wrmsrl_safe,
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

int cr_msr_set_bit(u32 msr, u8 bit) { return msr_flip_bit(cr_rdmsr_safe, cr_wrmsr_safe, msr, bit, true); }
int cr_msr_clear_bit(u32 msr, u8 bit) { return msr_flip_bit(cr_rdmsr_safe, cr_wrmsr_safe, msr, bit, false); }
