// Fork, exit and wait of kernel-created tasks: the status words, the
// visibility rules of wait, reparenting, vfork, the process limit and the
// checks fork makes before allocating anything.
#include <asm/entry.h>
#include <korva/completion.h>
#include <korva/cred.h>
#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/rcupdate.h>
#include <korva/sched/task.h>
#include <korva/string.h>
#include <korva/uaccess.h>

namespace {
constexpr int NR_EXIT = 60;

// Runs body in a new process whose children report to it (SIGCHLD not
// ignored, unlike the test runner's), and waits until it is done.
struct process_run {
	void (*body)(void *);
	void *arg;
	completion done;
};

int process_fn(void *p)
{
	auto *run = static_cast<process_run *>(p);
	current->sighand->action[SIGCHLD - 1].sa_handler = SIG_DFL;
	run->body(run->arg);
	complete(&run->done);
	return 0;
}

void as_process(void (*body)(void *), void *arg)
{
	process_run run = {body, arg, {}};
	init_completion(&run.done);
	int pid = kernel_thread(process_fn, &run, SIGCHLD);
	if (pid < 0) {
		KEXPECT_GT(pid, 0);
		return;
	}
	wait_for_completion(&run.done);
}

user_ptr<int> kptr(int *p) { return user_ptr<int>::from_addr(reinterpret_cast<unsigned long>(p)); }

// A child that ends through the exit system call with the given code.
int exit_syscall_fn(void *arg)
{
	pt_regs regs = {};
	regs.di = static_cast<unsigned long>(*static_cast<long *>(arg));
	sys_call_table[NR_EXIT](&regs);
	return 0;
}

// A child that ends with the given status word, as a signal would end it.
int exit_status_fn(void *arg) { do_exit(*static_cast<long *>(arg)); }

struct gate {
	completion go;
	completion started;
	long code;
};
int gated_fn(void *arg)
{
	auto *g = static_cast<gate *>(arg);
	complete(&g->started);
	wait_for_completion(&g->go);
	do_exit(g->code);
}
} // namespace

KTEST(fork_exit, wait_status_of_exit_codes_and_signals)
{
	as_process(
		[](void *) {
			struct {
				long arg;
				bool by_syscall;
				int status;
			} cases[] = {
				{0, true, 0},	    {1, true, 0x100},	{255, true, 0xff00},
				{256, true, 0},	    {300, true, 0x2c00}, {9, false, 0x0009}, // SIGKILL
				{0x8b, false, 0x8b},				     // SIGSEGV with a core
			};
			for (auto &c : cases) {
				int pid = kernel_thread(c.by_syscall ? exit_syscall_fn : exit_status_fn, &c.arg, SIGCHLD);
				KEXPECT_GT(pid, 0);
				int status = -1;
				KEXPECT_EQ(kernel_wait4(pid, kptr(&status), 0, nullptr), pid);
				KEXPECT_EQ(status, c.status);
			}
			// Nothing left to wait for.
			KEXPECT_EQ(kernel_wait4(-1, nullptr, WNOHANG, nullptr), -ECHILD);
		},
		nullptr);
}

KTEST(fork_exit, wnohang_clone_children_and_bad_options)
{
	as_process(
		[](void *) {
			gate g;
			init_completion(&g.go);
			init_completion(&g.started);
			g.code = 0x700;
			int pid = kernel_thread(gated_fn, &g, SIGCHLD);
			wait_for_completion(&g.started);
			// A live child: nothing yet, but something may come.
			KEXPECT_EQ(kernel_wait4(-1, nullptr, WNOHANG, nullptr), 0);
			KEXPECT_EQ(kernel_wait4(pid + 100000, nullptr, WNOHANG, nullptr), -ECHILD);
			KEXPECT_EQ(kernel_wait4(-1, nullptr, 0x10, nullptr), -EINVAL);
			KEXPECT_EQ(kernel_wait4(INT_MIN, nullptr, 0, nullptr), -ESRCH);
			complete(&g.go);
			int status;
			KEXPECT_EQ(kernel_wait4(pid, kptr(&status), 0, nullptr), pid);
			KEXPECT_EQ(status, 0x700);

			// A child whose exit signal is not SIGCHLD is seen only with
			// __WCLONE or __WALL.
			long code = 0x300;
			pid = kernel_thread(exit_status_fn, &code, 0);
			KEXPECT_GT(pid, 0);
			while (find_task_by_vpid(pid) && !find_task_by_vpid(pid)->exit_state)
				schedule_timeout_uninterruptible(1);
			KEXPECT_EQ(kernel_wait4(-1, nullptr, WNOHANG, nullptr), -ECHILD);
			KEXPECT_EQ(kernel_wait4(pid, kptr(&status), static_cast<int>(__WCLONE), nullptr), pid);
			KEXPECT_EQ(status, 0x300);
		},
		nullptr);
}

