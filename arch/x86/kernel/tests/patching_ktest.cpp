// Kernel text patching in the running image: alternatives applied at
// start-up, lock prefixes dropped on one processor, static keys flipped.
#include "../../../../lib/tests/log_capture.h"
#include <asm/alternative.h>
#include <asm/boot_layout.h>
#include <asm/entry_layout.h>
#include <asm/ptrace.h>
#include <asm/cpufeature.h>
#include <korva/cpumask.h>
#include <korva/completion.h>
#include <korva/cpu.h>
#include <korva/irqflags.h>
#include <korva/jump_label_ratelimit.h>
#include <korva/kthread.h>
#include <korva/ktest.h>
#include <korva/timer.h>

namespace {
DEFINE_STATIC_KEY_FALSE(test_false_key);
DEFINE_STATIC_KEY_TRUE(test_true_key);

noinline bool probe_false_unlikely() { return static_branch_unlikely(&test_false_key); }
noinline bool probe_false_likely() { return static_branch_likely(&test_false_key); }
noinline bool probe_true_likely() { return static_branch_likely(&test_true_key); }

// Bug word bit that no processor reports.
constexpr unsigned NEVER = 19 * 32 + 31;

noinline int alt_always()
{
	int v;
	asm volatile(ALTERNATIVE("movl $1, %0", "movl $2, %0", 117) : "=r"(v));
	return v;
}
noinline int alt_never()
{
	int v;
	asm volatile(ALTERNATIVE("movl $1, %0", "movl $2, %0", 639) : "=r"(v));
	return v;
}
static_assert(X86_FEATURE_ALWAYS == 117 && NEVER == 639);

} // namespace

// Never run: a breakpoint byte in the text.
asm(".pushsection .text\n.globl patching_test_int3\npatching_test_int3: int3\n.popsection");

extern "C" const u8 patching_test_int3[];

KTEST(patching, alternatives_applied_at_start_up)
{
	KEXPECT_EQ(alternatives_patched, 1);
	KEXPECT_EQ(alt_always(), 2);
	KEXPECT_EQ(alt_never(), 1);
}

KTEST(patching, lock_prefix_dropped_on_one_processor)
{
	int x = 0;
	u8 *site;
	asm volatile(LOCK_PREFIX "incl %0\n\tleaq 671b(%%rip), %1" : "+m"(x), "=r"(site));
	KEXPECT_EQ(x, 1);
	KEXPECT_TRUE(uniproc_patched);
	KEXPECT_EQ(site[0], DS_PREFIX_BYTE);
	// Tracked for restoring only when a second processor could come.
	int tracked = cpumask_weight(cpu_possible_mask) > 1;
	KEXPECT_EQ(alternatives_text_reserved(site, site + 1), tracked);
}

KTEST(patching, static_keys_flip_their_sites)
{
	KEXPECT_FALSE(probe_false_unlikely());
	KEXPECT_FALSE(probe_false_likely());
	KEXPECT_TRUE(probe_true_likely());

	static_branch_enable(&test_false_key);
	KEXPECT_TRUE(probe_false_unlikely());
	KEXPECT_TRUE(probe_false_likely());
	static_branch_disable(&test_false_key);
	KEXPECT_FALSE(probe_false_unlikely());

	// Counting: only the 0 <-> 1 steps change the text.
	static_branch_inc(&test_false_key);
	static_branch_inc(&test_false_key);
	static_branch_dec(&test_false_key);
	KEXPECT_TRUE(probe_false_unlikely());
	KEXPECT_EQ(static_key_count(&test_false_key.key), 1);
	static_branch_dec(&test_false_key);
	KEXPECT_FALSE(probe_false_unlikely());

	static_branch_disable(&test_true_key);
	KEXPECT_FALSE(probe_true_likely());
	static_branch_enable(&test_true_key);
	KEXPECT_TRUE(probe_true_likely());
}

