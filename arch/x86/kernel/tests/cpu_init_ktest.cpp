// Per-CPU set-up as every online CPU holds it: CR4 and its shadow, the GDT
// alias, the per-CPU segment base, the exception-stack tops and clear debug
// registers; and a repeated hand-shake that warns instead of stopping.
#include "../../../../lib/tests/log_capture.h"
#include "../cpu/cpu.h"
#include <asm/cpu_entry_area.h>
#include <asm/cr4.h>
#include <asm/desc.h>
#include <asm/entry.h>
#include <asm/msr.h>
#include <korva/ktest.h>
#include <korva/preempt.h>
#include <korva/smp.h>
#include <korva/smp_call.h>

namespace {

struct cpu_state {
	unsigned long cr4, shadow, dr7, gdt_base, gs_base, fs_base, debug_top;
	unsigned long ist[N_EXCEPTION_STACKS], tss_ist[N_EXCEPTION_STACKS];
	u16 gdt_limit, tr;
};

void read_state(void *arg)
{
	auto *s = static_cast<cpu_state *>(arg);
	s->cr4 = __read_cr4();
	s->shadow = cr4_read_shadow();
	asm volatile("mov %%db7, %0" : "=r"(s->dr7));
	desc_ptr gdt;
	asm volatile("sgdt %0" : "=m"(gdt));
	s->gdt_base = gdt.address;
	s->gdt_limit = gdt.size;
	asm volatile("str %0" : "=r"(s->tr));
	s->gs_base = rdmsr(0xc0000101);
	s->debug_top = this_cpu_read(debug_stack_addr);
	for (int i = 0; i < N_EXCEPTION_STACKS; i++) {
		s->ist[i] = this_cpu_read(orig_ist[i]);
		s->tss_ist[i] = this_cpu_ptr(&cpu_tss_rw)->x86_tss.ist[i];
	}
}

} // namespace

KTEST(cpu_init, every_cpu_is_set_up)
{
	static cpu_state st[NR_CPUS];
	unsigned int cpu;
	for_each_online_cpu(cpu)
		KASSERT_EQ(smp_call_function_single(static_cast<int>(cpu), read_state, &st[cpu], 1), 0);
	for_each_online_cpu(cpu) {
		const cpu_state &s = st[cpu];
		cpu_entry_area *cea = get_cpu_entry_area(cpu);
		KEXPECT_EQ(s.cr4, s.shadow);
		KEXPECT_EQ(s.cr4 & 0xful, 0ul); // VME, PVI, TSD, DE
		KEXPECT_EQ(s.dr7 & 0xfful, 0ul);
		KEXPECT_EQ(s.gdt_base, reinterpret_cast<unsigned long>(cea->gdt));
		KEXPECT_EQ(s.gdt_limit, 127u);
		KEXPECT_EQ(s.tr, static_cast<u16>(GDT_ENTRY_TSS * 8));
		KEXPECT_EQ(s.gs_base, __per_cpu_offset[cpu]);
		// The stacks follow each other upwards from the entry area's
		// exception-stack region: 8 KiB, 8 KiB, 16 KiB (debug), 8 KiB.
		unsigned long base = reinterpret_cast<unsigned long>(&cea->exception_stacks);
		const unsigned long tops[] = {base + 8192, base + 16384, base + 32768, base + 40960};
		for (int i = 0; i < N_EXCEPTION_STACKS; i++) {
			KEXPECT_EQ(s.ist[i], tops[i]);
			KEXPECT_EQ(s.tss_ist[i], tops[i]);
		}
		KEXPECT_EQ(s.debug_top, tops[2]);
	}
}

KTEST(cpu_init, second_handshake_warns_and_continues)
{
	static log_capture cap;
	// The boot CPU was set up and called out long ago.
	cap.start();
	wait_for_master_cpu(0);
	cap.stop();
	KEXPECT_TRUE(cap.has("already initialized"));
	KEXPECT_TRUE(cap.warned_in("cpu_init.cpp"));
	KEXPECT_TRUE(cpumask_test_cpu(0, &cpu_initialized_mask));
}