KTEST(fork_exit, stop_reported_once_and_continue)
{
	as_process(
		[](void *) {
			gate g;
			init_completion(&g.go);
			init_completion(&g.started);
			g.code = 0;
			int pid = kernel_thread(gated_fn, &g, SIGCHLD);
			wait_for_completion(&g.started);
			task_struct *child = find_get_task_by_vpid(pid);
			// The group stop as the signal code leaves it.
			spin_lock_irq(&child->sighand->siglock);
			child->signal->flags = SIGNAL_STOP_STOPPED;
			child->signal->group_exit_code = SIGSTOP;
			spin_unlock_irq(&child->sighand->siglock);
			int status = 0;
			KEXPECT_EQ(kernel_wait4(pid, kptr(&status), WUNTRACED | WNOHANG, nullptr), pid);
			KEXPECT_EQ(status, (SIGSTOP << 8) | 0x7f);
			KEXPECT_EQ(kernel_wait4(pid, kptr(&status), WUNTRACED | WNOHANG, nullptr), 0);
			spin_lock_irq(&child->sighand->siglock);
			child->signal->flags = SIGNAL_STOP_CONTINUED;
			spin_unlock_irq(&child->sighand->siglock);
			KEXPECT_EQ(kernel_wait4(pid, kptr(&status), WCONTINUED | WNOHANG, nullptr), pid);
			KEXPECT_EQ(status, 0xffff);
			KEXPECT_EQ(kernel_wait4(pid, kptr(&status), WCONTINUED | WNOHANG, nullptr), 0);
			child->signal->flags = 0;
			put_task_struct(child);
			complete(&g.go);
			KEXPECT_EQ(kernel_wait4(pid, kptr(&status), 0, nullptr), pid);
			KEXPECT_EQ(status, 0);
		},
		nullptr);
}

namespace {
struct orphan_test {
	gate g;
	int child_pid;
};
} // namespace