KTEST(patching, key_used_before_init_warns_and_proceeds)
{
	static log_capture cap;
	static static_key_false early_key = {STATIC_KEY_INIT_FALSE};
	cap.start();
	static_key_initialized = false;
	static_branch_enable(&early_key);
	static_key_initialized = true;
	cap.stop();
	KEXPECT_TRUE(cap.has("static_key_enable_cpuslocked(): static key"));
	KEXPECT_TRUE(cap.has("used before call to jump_label_init()"));
	KEXPECT_TRUE(static_key_enabled(&early_key));
	static_branch_disable(&early_key);
}

namespace {
static_key_deferred test_deferred_key = {STATIC_KEY_INIT_FALSE, 0, {}};
noinline bool probe_deferred() { return arch_static_branch(&test_deferred_key.key, false); }
} // namespace

KTEST(patching, deferred_key_toggled_within_timeout_is_never_unpatched)
{
	static_key_deferred *k = &test_deferred_key;
	jump_label_rate_limit(k, 5);
	static_key_slow_inc(&k->key);
	KEXPECT_TRUE(probe_deferred());

	// The last disable is postponed: count and text stay enabled.
	static_key_slow_dec_deferred(k);
	KEXPECT_EQ(static_key_count(&k->key), 1);
	KEXPECT_TRUE(delayed_work_pending(&k->work));
	KEXPECT_TRUE(probe_deferred());

	// Enabled again before the work ran: the work only drops its own count.
	static_key_slow_inc(&k->key);
	KEXPECT_EQ(static_key_count(&k->key), 2);
	static_key_deferred_flush(k);
	KEXPECT_EQ(static_key_count(&k->key), 1);
	KEXPECT_TRUE(probe_deferred());

	static_key_slow_dec_deferred(k);
	KEXPECT_TRUE(probe_deferred());
	static_key_deferred_flush(k);
	KEXPECT_EQ(static_key_count(&k->key), 0);
	KEXPECT_FALSE(probe_deferred());
}

namespace {
struct enabler {
	completion done;
	static_key_false *key;
};
int enable_in_thread(void *arg)
{
	auto *e = static_cast<enabler *>(arg);
	static_branch_enable(e->key);
	complete(&e->done);
	return 0;
}
} // namespace

KTEST(patching, key_flip_waits_for_cpu_hotplug_writer)
{
	static enabler e;
	init_completion(&e.done);
	e.key = &test_false_key;
	cpus_write_lock();
	task_struct *t = kthread_run(enable_in_thread, &e, "keyflip");
	KASSERT_FALSE(IS_ERR(t));
	msleep(20);
	// A hot-plug operation in progress keeps the text as it is.
	KEXPECT_FALSE(completion_done(&e.done));
	KEXPECT_FALSE(probe_false_unlikely());
	cpus_write_unlock();
	wait_for_completion(&e.done);
	KEXPECT_TRUE(probe_false_unlikely());
	static_branch_disable(&test_false_key);
}

namespace {
static_assert(X86_FEATURE_ALWAYS < NEVER);

// Patched with the boot image's records.
noinline bool has_always() { return static_cpu_has(X86_FEATURE_ALWAYS); }
noinline bool has_never() { return static_cpu_has(NEVER); }

// Sites whose records sit in a private table, left alone at start-up, so
// that the unpatched form can be run and the patching watched.
template <unsigned int Bit> noinline bool private_has()
{
	asm goto(STATIC_CPU_HAS_ASM("altinstr_ktest") : : STATIC_CPU_HAS_OPERANDS(Bit) : : t_yes, t_no);
t_yes:
	return true;
t_no:
	return false;
}

// A replacement that is only a jump: it must land on its label, not at the
// same distance from the site.
noinline int alt_jump()
{
	asm goto(ALTERNATIVE("", "jmp %l[target]", 117) : : : : target);
	return 1;
target:
	return 2;
}

// Runs f with a feature bit of the boot record forced to `set`.
template <typename F> bool with_bit(unsigned int bit, bool set, F f)
{
	unsigned long flags;
	local_irq_save(flags);
	bool was = boot_cpu_has(bit);
	unsigned long *caps = cpu_cap_bits(&boot_cpu_data);
	if (set)
		set_bit(bit, caps);
	else
		clear_bit(bit, caps);
	bool r = f();
	if (was)
		set_bit(bit, caps);
	else
		clear_bit(bit, caps);
	local_irq_restore(flags);
	return r;
}
} // namespace

