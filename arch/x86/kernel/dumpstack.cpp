// Oops reports, stack classification and stack traces.
#include <asm/cpu_entry_area.h>
#include <asm/cpufeature.h>
#include <asm/entry.h>
#include <asm/extable.h>
#include <asm/processor.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <asm/unwind.h>
#include <korva/extable.h>
#include <korva/irqflags.h>
#include <korva/nmi.h>
#include <korva/notifier.h>
#include <korva/panic.h>
#include <korva/preempt.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/sections.h>
#include <korva/smp.h>
#include <korva/spinlock.h>
#include <korva/string.h>

int panic_on_oops;

extern "C" __noreturn void rewind_stack_do_exit(int signr);

namespace {
constexpr u64 TASK_SIZE_MAX_ = 0x7ffffffff000ul;
constexpr int OPCODE_BUFSIZE = 64;
constexpr int PROLOGUE_SIZE = 42;
constexpr int EPILOGUE_SIZE = 21;
static_assert(PROLOGUE_SIZE + 1 + EPILOGUE_SIZE == OPCODE_BUFSIZE);

const char *const exception_stack_names[N_EXCEPTION_STACKS] = {"#DF", "NMI", "#DB", "#MC"};
constexpr unsigned long exception_stack_sizes[N_EXCEPTION_STACKS] = {
	EXCEPTION_STKSZ, EXCEPTION_STKSZ, DEBUG_STKSZ, EXCEPTION_STKSZ};

raw_spinlock_t die_lock;
int die_owner = -1;
unsigned int die_nest_count;
int die_counter;
pt_regs exec_summary_regs;

bool in_exception_stack(unsigned long *stack, stack_info *info)
{
	const unsigned long *ist = this_cpu_ptr(&orig_ist[0]);
	for (int k = 0; k < N_EXCEPTION_STACKS; k++) {
		auto *end = reinterpret_cast<unsigned long *>(ist[k]);
		if (!end)
			continue;
		auto *begin = end - exception_stack_sizes[k] / sizeof(long);
		if (stack <= begin || stack >= end)
			continue;
		// The handler's register frame sits at the top of the stack.
		auto *regs = reinterpret_cast<pt_regs *>(end) - 1;
		*info = {static_cast<stack_type>(STACK_TYPE_EXCEPTION + k), begin, end,
			 reinterpret_cast<unsigned long *>(regs->sp)};
		return true;
	}
	return false;
}

bool in_irq_stack(unsigned long *stack, stack_info *info)
{
	char *ptr = this_cpu_read(irq_stack_ptr);
	if (!ptr)
		return false;
	// irq_stack_ptr is the stack's top word: the interrupted stack pointer.
	auto *end = reinterpret_cast<unsigned long *>(ptr) + 1;
	auto *begin = end - IRQ_STACK_SIZE / sizeof(long);
	if (stack <= begin || stack > end)
		return false;
	*info = {STACK_TYPE_IRQ, begin, end, reinterpret_cast<unsigned long *>(*(end - 1))};
	return true;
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

void printk_stack_address(unsigned long address, bool reliable, const char *loglvl)
{
	touch_nmi_watchdog();
	printk("%s %s%pB\n", loglvl, reliable ? "" : "? ", reinterpret_cast<void *>(address));
}

unsigned long *align_up_word(unsigned long *p)
{
	return reinterpret_cast<unsigned long *>((reinterpret_cast<unsigned long>(p) + 7) & ~7ul);
}
} // namespace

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

bool in_task_stack(unsigned long *stack, task_struct *task, stack_info *info)
{
	auto *begin = static_cast<unsigned long *>(task->stack);
	if (!begin)
		return false;
	auto *end = begin + THREAD_SIZE_ / sizeof(long);
	if (stack < begin || stack >= end)
		return false;
	*info = {STACK_TYPE_TASK, begin, end, nullptr};
	return true;
}

bool in_entry_stack(unsigned long *stack, stack_info *info)
{
	auto *begin = reinterpret_cast<unsigned long *>(
		reinterpret_cast<char *>(get_cpu_entry_area(smp_processor_id())) + 4096);
	auto *end = begin + 4096 / sizeof(long);
	if (stack < begin || stack >= end)
		return false;
	*info = {STACK_TYPE_ENTRY, begin, end, nullptr};
	return true;
}

int get_stack_info(unsigned long *stack, task_struct *task, stack_info *info,
		   unsigned long *visit_mask)
{
	if (!stack)
		goto unknown;
	if (!task)
		task = current;
	if (in_task_stack(stack, task, info))
		goto recursion_check;
	// Another task's interrupt and exception stacks are not its own.
	if (task != current)
		goto unknown;
	if (in_exception_stack(stack, info) || in_irq_stack(stack, info) ||
	    in_entry_stack(stack, info))
		goto recursion_check;
	goto unknown;

recursion_check:
	if (visit_mask) {
		if (*visit_mask & (1ul << info->type)) {
			printk_deferred_once(KERN_WARNING "WARNING: stack recursion on stack type %d\n",
					     info->type);
			goto unknown;
		}
		*visit_mask |= 1ul << info->type;
	}
	return 0;

unknown:
	info->type = STACK_TYPE_UNKNOWN;
	return -22;
}

void show_opcodes(pt_regs *regs, const char *loglvl)
{
	u8 opcodes[OPCODE_BUFSIZE];
	unsigned long prologue = regs->ip - PROLOGUE_SIZE;
	bool bad = user_mode(regs) && prologue > TASK_SIZE_MAX_ - OPCODE_BUFSIZE;
	if (bad || !probe_read(opcodes, prologue, OPCODE_BUFSIZE)) {
		printk("%sCode: Bad RIP value.\n", loglvl);
		return;
	}
	printk("%sCode: %42ph <%02x> %21ph\n",
	       loglvl, opcodes, opcodes[PROLOGUE_SIZE], opcodes + PROLOGUE_SIZE + 1);
}

void show_regs_read_hw(show_regs_hw *hw, bool all)
{
	hw->fsbase = rdmsr(0xc0000100);
	hw->shadowgs = rdmsr(0xc0000102);
	if (!all)
		return;
	asm volatile("movw %%ds, %0" : "=r"(hw->ds));
	asm volatile("movw %%cs, %0" : "=r"(hw->cs));
	asm volatile("movw %%es, %0" : "=r"(hw->es));
	asm volatile("movw %%fs, %0" : "=r"(hw->fs));
	asm volatile("movw %%gs, %0" : "=r"(hw->gs));
	hw->gsbase = rdmsr(0xc0000101);
	asm volatile("mov %%cr0, %0" : "=r"(hw->cr0));
	hw->cr2 = read_cr2();
	hw->cr3 = __read_cr3();
	hw->cr4 = __read_cr4();
	asm volatile("mov %%db0, %0" : "=r"(hw->d0));
	asm volatile("mov %%db1, %0" : "=r"(hw->d1));
	asm volatile("mov %%db2, %0" : "=r"(hw->d2));
	asm volatile("mov %%db3, %0" : "=r"(hw->d3));
	asm volatile("mov %%db6, %0" : "=r"(hw->d6));
	asm volatile("mov %%db7, %0" : "=r"(hw->d7));
	hw->ospke = boot_cpu_has(X86_FEATURE_OSPKE);
	if (hw->ospke) {
		u32 pkru;
		asm volatile("rdpkru" : "=a"(pkru) : "c"(0) : "rdx");
		hw->pkru = pkru;
	}
}

// Prints every kernel-text word of the stacks from the scan start upward;
// the words the unwinder reaches through the frame chain are reliable, the
// rest are marked "? ". A corrupt chain only turns the rest unreliable.
void show_trace_log_lvl(task_struct *task, pt_regs *regs, unsigned long *stack,
			const char *loglvl)
{
	if (!task)
		task = current;
	printk("%sCall Trace:\n", loglvl);

	unwind_state state;
	__unwind_start(&state, task, regs, stack);
	if (!stack) {
		if (regs)
			stack = reinterpret_cast<unsigned long *>(regs->sp);
		else if (task == current)
			stack = static_cast<unsigned long *>(__builtin_frame_address(0));
		else
			stack = reinterpret_cast<unsigned long *>(task->thread.sp);
	}
	regs = unwind_get_entry_regs(&state);

	stack_info info;
	unsigned long visit_mask = 0;
	for (; stack; stack = align_up_word(info.next_sp)) {
		if (get_stack_info(stack, task, &info, &visit_mask)) {
			// An overflow may have left the pointer in a guard page.
			stack = reinterpret_cast<unsigned long *>(
				(reinterpret_cast<unsigned long>(stack) + 4095) & ~4095ul);
			if (get_stack_info(stack, task, &info, &visit_mask))
				break;
		}
		const char *name = stack_type_name(info.type);
		if (name)
			printk("%s <%s>\n", loglvl, name);
		if (regs && on_stack(&info, regs, sizeof(*regs)))
			__show_regs(regs, SHOW_REGS_SHORT);

		for (; stack < info.end; stack++) {
			unsigned long addr = READ_ONCE(*stack);
			unsigned long *ret_addr_p = unwind_get_return_address_ptr(&state);
			if (!__kernel_text_address(addr))
				continue;
			// Shown with the registers already, but the walk moves on.
			if (!(regs && stack == &regs->ip)) {
				bool reliable = stack == ret_addr_p;
				printk_stack_address(addr, reliable, loglvl);
				if (!reliable)
					continue;
			}
			unwind_next_frame(&state);
			regs = unwind_get_entry_regs(&state);
			if (regs && on_stack(&info, regs, sizeof(*regs)))
				__show_regs(regs, SHOW_REGS_SHORT);
		}
		if (name)
			printk("%s </%s>\n", loglvl, name);
	}
}

void show_stack(task_struct *task, unsigned long *sp)
{
	if (!task)
		task = current;
	if (!sp && task == current)
		sp = static_cast<unsigned long *>(__builtin_frame_address(0));
	show_trace_log_lvl(task, nullptr, sp, KERN_DEFAULT);
}

void show_stack_regs(pt_regs *regs) { show_trace_log_lvl(current, regs, nullptr, KERN_DEFAULT); }

void show_regs(pt_regs *regs)
{
	show_regs_print_info(KERN_DEFAULT);
	bool user = user_mode(regs);
	__show_regs(regs, user ? SHOW_REGS_USER : SHOW_REGS_ALL);
	if (!user)
		show_trace_log_lvl(current, regs, nullptr, KERN_DEFAULT);
}

unsigned long oops_begin(void)
{
	oops_enter();
	unsigned long flags;
	local_irq_save(flags);
	int cpu = smp_processor_id();
	if (!raw_spin_trylock(&die_lock)) {
		// An oops inside an oops on this CPU goes on without the lock.
		if (cpu != die_owner)
			while (!raw_spin_trylock(&die_lock))
				cpu_relax();
	}
	die_nest_count++;
	die_owner = cpu;
	if (console_loglevel)
		console_loglevel = 15;
	bust_spinlocks(1);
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
	// INTERIM (docs/interim.md): the module list is printed here once
	// modules exist.
	if (notify_die(DIE_OOPS, str, regs, err, static_cast<int>(current->thread.trap_nr),
		       SIGSEGV) == NOTIFY_STOP)
		return 1;
	return 0;
}

void oops_end(unsigned long flags, pt_regs *regs, int signr)
{
	// INTERIM (docs/interim.md): a crash kernel takes over here once crash
	// kernels can be loaded.
	bust_spinlocks(0);
	die_owner = -1;
	add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
	if (--die_nest_count == 0)
		raw_spin_unlock(&die_lock);
	local_irq_restore(flags);
	oops_exit();

	// The first oops is usually the one that matters; it scrolled away.
	__show_regs(&exec_summary_regs, SHOW_REGS_ALL);

	if (!signr)
		return;
	if (preempt_count() & 0x1fff00)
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
