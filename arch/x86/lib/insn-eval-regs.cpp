// The processor state behind instruction operand evaluation, as the kernel
// reads it on the processor that took the trap.
#include <asm/insn-eval.h>
#include <asm/ldt.h>
#include <asm/paravirt_types.h>
#include <asm/processor.h>

namespace {

u16 read_segment(int seg_reg_idx)
{
	u16 sel = 0;
	switch (seg_reg_idx) {
	case INAT_SEG_REG_DS:
		asm volatile("mov %%ds, %0" : "=r"(sel));
		break;
	case INAT_SEG_REG_ES:
		asm volatile("mov %%es, %0" : "=r"(sel));
		break;
	case INAT_SEG_REG_FS:
		asm volatile("mov %%fs, %0" : "=r"(sel));
		break;
	case INAT_SEG_REG_GS:
		asm volatile("mov %%gs, %0" : "=r"(sel));
		break;
	}
	return sel;
}

void store_gdt(desc_ptr *gdt) { asm volatile("sgdt %0" : "=m"(*gdt)); }

bool read_ldt_entry(unsigned int index, desc_struct *out) { return ldt_read_entry(index, out); }

u64 read_msr(u32 msr) { return rdmsr(msr); }

// A hypervisor may give 64-bit user code a selector of its own.
u16 extra_user_64bit_cs() { return pv_info.extra_user_64bit_cs; }

constinit const insn_eval_ops kernel_insn_eval_ops = {
	.read_segment = read_segment,
	.store_gdt = store_gdt,
	.read_ldt_entry = read_ldt_entry,
	.read_msr = read_msr,
	.extra_user_64bit_cs = extra_user_64bit_cs,
};

} // namespace

const insn_eval_ops *insn_eval = &kernel_insn_eval_ops;
