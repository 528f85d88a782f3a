// Rewriting kernel text: alternatives at start-up, lock prefixes while one
// processor runs, live patching through int3, jump-label sites.
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/jump_label.h>
#include <asm/nmi.h>
#include <asm/paravirt_patch.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <korva/bug.h>
#include <korva/cpumask.h>
#include <korva/extable.h>
#include <korva/percpu.h>
#include <korva/init.h>
#include <korva/irqflags.h>
#include <korva/mutex.h>
#include <korva/printk.h>
#include <korva/sections.h>
#include <korva/slab.h>
#include <korva/smp_call.h>
#include <korva/string.h>

extern alt_instr __alt_instructions[], __alt_instructions_end[];
extern s32 __smp_locks[], __smp_locks_end[];
extern paravirt_patch_site __parainstructions[], __parainstructions_end[];

DEFINE_MUTEX(text_mutex);

int debug_alternative;
int noreplace_smp;
bool uniproc_patched;
int alternatives_patched;

namespace {
volatile bool bp_patching_in_progress;
void *volatile bp_int3_handler;
void *volatile bp_int3_addr;
// The last breakpoint this processor ran again once it was gone, and how
// many times in a row.
DEFINE_PER_CPU(unsigned long, int3_retry_ip);
DEFINE_PER_CPU(unsigned int, int3_retries);


#define DPRINTK(fmt, ...)                                                                        \
	do {                                                                                     \
		if (debug_alternative)                                                           \
			printk(KERN_DEBUG "%s: " fmt "\n", __func__, ##__VA_ARGS__);             \
	} while (0)

void dump_bytes(const char *what, const void *at, unsigned len)
{
	if (!debug_alternative)
		return;
	printk(KERN_DEBUG "%px: %s: ", at, what);
	for (unsigned i = 0; i < len; i++)
		pr_cont("%02hhx ", static_cast<const u8 *>(at)[i]);
	pr_cont("\n");
}

void sync_core()
{
	cpuid(0);
}

struct smp_alt_module {
	module *mod;
	const char *name;
	s32 *locks, *locks_end;
	u8 *text, *text_end;
	list_head next;
};
LIST_HEAD(smp_alt_modules);
smp_alt_module core_kernel_alt;

void poke_one(u8 *addr, u8 val) { text_poke(addr, &val, 1); }

unsigned possible_cpus() { return cpumask_weight(cpu_possible_mask); }
} // namespace

static int __init debug_alt(char *)
{
	debug_alternative = 1;
	return 1;
}
__setup("debug-alternative", debug_alt);

static int __init setup_noreplace_smp(char *)
{
	noreplace_smp = 1;
	return 1;
}
__setup("noreplace-smp", setup_noreplace_smp);

void __init arch_init_ideal_nops(void)
{
	const cpuinfo_x86 &c = boot_cpu_data;
	ideal_nops = ideal_nops_for(c.x86_vendor, c.x86, c.x86_model);
}

void *text_poke_early(void *addr, const void *opcode, size_t len)
{
	unsigned long flags;
	local_irq_save(flags);
	memcpy(addr, opcode, len);
	local_irq_restore(flags);
	sync_core();
	return addr;
}

// INTERIM (docs/interim.md): kernel text is still mapped writable, so live
// text is written in place instead of through a temporary mapping.
void *text_poke(void *addr, const void *opcode, size_t len)
{
	unsigned long flags;
	local_irq_save(flags);
	volatile u8 *dst = static_cast<u8 *>(addr);
	for (size_t i = 0; i < len; i++)
		dst[i] = static_cast<const u8 *>(opcode)[i];
	sync_core();
	BUG_ON(memcmp(addr, opcode, len));
	local_irq_restore(flags);
	return addr;
}

int poke_int3_handler(pt_regs *regs)
{
	if (regs->cs & 3)
		return 0;
	if (bp_patching_in_progress && regs->ip == reinterpret_cast<unsigned long>(bp_int3_addr)) {
		regs->ip = reinterpret_cast<unsigned long>(bp_int3_handler);
		return 1;
	}
	// A processor outside the online set (coming up or going down) gets no
	// sync between the phases, so it may trap on the breakpoint after the
	// patcher has written the new instruction and moved on. The breakpoint
	// is gone: run the instruction now in its place. A processor that
	// keeps trapping there still decodes the old bytes, which no retry
	// mends: that one is reported.
	const unsigned long at = regs->ip - 1;
	if (!core_kernel_text(at) || *reinterpret_cast<const u8 *>(at) == 0xcc)
		return 0;
	if (this_cpu_read(int3_retry_ip) == at) {
		if (this_cpu_add_return(int3_retries, 1u) > 1000)
			return 0;
	} else {
		this_cpu_write(int3_retry_ip, at);
		this_cpu_write(int3_retries, 1);
	}
	regs->ip = at;
	return 1;
}

static void do_sync_core(void *) { sync_core(); }

// Every processor must see each phase before the next one starts, or one
// could run a half-written instruction.
void *text_poke_bp(void *addr, const void *opcode, size_t len, void *handler)
{
	const u8 int3 = 0xcc;
	bp_int3_handler = handler;
	bp_int3_addr = static_cast<u8 *>(addr) + sizeof(int3);
	barrier();
	bp_patching_in_progress = true;
	barrier();
	text_poke(addr, &int3, sizeof(int3));
	on_each_cpu(do_sync_core, nullptr, 1);
	if (len > 1) {
		text_poke(static_cast<u8 *>(addr) + 1, static_cast<const u8 *>(opcode) + 1, len - 1);
		on_each_cpu(do_sync_core, nullptr, 1);
	}
	text_poke(addr, opcode, 1);
	on_each_cpu(do_sync_core, nullptr, 1);
	// A processor that decoded the site while its first byte changed may
	// keep that decoding (the emulator caches decoded code; the sync only
	// finishes it). Writing the byte once more, now that nobody decodes
	// the old one, makes every such copy stale.
	text_poke(addr, opcode, 1);
	on_each_cpu(do_sync_core, nullptr, 1);
	barrier();
	bp_patching_in_progress = false;
	return addr;
}

void __init apply_alternatives(alt_instr *start, alt_instr *end)
{
	u8 insnbuf[ALT_PATCH_BUF];
	DPRINTK("alt table %px, -> %px", start, end);
	for (alt_instr *a = start; a < end; a++) {
		u8 *instr = reinterpret_cast<u8 *>(&a->instr_offset) + a->instr_offset;
		u8 *repl = reinterpret_cast<u8 *>(&a->repl_offset) + a->repl_offset;
		BUG_ON(a->instrlen == 255 || a->cpuid >= ALT_MAX_FEATURE);
		if (!boot_cpu_has(a->cpuid)) {
			if (a->padlen > 1) {
				unsigned long flags;
				local_irq_save(flags);
				if (alt_optimize_nops(a, instr)) {
					sync_core();
					dump_bytes("optimized NOPs", instr, a->instrlen);
				}
				local_irq_restore(flags);
			}
			continue;
		}
		DPRINTK("feat: %d*32+%d, old: (%px len: %d), repl: (%px, len: %d), pad: %d",
			a->cpuid >> 5, a->cpuid & 0x1f, instr, a->instrlen, repl, a->replacementlen,
			a->padlen);
		dump_bytes("old_insn", instr, a->instrlen);
		dump_bytes("rpl_insn", repl, a->replacementlen);
		unsigned len = alt_compose(insnbuf, a, reinterpret_cast<unsigned long>(instr), repl,
					   reinterpret_cast<unsigned long>(repl));
		text_poke_early(instr, insnbuf, len);
		dump_bytes("final_insn", instr, len);
	}
}

void alternatives_smp_module_add(module *mod, const char *name, void *locks, void *locks_end,
				 void *text, void *text_end)
{
	mutex_lock(&text_mutex);
	if (!uniproc_patched)
		goto unlock;
	if (possible_cpus() == 1)
		goto smp_unlock;
	{
		smp_alt_module *smp = mod ? static_cast<smp_alt_module *>(
						    kzalloc(sizeof(*smp), GFP_KERNEL))
					  : &core_kernel_alt;
		if (!smp)
			goto unlock; // the module keeps its prefixes: slower, still right
		smp->mod = mod;
		smp->name = name;
		smp->locks = static_cast<s32 *>(locks);
		smp->locks_end = static_cast<s32 *>(locks_end);
		smp->text = static_cast<u8 *>(text);
		smp->text_end = static_cast<u8 *>(text_end);
		DPRINTK("locks %p -> %p, text %p -> %p, name %s\n", smp->locks, smp->locks_end,
			smp->text, smp->text_end, smp->name);
		list_add_tail(&smp->next, &smp_alt_modules);
	}
smp_unlock:
	alt_smp_switch(static_cast<s32 *>(locks), static_cast<s32 *>(locks_end),
		       static_cast<u8 *>(text), static_cast<u8 *>(text_end), LOCK_PREFIX_BYTE,
		       DS_PREFIX_BYTE, poke_one);
unlock:
	mutex_unlock(&text_mutex);
}

void alternatives_smp_module_del(module *mod)
{
	mutex_lock(&text_mutex);
	smp_alt_module *item;
	list_for_each_entry(item, &smp_alt_modules, &smp_alt_module::next) {
		if (item->mod != mod)
			continue;
		list_del(&item->next);
		if (item != &core_kernel_alt)
			kfree(item);
		break;
	}
	mutex_unlock(&text_mutex);
}

void alternatives_enable_smp(void)
{
	BUG_ON(possible_cpus() == 1);
	mutex_lock(&text_mutex);
	if (uniproc_patched) {
		pr_info("SMP alternatives: switching to SMP code\n");
		BUG_ON(num_online_cpus() != 1);
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_UP);
		clear_cpu_cap(&per_cpu(cpu_info, 0), X86_FEATURE_UP);
		smp_alt_module *mod;
		list_for_each_entry(mod, &smp_alt_modules, &smp_alt_module::next)
			alt_smp_switch(mod->locks, mod->locks_end, mod->text, mod->text_end,
				       DS_PREFIX_BYTE, LOCK_PREFIX_BYTE, poke_one);
		uniproc_patched = false;
	}
	mutex_unlock(&text_mutex);
}

