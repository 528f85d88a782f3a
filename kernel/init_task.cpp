// The initial task (PID 0): start-up runs as it on the boot processor, and it
// becomes the boot processor's idle task.
#include <asm/boot_layout.h>
#include <korva/preempt.h>
#include <korva/cred.h>
#include <korva/sched.h>
#include <korva/sched/task.h>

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
	.thread_pid = &init_struct_pid,
	// The initial task hangs on the idle pid under every link type, so
	// that pid never loses its last task.
	.pid_links = {{nullptr, &init_struct_pid.tasks[PIDTYPE_PID].first},
		      {nullptr, &init_struct_pid.tasks[PIDTYPE_TGID].first},
		      {nullptr, &init_struct_pid.tasks[PIDTYPE_PGID].first},
		      {nullptr, &init_struct_pid.tasks[PIDTYPE_SID].first}},
	.thread_group = LIST_HEAD_INIT(init_task.thread_group),
	.thread_node = LIST_HEAD_INIT(init_signals.thread_head),
	.group_leader = &init_task,
	.real_parent = &init_task,
	.parent = &init_task,
	.children = LIST_HEAD_INIT(init_task.children),
	.sibling = LIST_HEAD_INIT(init_task.sibling),
	.ptraced = LIST_HEAD_INIT(init_task.ptraced),
	.ptrace_entry = LIST_HEAD_INIT(init_task.ptrace_entry),
	.real_cred = &init_cred,
	.cred = &init_cred,
	.signal = &init_signals,
	.sighand = &init_sighand,
	.nsproxy = &init_nsproxy,
	.alloc_lock = __SPIN_LOCK_UNLOCKED(init_task.alloc_lock),
	.stack_refcount = ATOMIC_INIT(1),
};

constexpr u64 INF = RLIM_INFINITY;
// The limits every process inherits unless it changes them: an 8 MiB stack
// (unlimited hard), 1,024 open files (4,096 hard), no core files by
// default, 64 KiB of locked memory; the process and pending-signal limits
// are set from the thread limit at start-up.
signal_struct init_signals = {
	.sigcnt = ATOMIC_INIT(1),
	.live = ATOMIC_INIT(1),
	.nr_threads = 1,
	.thread_head = LIST_HEAD_INIT(init_task.thread_node),
	.wait_chldexit = __WAIT_QUEUE_HEAD_INITIALIZER(init_signals.wait_chldexit),
	.curr_target = &init_task,
	.shared_pending = {LIST_HEAD_INIT(init_signals.shared_pending.list), {0}},
	.pids = {&init_struct_pid, &init_struct_pid, &init_struct_pid, &init_struct_pid},
	.rlim = {
		{INF, INF},		  // CPU
		{INF, INF},		  // FSIZE
		{INF, INF},		  // DATA
		{8 * 1024 * 1024, INF},	  // STACK
		{0, INF},		  // CORE
		{INF, INF},		  // RSS
		{0, 0},			  // NPROC
		{1024, 4096},		  // NOFILE
		{64 * 1024, 64 * 1024},	  // MEMLOCK
		{INF, INF},		  // AS
		{INF, INF},		  // LOCKS
		{0, 0},			  // SIGPENDING
		{819200, 819200},	  // MSGQUEUE
		{0, 0},			  // NICE
		{0, 0},			  // RTPRIO
		{INF, INF},		  // RTTIME
	},
	.cred_guard_mutex = __MUTEX_INITIALIZER(init_signals.cred_guard_mutex),
};

sighand_struct init_sighand = {
	.count = ATOMIC_INIT(1),
	.action = {},
	.siglock = __SPIN_LOCK_UNLOCKED(init_sighand.siglock),
	.signalfd_wqh = __WAIT_QUEUE_HEAD_INITIALIZER(init_sighand.signalfd_wqh),
};

DEFINE_PER_CPU(task_struct *, current_task) = &init_task;
DEFINE_PER_CPU(int, __preempt_count) = INIT_PREEMPT_COUNT;
