// Oops reports, register dumps and stack traces with the frame-pointer
// unwinder.
#include <asm/entry.h>
#include <asm/extable.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/traps.h>
#include <korva/extable.h>
#include <korva/irqflags.h>
#include <korva/preempt.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/sections.h>
#include <korva/smp.h>
#include <korva/spinlock.h>
#include <korva/string.h>
#include <korva/version.h>

extern unsigned long tainted_mask;
void add_taint(unsigned flag);

int panic_on_oops;

extern "C" __noreturn void rewind_stack_do_exit(int signr);

// INTERIM (docs/interim.md): an oops that would kill the current task ends
// start-up instead: the only flow of control is the idle task.
__weak __noreturn void do_exit(long)
{
	panic("Attempted to kill the idle task!");
}

namespace {
constexpr unsigned TAINT_DIE = 7;
constexpr u64 TASK_SIZE_MAX_ = 0x7ffffffff000ul;
constexpr int OPCODE_BUFSIZE = 64;
constexpr int PROLOGUE_SIZE = 42;
constexpr int EPILOGUE_SIZE = 21;

enum stack_type {
	STACK_TYPE_UNKNOWN,
	STACK_TYPE_TASK,
	STACK_TYPE_IRQ,
	STACK_TYPE_SOFTIRQ,
	STACK_TYPE_ENTRY,
	STACK_TYPE_EXCEPTION,
	STACK_TYPE_EXCEPTION_LAST = STACK_TYPE_EXCEPTION + N_EXCEPTION_STACKS - 1,
};

struct stack_info {
	stack_type type;
	unsigned long *begin, *end, *next_sp;
};

const char *const exception_stack_names[N_EXCEPTION_STACKS] = {"#DF", "NMI", "#DB", "#MC"};
constexpr unsigned long exception_stack_sizes[N_EXCEPTION_STACKS] = {
	EXCEPTION_STKSZ, EXCEPTION_STKSZ, DEBUG_STKSZ, EXCEPTION_STKSZ};

enum show_regs_mode { SHOW_REGS_SHORT, SHOW_REGS_USER, SHOW_REGS_ALL };

raw_spinlock_t die_lock;
int die_owner = -1;
unsigned int die_nest_count;
int die_counter;
pt_regs exec_summary_regs;

const char *stack_type_name(stack_type type)
{
	if (type == STACK_TYPE_IRQ)
		return "IRQ";
	if (type == STACK_TYPE_ENTRY)
		return "ENTRY_TRAMPOLINE";
	if (type >= STACK_TYPE_EXCEPTION && type <= STACK_TYPE_EXCEPTION_LAST)
		return exception_stack_names[type - STACK_TYPE_EXCEPTION];
	return nullptr;
}

bool in_range(unsigned long *p, unsigned long *begin, unsigned long *end, bool inclusive_end)
{
	return p > begin && (inclusive_end ? p <= end : p < end);
}

int get_stack_info(unsigned long *stack, stack_info *info)
{
	info->type = STACK_TYPE_UNKNOWN;
	if (!stack)
		return -22;
	auto *tbase = static_cast<unsigned long *>(current->stack);
	auto *tend = tbase + THREAD_SIZE_ / sizeof(long);
	if (stack >= tbase && stack < tend) {
		*info = {STACK_TYPE_TASK, tbase, tend, nullptr};
		return 0;
	}
	const unsigned long *ist = this_cpu_ptr(&orig_ist[0]);
	for (int k = 0; k < N_EXCEPTION_STACKS; k++) {
		auto *end = reinterpret_cast<unsigned long *>(ist[k]);
		if (!end)
			continue;
		auto *begin = end - exception_stack_sizes[k] / sizeof(long);
		if (in_range(stack, begin, end, false)) {
			auto *regs = reinterpret_cast<pt_regs *>(end) - 1;
			*info = {static_cast<stack_type>(STACK_TYPE_EXCEPTION + k), begin, end,
				 reinterpret_cast<unsigned long *>(regs->sp)};
			return 0;
		}
	}
	auto *irq_end = reinterpret_cast<unsigned long *>(this_cpu_read(irq_stack_ptr) + 8);
	auto *irq_begin = irq_end - IRQ_STACK_SIZE / sizeof(long);
	if (this_cpu_read(irq_stack_ptr) && in_range(stack, irq_begin, irq_end, true)) {
		*info = {STACK_TYPE_IRQ, irq_begin, irq_end,
			 reinterpret_cast<unsigned long *>(*(irq_end - 1))};
		return 0;
	}
	return -22;
}

void print_regs_line(const pt_regs *regs)
{
	printk(KERN_DEFAULT "RAX: %016lx RBX: %016lx RCX: %016lx\n", regs->ax, regs->bx, regs->cx);
	printk(KERN_DEFAULT "RDX: %016lx RSI: %016lx RDI: %016lx\n", regs->dx, regs->si, regs->di);
	printk(KERN_DEFAULT "RBP: %016lx R08: %016lx R09: %016lx\n", regs->bp, regs->r8, regs->r9);
	printk(KERN_DEFAULT "R10: %016lx R11: %016lx R12: %016lx\n", regs->r10, regs->r11,
	       regs->r12);
	printk(KERN_DEFAULT "R13: %016lx R14: %016lx R15: %016lx\n", regs->r13, regs->r14,
	       regs->r15);
}

void __show_regs(pt_regs *regs, show_regs_mode mode)
{
	show_iret_regs(regs);
	if (mode == SHOW_REGS_SHORT)
		return;
	print_regs_line(regs);
	if (mode == SHOW_REGS_USER)
		return;
	unsigned long cr0;
	asm volatile("mov %%cr0, %0" : "=r"(cr0));
	printk(KERN_DEFAULT "CR0: %016lx CR2: %016lx CR3: %016lx CR4: %016lx\n", cr0, read_cr2(),
	       __read_cr3(), __read_cr4());
}

void show_regs_print_info()
{
	printk(KERN_DEFAULT "CPU: %d PID: %d Comm: %.20s %s %s #1\n", smp_processor_id(),
	       current->pid, current->comm, tainted_mask ? "Tainted:" : "Not tainted",
	       KORVA_RELEASE);
}

// Start-up text counts while it exists; its return addresses carry the
// frame chain through the start-up sequence.
bool text_address(unsigned long addr)
{
	return kernel_text_address(addr) ||
	       (addr >= reinterpret_cast<unsigned long>(_sinittext) &&
		addr < reinterpret_cast<unsigned long>(_einittext));
}

bool probe_read(void *dst, unsigned long src, size_t n)
{
	auto *d = static_cast<u8 *>(dst);
	for (size_t i = 0; i < n; i++) {
		int err = 0;
		u8 v = 0;
		asm volatile("1:\tmovb (%2), %b1\n2:\n"
			     ".pushsection .fixup,\"ax?\"\n3:\tmovl $1, %0\n\tjmp 2b\n.popsection\n"
			     _ASM_EXTABLE(1b, 3b)
			     : "+r"(err), "+q"(v)
			     : "r"(src + i)
			     : "memory");
		if (err)
			return false;
		d[i] = v;
	}
	return true;
}

} // namespace