int alternatives_text_reserved(void *start, void *end)
{
	u8 *s = static_cast<u8 *>(start), *e = static_cast<u8 *>(end);
	smp_alt_module *mod;
	list_for_each_entry(mod, &smp_alt_modules, &smp_alt_module::next) {
		if (mod->text > e || mod->text_end < s)
			continue;
		for (s32 *poff = mod->locks; poff < mod->locks_end; poff++) {
			u8 *ptr = reinterpret_cast<u8 *>(poff) + *poff;
			if (s <= ptr && ptr < e)
				return 1;
		}
	}
	return 0;
}

void __init alternative_instructions(void)
{
	// No NMI may run code that is being rewritten.
	stop_nmi();
	apply_alternatives(__alt_instructions, __alt_instructions_end);
	if (!noreplace_smp && (num_online_cpus() == 1 || possible_cpus() <= 1)) {
		uniproc_patched = true;
		alternatives_smp_module_add(nullptr, "core kernel", __smp_locks, __smp_locks_end,
					    _text, _etext);
	}
	// The lock table stays in the image: there is no page release yet to
	// hand it back to ("SMP alternatives").
	apply_paravirt(__parainstructions, __parainstructions_end);
	restart_nmi();
	alternatives_patched = 1;
}

// Jump-label sites.
namespace {
enum { JL_STATE_START, JL_STATE_NO_UPDATE, JL_STATE_UPDATE } jlstate;

__noreturn void bug_at(const u8 *ip, int line)
{
	pr_crit("jump_label: Fatal kernel bug, unexpected op at %pS [%p] (%5ph) %d\n", ip, ip, ip,
		line);
	BUG();
}

void __jump_label_transform(jump_entry *entry, jump_label_type type,
			    void *(*poker)(void *, const void *, size_t), bool init)
{
	u8 code[JUMP_LABEL_NOP_SIZE];
	u8 *site = reinterpret_cast<u8 *>(entry->code);
	if (irqs_disabled() && !alternatives_patched)
		poker = text_poke_early;
	int line = jump_label_compose(code, site, entry, type, init);
	if (line)
		bug_at(site, line);
	if (poker)
		poker(site, code, JUMP_LABEL_NOP_SIZE);
	else
		text_poke_bp(site, code, JUMP_LABEL_NOP_SIZE, site + JUMP_LABEL_NOP_SIZE);
}
} // namespace

void arch_jump_label_transform(jump_entry *entry, jump_label_type type)
{
	mutex_lock(&text_mutex);
	__jump_label_transform(entry, type, nullptr, false);
	mutex_unlock(&text_mutex);
}

void arch_jump_label_transform_static(jump_entry *entry, jump_label_type type)
{
	if (jlstate == JL_STATE_START)
		jlstate = jump_label_init_writes_nothing() ? JL_STATE_NO_UPDATE : JL_STATE_UPDATE;
	if (jlstate == JL_STATE_UPDATE)
		__jump_label_transform(entry, type, text_poke_early, true);
}
