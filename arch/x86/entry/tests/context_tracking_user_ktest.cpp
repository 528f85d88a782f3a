// Context tracking from the entry code, on a full-dynticks CPU ("nohz_full=1-3"
// on four CPUs): a ring-3 loop there is an extended quiescent state, so a
// grace period ends while its tick stays stopped; system calls, interrupts
// and exceptions from user mode run in the kernel context with RCU watching.
#include "../../../../lib/tests/log_capture.h"
#include "../../kernel/tests/test_mapping.h"
#include "../../kernel/tests/user_mode.h"
#include <asm/entry.h>
#include <asm/traps.h>
#include <korva/completion.h>
#include <korva/context_tracking.h>
#include <korva/jiffies.h>
#include <korva/kthread.h>
#include <korva/ktest.h>
#include <korva/rcupdate.h>
#include <korva/sched.h>
#include <korva/smp.h>
#include <korva/tick_nohz_full.h>
#include <korva/tick_sched.h>
#include <korva/timer.h>
#include <korva/mmap.h>

#include "../../../../kernel/rcu/tree.h"
#include "../../../../kernel/tests/ktest_kthread.h"

namespace {
constexpr unsigned long U_CODE = 0x7ffffffff000ul;
constexpr unsigned long U_DATA = 0x7fffffffe000ul;
constexpr unsigned long U_STACK = 0x7fffffffd000ul;
constexpr unsigned int NR_PROBE = 39;

alignas(4096) u8 code_page[4096];
alignas(4096) volatile u64 data_page[512];
alignas(4096) u8 stack_page[4096];

// What the kernel saw when the user loop came in.
struct seen_t {
	int syscalls;
	ctx_state syscall_state;
	bool syscall_watching;
	ctx_state irq_state;
	ctx_state after_state;
	long sig;
	completion done;
} seen;

long probe_syscall(const pt_regs *)
{
	seen.syscalls++;
	seen.syscall_state = this_cpu_ptr(&cpu_context_tracking)->state;
	seen.syscall_watching = rcu_is_watching();
	return 0;
}

void probe_irq(void *) { seen.irq_state = this_cpu_ptr(&cpu_context_tracking)->state; }

int user_loop_thread(void *)
{
	current->mm = &init_mm;
	test_mapping::map(U_CODE, code_page, test_mapping::US);
	test_mapping::map(U_DATA, const_cast<u64 *>(data_page), test_mapping::US | test_mapping::RW);
	test_mapping::map(U_STACK, stack_page, test_mapping::US | test_mapping::RW);
	// Interrupts on in user mode: the loop is left by the int3 at its end.
	seen.sig = user_mode::run(U_CODE, U_STACK + 4096, U_DATA, 0x33, 0x202);
	seen.after_state = this_cpu_ptr(&cpu_context_tracking)->state;
	test_mapping::unmap_top(U_CODE);
	current->mm = nullptr;
	complete(&seen.done);
	return ktest_sleep_until_stopped();
}

template <typename Cond> bool becomes(Cond cond, unsigned int ms)
{
	unsigned long end = jiffies + msecs_to_jiffies(ms) + 1;
	while (time_before(jiffies, end)) {
		if (cond())
			return true;
		msleep(1);
	}
	return cond();
}
bool remote_tick_seen(task_struct *t, int cpu)
{
	unsigned long end = jiffies + 5 * HZ;
	u64 ran = READ_ONCE(t->se.sum_exec_runtime);
	while (time_before(jiffies, end)) {
		u64 now = READ_ONCE(t->se.sum_exec_runtime);
		if (!tick_nohz_tick_stopped_cpu(cpu))
			ran = now;
		else if (now != ran)
			return true;
		cpu_relax();
	}
	return false;
}
} // namespace

extern "C" char ct_user_blob[], ct_user_blob_end[];

// rdi = data page: [0] stop request, [1] started, [2] loop count.
asm(R"(
	.pushsection .rodata
	.globl ct_user_blob, ct_user_blob_end
ct_user_blob:
	movl	$39, %eax
	syscall
	movq	$1, 8(%rdi)
1:	incq	16(%rdi)
	cmpq	$0, 0(%rdi)
	je	1b
	movl	$39, %eax
	syscall
	int3
ct_user_blob_end:
	.popsection
)");

