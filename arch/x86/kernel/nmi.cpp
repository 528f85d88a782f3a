// NMI dispatch: a per-CPU state machine that folds an NMI arriving during
// the handlers into one more pass, the registered handlers by type, the
// chipset reasons, and unknown NMIs with back-to-back swallowing.
#include <asm/x86_init.h>
#include <asm/desc.h>
#include <asm/hardirq.h>
#include <asm/io.h>
#include <asm/nmi.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <korva/bug.h>
#include <korva/init.h>
#include <korva/panic.h>
#include <korva/percpu.h>
#include <korva/preempt.h>
#include <korva/printk.h>
#include <korva/rculist.h>
#include <korva/sched_clock.h>
#include <korva/smp.h>
#include <korva/spinlock.h>
#include <korva/string.h>

int unknown_nmi_panic;
int panic_on_unrecovered_nmi;
int panic_on_io_nmi;
u64 nmi_longest_ns = 1000000;

void show_regs(pt_regs *regs);

namespace {
constexpr u16 NMI_REASON_PORT = 0x61;
constexpr u8 NMI_REASON_SERR = 0x80;
constexpr u8 NMI_REASON_IOCHK = 0x40;
constexpr u8 NMI_REASON_CLEAR_SERR = 0x04;
constexpr u8 NMI_REASON_CLEAR_IOCHK = 0x08;
constexpr u8 NMI_REASON_CLEAR_MASK = 0x0f;

struct nmi_desc {
	raw_spinlock_t lock;
	list_head head;
};
nmi_desc nmi_descs[NMI_MAX] = {
	{{}, LIST_HEAD_INIT(nmi_descs[0].head)},
	{{}, LIST_HEAD_INIT(nmi_descs[1].head)},
	{{}, LIST_HEAD_INIT(nmi_descs[2].head)},
	{{}, LIST_HEAD_INIT(nmi_descs[3].head)},
};

enum nmi_states { NMI_NOT_RUNNING = 0, NMI_EXECUTING, NMI_LATCHED };

int ignore_nmis;
raw_spinlock_t nmi_reason_lock;

// Handler times are in nanoseconds, as the "too long" threshold is.
u64 nmi_clock() { return sched_clock(); }
} // namespace

DEFINE_PER_CPU(int, nmi_state);
DEFINE_PER_CPU(unsigned long, nmi_cr2);
DEFINE_PER_CPU(bool, swallow_nmi);
DEFINE_PER_CPU(unsigned long, last_nmi_rip);
DEFINE_PER_CPU(struct nmi_stats, nmi_stats);

unsigned char default_get_nmi_reason(void) { return inb(NMI_REASON_PORT); }

const struct nmi_stats *this_cpu_nmi_stats(void) { return this_cpu_ptr(&nmi_stats); }

int nmi_handle(unsigned int type, pt_regs *regs)
{
	nmi_desc *desc = &nmi_descs[type];
	int handled = 0;
	rcu_read_lock();
	nmiaction *a;
	list_for_each_entry_rcu(a, &desc->head, &nmiaction::list) {
		u64 t0 = nmi_clock();
		int thishandled = a->handler(type, regs);
		handled += thishandled;
		u64 delta = nmi_clock() - t0;
		if (delta >= nmi_longest_ns && delta >= a->max_duration) {
			a->max_duration = delta;
			pr_info("INFO: NMI handler (%ps) took too long to run: %lld.%03d msecs\n",
				reinterpret_cast<void *>(a->handler),
				static_cast<long long>(delta / 1000000), static_cast<int>((delta % 1000000) / 1000));
		}
	}
	rcu_read_unlock();
	return handled;
}

int __register_nmi_handler(unsigned int type, nmiaction *action)
{
	if (!action->handler)
		return -22;
	nmi_desc *desc = &nmi_descs[type];
	raw_spin_irqsave_guard g(&desc->lock);
	WARN_ON_ONCE(type == NMI_SERR && !list_empty(&desc->head));
	WARN_ON_ONCE(type == NMI_IO_CHECK && !list_empty(&desc->head));
	if (action->flags & NMI_FLAG_FIRST)
		list_add_rcu(&action->list, &desc->head);
	else
		list_add_tail_rcu(&action->list, &desc->head);
	return 0;
}

void unregister_nmi_handler(unsigned int type, const char *name)
{
	nmi_desc *desc = &nmi_descs[type];
	{
		raw_spin_irqsave_guard g(&desc->lock);
		nmiaction *n;
		list_for_each_entry_rcu(n, &desc->head, &nmiaction::list) {
			if (strcmp(n->name, name))
				continue;
			WARN(in_nmi(), "Trying to free NMI (%s) from NMI context!\n", n->name);
			list_del_rcu(&n->list);
			break;
		}
	}
	synchronize_rcu();
}

