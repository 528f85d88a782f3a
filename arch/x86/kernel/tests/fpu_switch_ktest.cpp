// The context-switch halves of FPU management, driven directly between two
// saved contexts: every switch must hand each context back its own registers.
#include <asm/fpu/api.h>
#include <asm/fpu/internal.h>
#include <asm/fpu/xstate.h>
#include <korva/ktest.h>
#include <korva/preempt.h>
#include <korva/smp.h>
#include <korva/string.h>

namespace {
fpu ctx[2];

struct probe {
	u64 xmm0[2];
	u64 xmm15[2];
	u16 cwd;
	u32 mxcsr;
	u64 ymm0_hi[2];
};

bool have_avx() { return xfeatures_mask & XFEATURE_MASK_YMM; }

// Dirties the registers a context switch must carry, from a seed.
void dirty(u64 seed)
{
	u64 v[4] = {seed, ~seed, seed * 3, seed ^ 0x5a5a};
	u16 cwd = seed & 1 ? 0x027f : 0x037f;
	u32 mxcsr = seed & 2 ? 0x1f80 : 0x9f80;
	asm volatile("movdqu %0, %%xmm0\n\tmovdqu %0, %%xmm15\n\tfldcw %1\n\tldmxcsr %2"
		     ::"m"(v), "m"(cwd), "m"(mxcsr) : "memory");
	if (have_avx())
		asm volatile("vmovdqu %0, %%ymm0" ::"m"(v) : "memory");
}

probe read_regs()
{
	probe p = {};
	u64 y[4] = {};
	asm volatile("movdqu %%xmm0, %0\n\tmovdqu %%xmm15, %1\n\tfnstcw %2\n\tstmxcsr %3"
		     : "=m"(p.xmm0), "=m"(p.xmm15), "=m"(p.cwd), "=m"(p.mxcsr)::"memory");
	if (have_avx()) {
		asm volatile("vmovdqu %%ymm0, %0" : "=m"(y)::"memory");
		p.ymm0_hi[0] = y[2];
		p.ymm0_hi[1] = y[3];
	}
	return p;
}

probe expected(u64 seed)
{
	probe p = {};
	p.xmm0[0] = p.xmm15[0] = seed;
	p.xmm0[1] = p.xmm15[1] = ~seed;
	p.cwd = seed & 1 ? 0x027f : 0x037f;
	p.mxcsr = seed & 2 ? 0x1f80 : 0x9f80;
	if (have_avx()) {
		// A 128-bit load zeroes the upper half; the 256-bit one sets it.
		p.ymm0_hi[0] = seed * 3;
		p.ymm0_hi[1] = seed ^ 0x5a5a;
		p.xmm0[0] = seed;
	}
	return p;
}
} // namespace

KTEST(fpu_switch, ten_thousand_switches_keep_each_context)
{
	preempt_guard g;
	int cpu = smp_processor_id();
	kernel_fpu_begin(); // nothing else may own the registers meanwhile
	for (fpu &f : ctx) {
		memset(&f, 0, sizeof(f));
		fpu__initialize(&f);
		f.last_cpu = FPU_NO_CPU;
	}
	u64 seed[2] = {0x1111, 0x2222};
	int cur = 0, bad = 0;
	copy_kernel_to_fpregs(&ctx[0].state);
	this_cpu_write(fpu_fpregs_owner_ctx, &ctx[0]);
	dirty(seed[0]);
	for (int i = 0; i < 10000; i++) {
		int next = cur ^ 1;
		switch_fpu_prepare(&ctx[cur], cpu);
		switch_fpu_finish(&ctx[next], cpu);
		if (i >= 1) {
			probe got = read_regs(), want = expected(seed[next]);
			if (memcmp(&got, &want, sizeof(got)) && bad++ < 3)
				KEXPECT_MEMEQ(&got, &want, sizeof(got));
		}
		seed[next] = seed[next] * 6364136223846793005ull + 1442695040888963407ull;
		dirty(seed[next]);
		cur = next;
	}
	KEXPECT_EQ(bad, 0);
	this_cpu_write(fpu_fpregs_owner_ctx, nullptr);
	kernel_fpu_end();
}

KTEST(fpu_switch, live_registers_are_not_reloaded)
{
	preempt_guard g;
	int cpu = smp_processor_id();
	kernel_fpu_begin();
	memset(&ctx[0], 0, sizeof(ctx[0]));
	fpu__initialize(&ctx[0]);
	copy_kernel_to_fpregs(&ctx[0].state);
	this_cpu_write(fpu_fpregs_owner_ctx, &ctx[0]);
	dirty(7);
	switch_fpu_prepare(&ctx[0], cpu);
	KEXPECT_EQ(ctx[0].last_cpu, static_cast<unsigned>(cpu));
	// The registers change behind the saved copy; a switch back to the
	// owner on the same processor must keep them, not reload the copy.
	dirty(9);
	switch_fpu_finish(&ctx[0], cpu);
	probe got = read_regs(), want = expected(9);
	KEXPECT_MEMEQ(&got, &want, sizeof(got));
	// Once another processor counts as the last holder, it reloads.
	ctx[0].last_cpu = FPU_NO_CPU;
	switch_fpu_finish(&ctx[0], cpu);
	got = read_regs();
	want = expected(7);
	KEXPECT_MEMEQ(&got, &want, sizeof(got));
	this_cpu_write(fpu_fpregs_owner_ctx, nullptr);
	kernel_fpu_end();
}

KTEST(fpu_switch, fork_copy_of_unused_state)
{
	memset(&ctx[0], 0, sizeof(ctx[0]));
	ctx[1].last_cpu = 3;
	ctx[1].initialized = 0;
	KEXPECT_EQ(fpu__copy(&ctx[1], &ctx[0]), 0);
	KEXPECT_EQ(ctx[1].initialized, 0);
	KEXPECT_EQ(ctx[1].last_cpu, 0xffffffffu);

	// A fresh state starts with the default control words.
	fpu__initialize(&ctx[0]);
	KEXPECT_EQ(ctx[0].state.fxsave.cwd, 0x037f);
	KEXPECT_EQ(ctx[0].state.fxsave.mxcsr, 0x1f80u);
}