extern alt_instr __start_altinstr_ktest[], __stop_altinstr_ktest[];

KTEST(patching, static_cpu_has_settled_at_start_up)
{
	KEXPECT_TRUE(has_always());
	KEXPECT_FALSE(has_never());
	// Patched sites no longer read the boot record.
	KEXPECT_TRUE(with_bit(X86_FEATURE_ALWAYS, false, has_always));
	KEXPECT_FALSE(with_bit(NEVER, true, has_never));
	// A bit only known at run time is a plain test.
	volatile unsigned int bit = NEVER;
	KEXPECT_FALSE(static_cpu_has(bit));
	KEXPECT_TRUE(with_bit(NEVER, true, [&] { return static_cpu_has(bit); }));
}

KTEST(patching, static_cpu_has_before_and_after_patching)
{
	static bool patched;
	KASSERT_FALSE(patched); // the private sites are patched once per boot
	patched = true;
	// Unpatched: a dynamic test that follows the boot record.
	KEXPECT_TRUE(private_has<X86_FEATURE_ALWAYS>());
	KEXPECT_FALSE(private_has<NEVER>());
	KEXPECT_FALSE(with_bit(X86_FEATURE_ALWAYS, false, private_has<X86_FEATURE_ALWAYS>));
	KEXPECT_TRUE(with_bit(NEVER, true, private_has<NEVER>));

	apply_alternatives(__start_altinstr_ktest, __stop_altinstr_ktest);
	KEXPECT_TRUE(private_has<X86_FEATURE_ALWAYS>());
	KEXPECT_FALSE(private_has<NEVER>());
	KEXPECT_TRUE(with_bit(X86_FEATURE_ALWAYS, false, private_has<X86_FEATURE_ALWAYS>));
	KEXPECT_FALSE(with_bit(NEVER, true, private_has<NEVER>));
}

KTEST(patching, jump_in_replacement_lands_on_its_label)
{
	KEXPECT_EQ(alt_jump(), 2);
}

// A processor that trapped on a patching breakpoint after the patcher
// finished (one outside the online set gets no sync) runs the instruction
// that replaced it; a breakpoint still in the text is someone else's.
KTEST(patching, breakpoint_gone_before_its_trap_resumes_the_new_instruction)
{
	const unsigned long fn = reinterpret_cast<unsigned long>(probe_false_likely);
	KASSERT_NE(*reinterpret_cast<const u8 *>(fn), 0xcc);
	pt_regs regs = {};
	regs.cs = __KERNEL_CS;
	regs.ip = fn + 1;
	KEXPECT_EQ(poke_int3_handler(&regs), 1);
	KEXPECT_EQ(regs.ip, fn);

	// Trapping there without end means the old bytes are still decoded:
	// reported after a while instead of retried for ever.
	int claimed = 0;
	for (int i = 0; i < 2000; i++) {
		regs.ip = fn + 1;
		claimed += poke_int3_handler(&regs);
	}
	KEXPECT_LT(claimed, 2000);
	KEXPECT_GT(claimed, 100);
	const unsigned long other = reinterpret_cast<unsigned long>(probe_true_likely);
	regs.ip = other + 1;
	KEXPECT_EQ(poke_int3_handler(&regs), 1);

	const unsigned long bp = reinterpret_cast<unsigned long>(patching_test_int3);
	regs.ip = bp + 1;
	KEXPECT_EQ(poke_int3_handler(&regs), 0);
	KEXPECT_EQ(regs.ip, bp + 1);

	regs.cs = __USER_CS;
	regs.ip = fn + 1;
	KEXPECT_EQ(poke_int3_handler(&regs), 0);
}