KTEST(fork_exit, orphans_go_to_init)
{
	orphan_test t;
	init_completion(&t.g.go);
	init_completion(&t.g.started);
	t.g.code = 0;
	as_process(
		[](void *p) {
			auto *t = static_cast<orphan_test *>(p);
			t->child_pid = kernel_thread(gated_fn, &t->g, SIGCHLD);
			wait_for_completion(&t->g.started);
		},
		&t);
	// The parent has gone; wait until it has handed its child over.
	task_struct *init = find_task_by_vpid(1);
	task_struct *child = find_get_task_by_vpid(t.child_pid);
	KASSERT_TRUE(child != nullptr);
	for (int i = 0; i < 1000 && READ_ONCE(child->real_parent) != init; i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(child->real_parent, init);
	KEXPECT_EQ(child->parent, init);
	complete(&t.g.go);
	// Init ignores SIGCHLD while the suites run: the orphan is reaped at once.
	for (int i = 0; i < 1000 && find_task_by_vpid(t.child_pid); i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_TRUE(find_task_by_vpid(t.child_pid) == nullptr);
	put_task_struct(child);
}

KTEST(fork_exit, bad_flag_combinations_allocate_nothing)
{
	int threads = nr_threads;
	unsigned long forks = total_forks;
	unsigned long cases[] = {
		CLONE_THREAD | CLONE_VM,	      // thread without shared handlers
		CLONE_SIGHAND,			      // shared handlers without shared memory
		CLONE_NEWNS | CLONE_FS,		      // new mount namespace with shared root
		CLONE_NEWUSER | CLONE_FS,	      // new user namespace with shared root
		CLONE_THREAD | CLONE_SIGHAND | CLONE_VM | CLONE_NEWPID, // thread in a new PID namespace
		CLONE_PARENT,			      // the caller is init: no parent to share
	};
	for (unsigned long flags : cases)
		KEXPECT_EQ(_do_fork(flags | SIGCHLD, reinterpret_cast<unsigned long>(exit_status_fn), 0, nullptr, nullptr,
				    0),
			   -EINVAL);
	KEXPECT_EQ(nr_threads, threads);
	KEXPECT_EQ(total_forks, forks);
}

namespace {
struct vfork_test {
	bool child_done;
};
int vfork_child(void *p)
{
	schedule_timeout_uninterruptible(5);
	static_cast<vfork_test *>(p)->child_done = true;
	do_exit(0);
}
} // namespace

KTEST(fork_exit, vfork_returns_after_the_child_let_go)
{
	as_process(
		[](void *) {
			vfork_test v = {false};
			int pid = kernel_thread(vfork_child, &v, CLONE_VFORK | SIGCHLD);
			KEXPECT_GT(pid, 0);
			KEXPECT_TRUE(READ_ONCE(v.child_done));
			KEXPECT_EQ(kernel_wait4(pid, nullptr, 0, nullptr), pid);
		},
		nullptr);
}

KTEST(fork_exit, process_limit_of_an_unprivileged_user)
{
	as_process(
		[](void *) {
			// Become user 1000 with no capabilities.
			cred *n = prepare_creds();
			n->uid = n->euid = n->suid = n->fsuid = {1000};
			n->cap_effective = n->cap_permitted = CAP_EMPTY_SET;
			free_uid(n->user);
			n->user = alloc_uid(n->uid);
			commit_creds(n);
			user_struct *u = current_cred()->user;
			int before = atomic_read(&u->processes);
			struct rlimit lim = {static_cast<u64>(before + 1), static_cast<u64>(before + 1)};
			KEXPECT_EQ(do_prlimit(current, RLIMIT_NPROC, &lim, nullptr), 0);
			gate g;
			init_completion(&g.go);
			init_completion(&g.started);
			g.code = 0;
			int a = kernel_thread(gated_fn, &g, SIGCHLD);
			KEXPECT_GT(a, 0);
			KEXPECT_EQ(atomic_read(&u->processes), before + 1);
			// At the limit: refused, and nothing is counted.
			long code = 0;
			int threads = nr_threads;
			KEXPECT_EQ(kernel_thread(exit_status_fn, &code, SIGCHLD), -EAGAIN);
			KEXPECT_EQ(atomic_read(&u->processes), before + 1);
			KEXPECT_EQ(nr_threads, threads);
			// Raising the hard limit needs CAP_SYS_RESOURCE.
			struct rlimit more = {static_cast<u64>(before + 2), static_cast<u64>(before + 2)};
			KEXPECT_EQ(do_prlimit(current, RLIMIT_NPROC, &more, nullptr), -EPERM);
			// Released when the first child is reaped.
			complete(&g.go);
			KEXPECT_EQ(kernel_wait4(a, nullptr, 0, nullptr), a);
			KEXPECT_EQ(atomic_read(&u->processes), before);
			int c = kernel_thread(exit_status_fn, &code, SIGCHLD);
			KEXPECT_GT(c, 0);
			KEXPECT_EQ(kernel_wait4(c, nullptr, 0, nullptr), c);
		},
		nullptr);
}

// Other CPUs may start threads of their own meanwhile, so the rounds are
// judged by what they leave behind: no child, no pid, no record.
KTEST(fork_exit, rounds_leave_nothing_behind)
{
	as_process(
		[](void *) {
			constexpr int ROUNDS = 500;
			static int pids[ROUNDS];
			long code = 0;
			int done = 0;
			unsigned long forks = total_forks;
			int threads = nr_threads;
			unsigned allocated = init_pid_ns.pid_allocated;
			for (; done < ROUNDS; done++) {
				int pid = kernel_thread(exit_status_fn, &code, SIGCHLD);
				if (pid < 0 || kernel_wait4(pid, nullptr, 0, nullptr) != pid) {
					KEXPECT_GT(pid, 0);
					break;
				}
				pids[done] = pid;
			}
			KEXPECT_EQ(done, ROUNDS);
			rcu_barrier();
			KEXPECT_TRUE(list_empty(&current->children));
			int left = 0;
			rcu_read_lock();
			for (int i = 0; i < done; i++) {
				task_struct *t = find_task_by_vpid(pids[i]);
				if (t && t->real_parent == current)
					left++;
			}
			rcu_read_unlock();
			KEXPECT_EQ(left, 0);
			// When nobody else forked meanwhile, the counts are back (or
			// lower, if some other thread ended).
			if (total_forks - forks == ROUNDS) {
				KEXPECT_LE(nr_threads, threads);
				KEXPECT_LE(init_pid_ns.pid_allocated, allocated);
			}
		},
		nullptr);
}