KTEST(context_tracking_user, user_loop_on_full_dynticks_cpu)
{
	constexpr int cpu = 2;
	if (!tick_nohz_full_cpu(cpu) || !cpu_online(cpu)) {
		KTEST_INFO("CPU %d is not a full-dynticks CPU on this boot\n", cpu);
		return;
	}
	KASSERT_TRUE(per_cpu(cpu_context_tracking, cpu).active);
	memset(code_page, 0xcc, sizeof(code_page));
	memcpy(code_page, ct_user_blob, ct_user_blob_end - ct_user_blob);
	for (auto &w : data_page)
		w = 0;
	seen = {};
	seen.syscall_state = CONTEXT_DISABLED;
	seen.irq_state = CONTEXT_DISABLED;
	seen.after_state = CONTEXT_DISABLED;
	init_completion(&seen.done);
	user_mode::table_entry_scope probe(sys_call_table, NR_PROBE, probe_syscall);

	task_struct *t = kthread_create_on_cpu(user_loop_thread, nullptr, cpu, "ct_user/%u");
	KASSERT_FALSE(IS_ERR(t));
	wake_up_process(t);
	KEXPECT_TRUE(becomes([] { return data_page[1] != 0; }, 5000));
	// The system call came in as kernel work, RCU watching.
	KEXPECT_EQ(seen.syscalls, 1);
	KEXPECT_EQ(seen.syscall_state, CONTEXT_KERNEL);
	KEXPECT_TRUE(seen.syscall_watching);

	// Spinning in ring 3 with its tick stopped, the CPU is in user context
	// and, for RCU, in an extended quiescent state.
	KEXPECT_TRUE(becomes([=] { return tick_nohz_tick_stopped_cpu(cpu); }, 2000));
	rcu_dynticks *d = &per_cpu(rcu_cpu_dynticks, cpu);
	KEXPECT_TRUE(becomes([=] { return per_cpu(cpu_context_tracking, cpu).state == CONTEXT_USER &&
					  rcu_dynticks_in_eqs(rcu_dynticks_snap(d)); },
			     2000));
	// A grace period ends without that CPU's tick: half the stall timeout
	// (when RCU would force a reschedule there) is far off.
	unsigned long start = jiffies;
	synchronize_rcu();
	KEXPECT_LT(jiffies - start, 10ul * HZ);
	KEXPECT_TRUE(tick_nohz_tick_stopped_cpu(cpu));
	u64 loops = data_page[2];
	KEXPECT_TRUE(becomes([=] { return data_page[2] != loops; }, 2000));

	// With its tick stopped, the task is still ticked from afar once a
	// second: its run time moves on while the tick stays stopped (watched
	// without sleeping, so that no stretch of a restarted tick is missed).
	KEXPECT_TRUE(remote_tick_seen(t, cpu));

	// An interrupt from user mode runs in the kernel context too, and the
	// return puts the CPU back into user context.
	KEXPECT_EQ(smp_call_function_single(cpu, probe_irq, nullptr, 1), 0);
	KEXPECT_EQ(seen.irq_state, CONTEXT_KERNEL);
	KEXPECT_TRUE(becomes([=] { return per_cpu(cpu_context_tracking, cpu).state == CONTEXT_USER; }, 2000));

	// The loop ends with a system call and an exception (int3): both leave
	// the CPU in kernel context.
	data_page[0] = 1;
	wait_for_completion(&seen.done);
	KEXPECT_EQ(seen.sig, SIGTRAP);
	KEXPECT_EQ(seen.syscalls, 2);
	KEXPECT_EQ(seen.syscall_state, CONTEXT_KERNEL);
	KEXPECT_EQ(seen.after_state, CONTEXT_KERNEL);
	kthread_stop(t);
}

namespace {
// Runs in the kernel without ever switching voluntarily.
int spin_in_kernel(void *)
{
	while (!kthread_should_stop())
		cpu_relax();
	return 0;
}

bool tasks_cb_ran;
void tasks_cb(rcu_head *) { WRITE_ONCE(tasks_cb_ran, true); }
} // namespace

// A tasks-RCU hold-out on a full-dynticks CPU is flagged 'N' in the stall
// report.
KTEST(context_tracking_user, tasks_rcu_stall_flags_full_dynticks_cpu)
{
	constexpr int cpu = 2;
	if (!tick_nohz_full_cpu(cpu) || !cpu_online(cpu)) {
		KTEST_INFO("CPU %d is not a full-dynticks CPU on this boot\n", cpu);
		return;
	}
	task_struct *t = kthread_create_on_cpu(spin_in_kernel, nullptr, cpu, "ct_spin/%u");
	KASSERT_FALSE(IS_ERR(t));
	wake_up_process(t);
	KEXPECT_TRUE(becomes([=] { return READ_ONCE(t->on_cpu) && task_cpu(t) == cpu; }, 2000));
	static log_capture cap;
	int saved = rcu_task_stall_timeout;
	cap.start();
	WRITE_ONCE(rcu_task_stall_timeout, 1);
	static rcu_head head;
	tasks_cb_ran = false;
	call_rcu_tasks(&head, tasks_cb);
	KEXPECT_TRUE(becomes([] { return cap.has(".N nvcsw: "); }, 10000));
	WRITE_ONCE(rcu_task_stall_timeout, saved);
	kthread_stop(t);
	rcu_barrier_tasks();
	cap.stop();
	KEXPECT_TRUE(READ_ONCE(tasks_cb_ran));
	KEXPECT_TRUE(cap.has("INFO: rcu_tasks detected stalls on tasks:"));
	// The hold-out is shown with its state and stack.
	KEXPECT_TRUE(cap.has("ct_spin/2"));
	KEXPECT_TRUE(cap.has("Call Trace:"));
}
