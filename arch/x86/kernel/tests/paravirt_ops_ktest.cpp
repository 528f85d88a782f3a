// The native operation groups and the image's own paravirtual call sites,
// patched at start-up.
#include "../../../../lib/tests/log_capture.h"
#include <asm/paravirt_types.h>
#include <asm/processor.h>
#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/preempt.h>
#include <korva/sched.h>
#include <korva/string.h>
#include <korva/unaligned.h>

// Sites as the build emits them: an indirect call through the slot,
// recorded with the slot's number and the site's length.
extern "C" char pvsite_irq_disable[], pvsite_read_cr0[], pvsite_missing[], pvsite_short[];
extern "C" unsigned long pvsite_read_cr0_fn(void);
asm(R"(
	.pushsection .text
	.macro pv_site name, type, insn:vararg
	.globl \name
\name:
771:	\insn
772:
	.pushsection .parainstructions, "a"
	.balign 8
	.quad	771b
	.byte	\type
	.byte	772b - 771b
	.short	0
	.long	0
	.popsection
	.endm

	.globl pvsite_read_cr0_fn
pvsite_read_cr0_fn:
	pv_site pvsite_read_cr0, 5, call *pv_cpu_ops+16(%rip)
	ret
	pv_site pvsite_irq_disable, 39, call *pv_irq_ops+16(%rip)
	ret
	pv_site pvsite_missing, 84, call *pv_irq_ops+16(%rip)
	ret
	pv_site pvsite_short, 5, .byte 0x0f, 0x1f, 0x40, 0x00
	ret
	.popsection
)");

KTEST(paravirt, slots_hold_the_native_routines)
{
	KEXPECT_EQ(paravirt_slot_target(PARAVIRT_PATCH(cpu.read_cr0)), reinterpret_cast<const void *>(pv_cpu_ops.read_cr0));
	KEXPECT_EQ(paravirt_slot_target(PV_IRQ_DISABLE), reinterpret_cast<const void *>(pv_irq_ops.irq_disable.func));
	KEXPECT_EQ(paravirt_slot_target(PARAVIRT_PATCH(mmu.pte_val)), reinterpret_cast<const void *>(_paravirt_ident_64));
	KEXPECT_EQ(paravirt_slot_target(PARAVIRT_PATCH(mmu.lazy_mode.enter)), reinterpret_cast<const void *>(_paravirt_nop));
	// The lock group is not instantiated; past the end there is nothing.
	KEXPECT_EQ(paravirt_slot_target(PARAVIRT_PATCH(lock.kick)), nullptr);
	KEXPECT_EQ(paravirt_slot_target(200), nullptr);
	KEXPECT_STREQ(pv_info.name, "bare hardware");
	KEXPECT_EQ(pv_info.extra_user_64bit_cs, 0x33);
}

KTEST(paravirt, sites_patched_at_start_up)
{
	// Native instruction, then NOPs.
	KEXPECT_EQ(static_cast<u8>(pvsite_irq_disable[0]), 0xfa);
	KEXPECT_NE(static_cast<u8>(pvsite_irq_disable[1]), 0xff);
	// An ordinary operation becomes a direct call to its routine.
	KEXPECT_EQ(static_cast<u8>(pvsite_read_cr0[0]), 0xe8);
	unsigned long target = reinterpret_cast<unsigned long>(pvsite_read_cr0) + 5 +
			       static_cast<s32>(get_unaligned_le32(pvsite_read_cr0 + 1));
	KEXPECT_EQ(target, reinterpret_cast<unsigned long>(pv_cpu_ops.read_cr0));
	unsigned long cr0;
	asm volatile("mov %%cr0, %0" : "=r"(cr0));
	KEXPECT_EQ(pvsite_read_cr0_fn(), cr0);
	// A missing operation traps; a site too short for a call is kept.
	KEXPECT_EQ(static_cast<u8>(pvsite_missing[0]), 0x0f);
	KEXPECT_EQ(static_cast<u8>(pvsite_missing[1]), 0x0b);
	const u8 kept[] = {0x0f, 0x1f, 0x40, 0x00};
	KEXPECT_MEMEQ(pvsite_short, kept, 4);
}

KTEST(paravirt, native_msr_and_cpuid)
{
	int err = 1;
	// No processor implements this MSR: the fault is absorbed (the
	// emulator reads unknown registers as 0 without a fault, and says so).
	KEXPECT_EQ(pv_cpu_ops.read_msr_safe(0x00badbad, &err), 0ull);
	if (err) {
		KEXPECT_EQ(err, -EIO);
		KEXPECT_EQ(pv_cpu_ops.write_msr_safe(0x00badbad, 1, 2), -EIO);
	} else {
		KTEST_INFO("unknown registers do not fault here\n");
	}
	u64 tsc_aux = pv_cpu_ops.read_msr_safe(0xc0000103, &err);
	if (err == 0)
		KEXPECT_EQ(pv_cpu_ops.read_msr(0xc0000103), tsc_aux);
	unsigned a = 0, b, c = 0, d;
	pv_cpu_ops.cpuid(&a, &b, &c, &d);
	cpuid_regs r = cpuid(0);
	KEXPECT_EQ(a, r.eax);
	KEXPECT_EQ(b, r.ebx);
	KEXPECT_EQ(d, r.edx);
	KEXPECT_EQ(pv_cpu_ops.read_cr0(), pvsite_read_cr0_fn());
	KEXPECT_EQ(pv_mmu_ops.read_cr3(), __read_cr3());
	KEXPECT_EQ(pv_time_ops.steal_clock(0), 0ull);
	u64 pte = 0x1234567;
	KEXPECT_EQ(pv_mmu_ops.ptep_modify_prot_start(nullptr, 0, &pte), 0x1234567ull);
	KEXPECT_EQ(pte, 0ull);
	pv_mmu_ops.ptep_modify_prot_commit(nullptr, 0, &pte, 0x89);
	KEXPECT_EQ(pte, 0x89ull);
}

KTEST(paravirt, lazy_modes)
{
	preempt_disable();
	KEXPECT_EQ(paravirt_get_lazy_mode(), PARAVIRT_LAZY_NONE);
	paravirt_enter_lazy_mmu();
	KEXPECT_EQ(paravirt_get_lazy_mode(), PARAVIRT_LAZY_MMU);
	paravirt_flush_lazy_mmu();
	KEXPECT_EQ(paravirt_get_lazy_mode(), PARAVIRT_LAZY_MMU);
	paravirt_leave_lazy_mmu();
	KEXPECT_EQ(paravirt_get_lazy_mode(), PARAVIRT_LAZY_NONE);
	paravirt_start_context_switch(current);
	KEXPECT_EQ(paravirt_get_lazy_mode(), PARAVIRT_LAZY_CPU);
	paravirt_end_context_switch(current);
	KEXPECT_EQ(paravirt_get_lazy_mode(), PARAVIRT_LAZY_NONE);
	KEXPECT_FALSE(test_tsk_thread_flag(current, TIF_LAZY_MMU_UPDATES));
	preempt_enable();
}

KTEST(paravirt, banner)
{
	static log_capture cap;
	cap.start();
	default_banner();
	cap.stop();
	KEXPECT_TRUE(cap.has("Booting paravirtualized kernel on bare hardware"));
}
