// Context tracking: transitions between kernel and user (or guest) mode,
// reported to RCU as extended quiescent states on tracked CPUs.
#include <asm/processor.h>
#include <korva/bug.h>
#include <korva/irqflags.h>
#include <korva/context_tracking.h>
#include <korva/kernel_stat.h>
#include <korva/preempt.h>
#include <korva/printk.h>
#include <korva/rcupdate.h>
#include <korva/sched.h>
#include <korva/smp.h>

DEFINE_STATIC_KEY_FALSE(context_tracking_enabled);
DEFINE_PER_CPU(context_tracking, cpu_context_tracking);
tracepoint __tracepoint_user_enter = {"user_enter", {}};
tracepoint __tracepoint_user_exit = {"user_exit", {}};


static bool context_tracking_recursion_enter(void)
{
	int recursion = ++this_cpu_ptr(&cpu_context_tracking)->recursion;
	if (recursion == 1)
		return true;
	WARN_ONCE(recursion < 1, "Invalid context tracking recursion value %d\n", recursion);
	this_cpu_ptr(&cpu_context_tracking)->recursion--;
	return false;
}

static void context_tracking_recursion_exit(void) { this_cpu_ptr(&cpu_context_tracking)->recursion--; }

// Interrupt context: any of the hard-interrupt, soft-interrupt or NMI
// count bits (8 to 20) of the preemption counter.
static bool in_interrupt_bits(void) { return (preempt_count() & 0x1fff00) != 0; }

void __context_tracking_enter(ctx_state state)
{
	WARN_ON_ONCE(!current->mm);
	if (!context_tracking_recursion_enter())
		return;
	context_tracking *ct = this_cpu_ptr(&cpu_context_tracking);
	if (ct->state != state) {
		if (ct->active) {
			if (state == CONTEXT_USER) {
				trace_call_probes(__tracepoint_user_enter, 0);
				vtime_user_enter(current);
			}
			rcu_user_enter();
		}
		ct->state = state;
	}
	context_tracking_recursion_exit();
}

void context_tracking_enter(ctx_state state)
{
	if (in_interrupt_bits())
		return;
	unsigned long flags;
	local_irq_save(flags);
	__context_tracking_enter(state);
	local_irq_restore(flags);
}

void __context_tracking_exit(ctx_state state)
{
	if (!context_tracking_recursion_enter())
		return;
	context_tracking *ct = this_cpu_ptr(&cpu_context_tracking);
	if (ct->state == state) {
		if (ct->active) {
			rcu_user_exit();
			if (state == CONTEXT_USER) {
				vtime_user_exit(current);
				trace_call_probes(__tracepoint_user_exit, 0);
			}
		}
		ct->state = CONTEXT_KERNEL;
	}
	context_tracking_recursion_exit();
}

void context_tracking_exit(ctx_state state)
{
	if (in_interrupt_bits())
		return;
	unsigned long flags;
	local_irq_save(flags);
	__context_tracking_exit(state);
	local_irq_restore(flags);
}

void context_tracking_user_enter(void)
{
	if (context_tracking_is_enabled())
		context_tracking_enter(CONTEXT_USER);
}

void context_tracking_user_exit(void)
{
	if (context_tracking_is_enabled())
		context_tracking_exit(CONTEXT_USER);
}

void context_tracking_cpu_set(int cpu)
{
	static bool initialized;
	context_tracking *ct = &per_cpu(cpu_context_tracking, static_cast<unsigned int>(cpu));
	if (!ct->active) {
		ct->active = true;
		static_branch_inc(&context_tracking_enabled);
	}
	if (initialized)
		return;
	set_tsk_thread_flag(&init_task, TIF_NOHZ);
	WARN_ON_ONCE(!list_empty(&init_task.tasks));
	initialized = true;
}
