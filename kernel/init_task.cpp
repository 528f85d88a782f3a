// The initial task (PID 0): start-up runs as it on the boot processor, and it
// becomes the boot processor's idle task.
#include <asm/boot_layout.h>
#include <korva/preempt.h>
#include <korva/sched.h>

extern "C" char init_thread_union[];

task_struct init_task = {
	.state = TASK_RUNNING,
	.flags = PF_KTHREAD,
	.prio = 120,
	.static_prio = 120,
	.normal_prio = 120,
	.nr_cpus_allowed = static_cast<int>(NR_CPUS),
	.cpus_ptr = &init_task.cpus_mask,
	.pi_lock = __RAW_SPIN_LOCK_UNLOCKED(init_task.pi_lock),
	.stack = init_thread_union,
	.comm = "swapper",
	.tasks = LIST_HEAD_INIT(init_task.tasks),
};

DEFINE_PER_CPU(task_struct *, current_task) = &init_task;
DEFINE_PER_CPU(int, __preempt_count) = INIT_PREEMPT_COUNT;

// INTERIM (docs/interim.md): nothing preempts until the scheduler exists.
void preempt_schedule(void) {}