void show_opcodes(pt_regs *regs, const char *loglvl)
{
	u8 opcodes[OPCODE_BUFSIZE];
	unsigned long prologue = regs->ip - PROLOGUE_SIZE;
	bool bad = (regs->cs & 3) && prologue > TASK_SIZE_MAX_ - OPCODE_BUFSIZE;
	if (bad || !probe_read(opcodes, prologue, OPCODE_BUFSIZE)) {
		printk("%sCode: Bad RIP value.\n", loglvl);
		return;
	}
	printk("%sCode: %42ph <%02x> %21ph\n",
	       loglvl, opcodes, opcodes[PROLOGUE_SIZE], opcodes + PROLOGUE_SIZE + 1);
}

void show_ip(pt_regs *regs, const char *loglvl)
{
	printk("%sRIP: %04x:%pS\n", loglvl, static_cast<int>(regs->cs & 0xffff),
	       reinterpret_cast<void *>(regs->ip));
	show_opcodes(regs, loglvl);
}

void show_iret_regs(pt_regs *regs)
{
	show_ip(regs, KERN_DEFAULT);
	printk(KERN_DEFAULT "RSP: %04x:%016lx EFLAGS: %08lx\n", static_cast<int>(regs->ss & 0xffff),
	       regs->sp, regs->flags);
}