namespace {
void pci_serr_error(unsigned char reason, pt_regs *regs)
{
	if (nmi_handle(NMI_SERR, regs))
		return;
	pr_emerg("NMI: PCI system error (SERR) for reason %02x on CPU %d.\n", reason,
		 smp_processor_id());
	if (panic_on_unrecovered_nmi)
		nmi_panic(regs, "NMI: Not continuing");
	pr_emerg("Dazed and confused, but trying to continue\n");
	outb((reason & NMI_REASON_CLEAR_MASK) | NMI_REASON_CLEAR_SERR, NMI_REASON_PORT);
}

void io_check_error(unsigned char reason, pt_regs *regs)
{
	if (nmi_handle(NMI_IO_CHECK, regs))
		return;
	pr_emerg("NMI: IOCK error (debug interrupt?) for reason %02x on CPU %d.\n", reason,
		 smp_processor_id());
	show_regs(regs);
	if (panic_on_io_nmi)
		nmi_panic(regs, "NMI IOCK error: Not continuing");
	reason = (reason & 0x07) | NMI_REASON_CLEAR_IOCHK;
	outb(reason, NMI_REASON_PORT);
	// About two seconds for the line to settle, then re-enable it.
	for (int i = 0; i < 19999; i++)
		for (u64 t = rdtsc(); rdtsc() - t < 100000;)
			cpu_relax();
	reason &= ~NMI_REASON_CLEAR_IOCHK;
	outb(reason, NMI_REASON_PORT);
}

void unknown_nmi_error(unsigned char reason, pt_regs *regs)
{
	int handled = nmi_handle(NMI_UNKNOWN, regs);
	if (handled) {
		this_cpu_ptr(&nmi_stats)->unknown += handled;
		return;
	}
	this_cpu_ptr(&nmi_stats)->unknown++;
	pr_emerg("Uhhuh. NMI received for unknown reason %02x on CPU %d.\n", reason,
		 smp_processor_id());
	pr_emerg("Do you have a strange power saving mode enabled?\n");
	if (unknown_nmi_panic || panic_on_unrecovered_nmi)
		nmi_panic(regs, "NMI: Not continuing");
	pr_emerg("Dazed and confused, but trying to continue\n");
}

void default_do_nmi(pt_regs *regs)
{
	bool b2b = regs->ip == this_cpu_read(last_nmi_rip);
	if (!b2b)
		this_cpu_write(swallow_nmi, false);
	this_cpu_write(last_nmi_rip, regs->ip);

	int handled = nmi_handle(NMI_LOCAL, regs);
	this_cpu_ptr(&nmi_stats)->normal += handled;
	if (handled) {
		// Two events in one NMI: the next one at this address may be
		// the second event's NMI, already served.
		if (handled > 1)
			this_cpu_write(swallow_nmi, true);
		return;
	}

	while (!raw_spin_trylock(&nmi_reason_lock))
		cpu_relax();
	unsigned char reason = x86_platform.get_nmi_reason();
	if (reason & (NMI_REASON_SERR | NMI_REASON_IOCHK)) {
		if (reason & NMI_REASON_SERR)
			pci_serr_error(reason, regs);
		else
			io_check_error(reason, regs);
		this_cpu_ptr(&nmi_stats)->external++;
		raw_spin_unlock(&nmi_reason_lock);
		return;
	}
	raw_spin_unlock(&nmi_reason_lock);

	if (b2b && this_cpu_read(swallow_nmi))
		this_cpu_ptr(&nmi_stats)->swallow++;
	else
		unknown_nmi_error(reason, regs);
}
} // namespace

extern "C" void do_nmi(pt_regs *regs, long)
{
	if (this_cpu_read(nmi_state) != NMI_NOT_RUNNING) {
		this_cpu_write(nmi_state, NMI_LATCHED);
		return;
	}
	this_cpu_write(nmi_state, NMI_EXECUTING);
	this_cpu_write(nmi_cr2, read_cr2());
	do {
		bool update_debug_stack = is_debug_stack(regs->sp);
		if (update_debug_stack)
			debug_stack_set_zero();
		BUG_ON(in_nmi());
		// Messages go to this CPU's NMI buffer: the interrupted code may
		// hold the log lock.
		printk_nmi_enter();
		__preempt_count_add(NMI_OFFSET + HARDIRQ_OFFSET);
		rcu_nmi_enter();
		inc_irq_stat(__nmi_count);
		if (!ignore_nmis)
			default_do_nmi(regs);
		rcu_nmi_exit();
		__preempt_count_sub(NMI_OFFSET + HARDIRQ_OFFSET);
		printk_nmi_exit();
		if (update_debug_stack)
			debug_stack_reset();
		// A page fault inside the handlers must not change what the
		// interrupted code sees in CR2.
		if (read_cr2() != this_cpu_read(nmi_cr2))
			asm volatile("mov %0, %%cr2" ::"r"(this_cpu_read(nmi_cr2)));
		int old = this_cpu_read(nmi_state);
		this_cpu_write(nmi_state, old - 1);
	} while (this_cpu_read(nmi_state) != NMI_NOT_RUNNING);
}

void stop_nmi(void) { ignore_nmis++; }
void restart_nmi(void) { ignore_nmis--; }
void local_touch_nmi(void) { this_cpu_write(last_nmi_rip, 0); }

static int __init setup_unknown_nmi_panic(char *)
{
	unknown_nmi_panic = 1;
	return 1;
}
__setup("unknown_nmi_panic", setup_unknown_nmi_panic);
