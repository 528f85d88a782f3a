// The initial task (PID 0): start-up runs as it on the boot processor, and it
// becomes the boot processor's idle task.
#include <asm/boot_layout.h>
#include <korva/preempt.h>
#include <korva/sched.h>

extern "C" char init_thread_union[];
extern const sched_class fair_sched_class;

task_struct init_task = {
	.thread_info = {.flags = 0, .status = 0, .preempt_lazy_count = 0},
	.state = TASK_RUNNING,
	.flags = PF_KTHREAD,
	.usage = ATOMIC_INIT(2),
	.prio = 120,
	.static_prio = 120,
	.normal_prio = 120,
	.sched_class = &fair_sched_class,
	.rt = {.run_list = LIST_HEAD_INIT(init_task.rt.run_list), .time_slice = 25},
	.policy = SCHED_NORMAL,
	.nr_cpus_allowed = static_cast<int>(NR_CPUS),
	.cpus_ptr = &init_task.cpus_mask,
	.pinned_on_cpu = -1,
	.pi_lock = __RAW_SPIN_LOCK_UNLOCKED(init_task.pi_lock),
	.rcu_node_entry = LIST_HEAD_INIT(init_task.rcu_node_entry),
	.rcu_tasks_idle_cpu = -1,
	.rcu_tasks_holdout_list = LIST_HEAD_INIT(init_task.rcu_tasks_holdout_list),
	.stack = init_thread_union,
	.comm = "swapper",
	.tasks = LIST_HEAD_INIT(init_task.tasks),
};

DEFINE_PER_CPU(task_struct *, current_task) = &init_task;
DEFINE_PER_CPU(int, __preempt_count) = INIT_PREEMPT_COUNT;