// Walks the stacks from `stack` (or the frame of `regs`) upward, printing
// every kernel-text word; those found through the frame-pointer chain are
// reliable, the rest are marked "? ".
static void show_trace_log_lvl(pt_regs *regs, unsigned long *stack, const char *loglvl)
{
	printk("%sCall Trace:\n", loglvl);
	unsigned long *bp;
	if (regs) {
		bp = reinterpret_cast<unsigned long *>(regs->bp);
		stack = reinterpret_cast<unsigned long *>(regs->sp);
	} else {
		bp = static_cast<unsigned long *>(__builtin_frame_address(0));
		if (!stack)
			stack = bp;
	}
	pt_regs *pending = nullptr;
	unsigned visited = 0;
	while (stack) {
		stack_info info;
		if (get_stack_info(stack, &info)) {
			// An overflow may have left us in a guard page: try the
			// next page up once.
			stack = reinterpret_cast<unsigned long *>(
				(reinterpret_cast<unsigned long>(stack) + 4096) & ~4095ul);
			if (get_stack_info(stack, &info))
				break;
		}
		if (visited & (1u << info.type)) {
			printk(KERN_WARNING "WARNING: stack recursion on stack type %d\n", info.type);
			break;
		}
		visited |= 1u << info.type;
		const char *name = stack_type_name(info.type);
		if (name)
			printk("%s <%s>\n", loglvl, name);
		for (; stack < info.end; stack++) {
			unsigned long addr = *stack;
			if (!text_address(addr))
				continue;
			if (regs && stack == &regs->ip)
				continue;
			bool reliable = bp && stack == bp + 1;
			printk("%s %s%pB\n", loglvl, reliable ? "" : "? ", reinterpret_cast<void *>(addr));
			if (!reliable)
				continue;
			unsigned long next = *bp;
			if (next & 1) {
				// An entry frame: the interrupted context's registers.
				pending = reinterpret_cast<pt_regs *>(next - 1);
				if (reinterpret_cast<unsigned long *>(pending + 1) <= info.end) {
					__show_regs(pending, SHOW_REGS_SHORT);
					regs = pending;
				}
				bp = (pending->cs & 3) ? nullptr : reinterpret_cast<unsigned long *>(pending->bp);
			} else {
				bp = reinterpret_cast<unsigned long *>(next);
			}
		}
		if (name)
			printk("%s </%s>\n", loglvl, name);
		stack = info.next_sp ? reinterpret_cast<unsigned long *>(
					       (reinterpret_cast<unsigned long>(info.next_sp) + 7) & ~7ul)
				     : nullptr;
	}
}

void show_stack(task_struct *, unsigned long *sp) { show_trace_log_lvl(nullptr, sp, KERN_DEFAULT); }
void show_stack_regs(pt_regs *regs) { show_trace_log_lvl(regs, nullptr, KERN_DEFAULT); }

void show_regs(pt_regs *regs)
{
	show_regs_print_info();
	bool user = regs->cs & 3;
	__show_regs(regs, user ? SHOW_REGS_USER : SHOW_REGS_ALL);
	if (!user)
		show_trace_log_lvl(regs, nullptr, KERN_DEFAULT);
}

unsigned long oops_begin(void)
{
	unsigned long flags;
	local_irq_save(flags);
	int cpu = smp_processor_id();
	if (!raw_spin_trylock(&die_lock)) {
		if (cpu != die_owner)
			while (!raw_spin_trylock(&die_lock))
				cpu_relax();
	}
	die_nest_count++;
	die_owner = cpu;
	if (console_loglevel)
		console_loglevel = 15;
	return flags;
}

int __die(const char *str, pt_regs *regs, long err)
{
	if (!die_counter)
		exec_summary_regs = *regs;
	printk(KERN_DEFAULT "%s: %04lx [#%d]%s%s%s%s%s\n", str, err & 0xffff, ++die_counter,
	       " PREEMPT", " SMP", "", "",
	       boot_cpu_has(X86_FEATURE_PTI) ? " PTI" : " NOPTI");
	show_regs(regs);
	return 0;
}

void oops_end(unsigned long flags, pt_regs *regs, int signr)
{
	die_owner = -1;
	add_taint(TAINT_DIE);
	if (--die_nest_count == 0)
		raw_spin_unlock(&die_lock);
	local_irq_restore(flags);
	if (regs) {
		pr_emerg("---[ end trace %016llx ]---\n", 0ull);
		__show_regs(&exec_summary_regs, SHOW_REGS_ALL);
	}
	if (!signr)
		return;
	if (in_interrupt())
		panic("Fatal exception in interrupt");
	if (panic_on_oops)
		panic("Fatal exception");
	rewind_stack_do_exit(signr);
}

void die(const char *str, pt_regs *regs, long err)
{
	unsigned long flags = oops_begin();
	int sig = SIGSEGV;
	if (__die(str, regs, err))
		sig = 0;
	oops_end(flags, regs, sig);
}
