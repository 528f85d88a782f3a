// INTERIM (docs/interim.md): the least form of tasks that the scheduler
// needs until the tasks subsystem exists: kernel threads only, created with
// a copy of their parent and a 16 KiB stack from kmalloc, numbered from one
// counter and found by a walk of the task list; they exit by returning or
// calling do_exit; every kernel thread holds every capability.
#include <korva/rcupdate.h>
#include <asm/boot_layout.h>
#include <asm/switch_to.h>
#include <korva/bug.h>
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/printk.h>
#include <korva/slab.h>
#include <korva/spinlock.h>
#include <korva/string.h>
#include <korva/sched.h>
#include <korva/completion.h>
#include <korva/kthread.h>

int sched_fork(unsigned long clone_flags, task_struct *p);

// Also walked by tasks RCU's scan.
DEFINE_RAW_SPINLOCK(tasklist_lock_interim);

namespace {
int last_pid;
constexpr int PID_MAX = 32768;
} // namespace

static bool pid_in_use(int nr)
{
	for (task_struct *t : list_entries(&init_task.tasks, &task_struct::tasks))
		if (t->pid == nr)
			return true;
	return false;
}

static int alloc_pid_interim(void)
{
	for (int i = 0; i < PID_MAX; i++) {
		int nr = last_pid + 1 >= PID_MAX ? 1 : last_pid + 1;
		last_pid = nr;
		if (!pid_in_use(nr))
			return nr;
	}
	return -11;
}

task_struct *find_task_by_pid_ns(int nr, void *)
{
	if (nr == 0)
		return &init_task;
	unsigned long flags;
	raw_spin_lock_irqsave(&tasklist_lock_interim, flags);
	task_struct *found = nullptr;
	for (task_struct *t : list_entries(&init_task.tasks, &task_struct::tasks)) {
		if (t->pid == nr) {
			found = t;
			break;
		}
	}
	raw_spin_unlock_irqrestore(&tasklist_lock_interim, flags);
	return found;
}

task_struct *find_task_by_vpid(int nr) { return nr > 0 ? find_task_by_pid_ns(nr, nullptr) : nullptr; }

bool capable(int) { return (current->flags & PF_KTHREAD) != 0; }

namespace {
// The final free waits for a grace period, whoever drops the last
// reference: the last one is often dropped by the switch away from the dead
// task, with preemption off, where the page allocator's sleeping locks may
// not be taken. Nothing runs on the dead task's stack any more, so its
// lowest bytes carry the callback.
struct task_free_rcu {
	rcu_head rcu;
	task_struct *p;
};

void __put_task_struct_cb(rcu_head *rhp)
{
	task_struct *p = container_of(rhp, task_free_rcu, rcu)->p;
	free_kthread_struct(p);
	kfree(p->stack);
	kfree(p);
}
} // namespace

void put_task_struct(task_struct *p)
{
	if (atomic_dec_and_test(&p->usage)) {
		// Only what fork made is freed: the initial task, idle tasks and
		// stand-in records of tests have no allocated stack.
		if (p == &init_task || !(p->flags & PF_FORKNOEXEC))
			return;
		auto *f = static_cast<task_free_rcu *>(p->stack);
		f->p = p;
		call_rcu(&f->rcu, __put_task_struct_cb);
	}
}

long _do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size, int *, int *,
	      unsigned long tls)
{
	task_struct *parent = current;
	auto *p = static_cast<task_struct *>(kmalloc(sizeof(task_struct), GFP_KERNEL));
	if (!p)
		return -12;
	void *stack = kmalloc(THREAD_SIZE, GFP_KERNEL);
	if (!stack) {
		kfree(p);
		return -12;
	}
	arch_dup_task_struct(p, parent);
	p->stack = stack;
	p->thread_info.flags = 0;
	p->thread_info.preempt_lazy_count = 0;
	atomic_set(&p->usage, 1);
	p->flags = (parent->flags & ~(PF_IDLE | PF_EXITING | PF_SUPERPRIV)) | PF_FORKNOEXEC;
	p->saved_state = TASK_RUNNING;
	raw_spin_lock_init(&p->pi_lock);
	p->wake_q.next = nullptr;
	p->wake_q_sleeper.next = nullptr;
	p->wake_entry.next = nullptr;
	p->pi_blocked_on = nullptr;
	p->pi_top_task = nullptr;
	p->migrate_disable = 0;
	p->migrate_disable_scheduled = false;
	p->pinned_on_cpu = -1;
	p->cpus_ptr = &p->cpus_mask;
	p->nr_cpus_allowed = static_cast<int>(cpumask_weight(&p->cpus_mask));
	p->nvcsw = p->nivcsw = 0;
	p->exit_code = 0;
	p->mm = nullptr;
	p->active_mm = nullptr;
	p->in_iowait = 0;
	p->set_child_tid = nullptr;
	p->vfork_done = nullptr;
	INIT_LIST_HEAD(&p->tasks);
	rcu_copy_process(p);

	int err = sched_fork(clone_flags, p);
	if (!err)
		err = copy_thread_tls(clone_flags, stack_start, stack_size, p, tls);
	if (err) {
		kfree(stack);
		kfree(p);
		return err;
	}
	unsigned long flags;
	raw_spin_lock_irqsave(&tasklist_lock_interim, flags);
	int pid = alloc_pid_interim();
	if (pid > 0) {
		p->pid = p->tgid = pid;
		list_add_tail(&p->tasks, &init_task.tasks);
	}
	raw_spin_unlock_irqrestore(&tasklist_lock_interim, flags);
	if (pid < 0) {
		kfree(stack);
		kfree(p);
		return pid;
	}
	wake_up_new_task(p);
	return pid;
}

int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	return static_cast<int>(_do_fork(flags | CLONE_VM | CLONE_UNTRACED, reinterpret_cast<unsigned long>(fn),
					 reinterpret_cast<unsigned long>(arg), nullptr, nullptr, 0));
}

__noreturn void do_exit(long code)
{
	task_struct *tsk = current;
	if (unlikely(is_idle_task(tsk) || tsk == &init_task))
		panic("Attempted to kill the idle task!");
	// INTERIM (docs/interim.md): no child reaper exists to take over.
	if (unlikely(tsk->pid == 1))
		panic("Attempted to kill init! exitcode=0x%08x\n", static_cast<unsigned>(code));
	tsk->flags |= PF_EXITING;
	exit_tasks_rcu_start();
	tsk->exit_code = static_cast<int>(code);
	if (completion *done = xchg(&tsk->vfork_done, static_cast<completion *>(nullptr)))
		complete(done);
	unsigned long flags;
	raw_spin_lock_irqsave(&tasklist_lock_interim, flags);
	list_del_init(&tsk->tasks);
	raw_spin_unlock_irqrestore(&tasklist_lock_interim, flags);
	exit_thread(tsk);
	// From here to the last switch nothing may preempt the task: once its
	// state says dead, a preemption would let the switch drop the last
	// reference while the task is still queued to run again.
	preempt_disable();
	exit_rcu();
	exit_tasks_rcu_finish();
	do_task_dead();
}
