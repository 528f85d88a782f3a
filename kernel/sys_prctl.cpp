// prctl: the per-task and per-process attributes a task reads and sets
// for itself, and personality.
#include <asm/bugs_runtime.h>
#include <korva/cred.h>
#include <korva/errno.h>
#include <korva/seq_buf.h>
#include <korva/sched/mm.h>
#include <korva/sched/task.h>
#include <korva/string.h>
#include <korva/syscall_wrapper.h>
#include <korva/uaccess.h>

int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
int get_tsc_mode(unsigned long adr);
int set_tsc_mode(unsigned int val);
int perf_event_task_disable(void);
int perf_event_task_enable(void);
long prctl_set_seccomp(unsigned long mode, unsigned long filter);

constexpr int PR_SET_PDEATHSIG = 1, PR_GET_PDEATHSIG = 2, PR_GET_DUMPABLE = 3, PR_SET_DUMPABLE = 4,
	      PR_GET_TIMING = 13, PR_SET_TIMING = 14, PR_SET_NAME = 15, PR_GET_NAME = 16, PR_GET_SECCOMP = 21,
	      PR_SET_SECCOMP = 22, PR_GET_TSC = 25, PR_SET_TSC = 26, PR_SET_TIMERSLACK = 29,
	      PR_GET_TIMERSLACK = 30, PR_TASK_PERF_EVENTS_DISABLE = 31, PR_TASK_PERF_EVENTS_ENABLE = 32,
	      PR_MCE_KILL = 33, PR_MCE_KILL_GET = 34, PR_SET_MM = 35, PR_SET_CHILD_SUBREAPER = 36,
	      PR_GET_CHILD_SUBREAPER = 37, PR_SET_NO_NEW_PRIVS = 38, PR_GET_NO_NEW_PRIVS = 39,
	      PR_SET_THP_DISABLE = 41, PR_GET_THP_DISABLE = 42, PR_GET_SPECULATION_CTRL = 52,
	      PR_SET_SPECULATION_CTRL = 53;
constexpr int PR_TIMING_STATISTICAL = 0;
constexpr int PR_MCE_KILL_CLEAR = 0, PR_MCE_KILL_SET = 1, PR_MCE_KILL_LATE = 0, PR_MCE_KILL_EARLY = 1,
	      PR_MCE_KILL_DEFAULT = 2;
// Atomic task flags, beside the speculation controls of the same word.
constexpr unsigned PFA_NO_NEW_PRIVS = 0;
constexpr unsigned MMF_DISABLE_THP = 24;

inline bool task_no_new_privs(task_struct *p) { return test_bit(PFA_NO_NEW_PRIVS, &p->atomic_flags); }

// Marks every descendant process that has no subreaper mark yet.
static int propagate_has_child_subreaper(task_struct *p, void *)
{
	if (p->signal->has_child_subreaper || is_child_reaper(task_pid(p)))
		return 0;
	p->signal->has_child_subreaper = 1;
	return 1;
}

void __set_task_comm(task_struct *tsk, const char *buf)
{
	task_lock(tsk);
	strscpy_pad(tsk->comm, buf, sizeof(tsk->comm));
	task_unlock(tsk);
}

char *__get_task_comm(char *buf, size_t buf_size, task_struct *tsk)
{
	task_lock(tsk);
	strscpy_pad(buf, tsk->comm, buf_size);
	task_unlock(tsk);
	return buf;
}

static long prctl_set_mm(int opt, unsigned long addr, unsigned long arg4, unsigned long arg5)
{
	(void)addr;
	if (arg5 || (arg4 && (opt != 12 && opt != 14 && opt != 15)))
		return -EINVAL;
	if (!capable(CAP_SYS_RESOURCE))
		return -EPERM;
	// INTERIM (docs/interim.md): address spaces keep no layout fields,
	// saved auxiliary vector or executable file yet.
	return -EINVAL;
}

long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	task_struct *me = current;
	long error = security_task_prctl(option, arg2, arg3, arg4, arg5);
	if (error != -ENOSYS)
		return error;
	error = 0;
	switch (option) {
	case PR_SET_PDEATHSIG:
		if (!valid_signal(arg2))
			return -EINVAL;
		me->pdeath_signal = static_cast<int>(arg2);
		break;
	case PR_GET_PDEATHSIG:
		error = put_user(me->pdeath_signal, user_ptr<int>::from_addr(arg2));
		break;
	case PR_GET_DUMPABLE:
		error = me->mm ? get_dumpable(me->mm) : 0;
		break;
	case PR_SET_DUMPABLE:
		if (arg2 != 0 && arg2 != 1)
			return -EINVAL;
		if (me->mm)
			set_dumpable(me->mm, static_cast<int>(arg2));
		break;
	case PR_GET_TIMING:
		error = PR_TIMING_STATISTICAL;
		break;
	case PR_SET_TIMING:
		if (arg2 != PR_TIMING_STATISTICAL)
			error = -EINVAL;
		break;
	case PR_SET_NAME: {
		char comm[TASK_COMM_LEN] = {};
		if (strncpy_from_user(comm, user_ptr<const char>::from_addr(arg2), sizeof(comm) - 1) < 0)
			return -EFAULT;
		comm[sizeof(comm) - 1] = 0;
		__set_task_comm(me, comm);
		break;
	}
	case PR_GET_NAME: {
		char comm[TASK_COMM_LEN];
		__get_task_comm(comm, sizeof(comm), me);
		if (copy_to_user(user_ptr<char>::from_addr(arg2), comm, sizeof(comm)))
			return -EFAULT;
		break;
	}
	case PR_GET_SECCOMP:
		error = me->seccomp_mode;
		break;
	case PR_SET_SECCOMP:
		error = prctl_set_seccomp(arg2, arg3);
		break;
	case PR_GET_TSC:
		error = get_tsc_mode(arg2);
		break;
	case PR_SET_TSC:
		error = set_tsc_mode(static_cast<unsigned>(arg2));
		break;
	case PR_TASK_PERF_EVENTS_DISABLE:
		error = perf_event_task_disable();
		break;
	case PR_TASK_PERF_EVENTS_ENABLE:
		error = perf_event_task_enable();
		break;
	case PR_GET_TIMERSLACK:
		error = static_cast<long>(me->timer_slack_ns);
		break;
	case PR_SET_TIMERSLACK:
		me->timer_slack_ns = arg2 ? arg2 : me->default_timer_slack_ns;
		break;
	case PR_MCE_KILL:
		if (arg4 | arg5)
			return -EINVAL;
		switch (arg2) {
		case PR_MCE_KILL_CLEAR:
			if (arg3 != 0)
				return -EINVAL;
			me->flags &= ~PF_MCE_PROCESS;
			break;
		case PR_MCE_KILL_SET:
			me->flags |= PF_MCE_PROCESS;
			if (arg3 == PR_MCE_KILL_EARLY)
				me->flags |= PF_MCE_EARLY;
			else if (arg3 == PR_MCE_KILL_LATE)
				me->flags &= ~PF_MCE_EARLY;
			else if (arg3 == PR_MCE_KILL_DEFAULT)
				me->flags &= ~(PF_MCE_EARLY | PF_MCE_PROCESS);
			else
				return -EINVAL;
			break;
		default:
			return -EINVAL;
		}
		break;
	case PR_MCE_KILL_GET:
		if (arg2 | arg3 | arg4 | arg5)
			return -EINVAL;
		if (me->flags & PF_MCE_PROCESS)
			error = (me->flags & PF_MCE_EARLY) ? PR_MCE_KILL_EARLY : PR_MCE_KILL_LATE;
		else
			error = PR_MCE_KILL_DEFAULT;
		break;
	case PR_SET_MM:
		error = prctl_set_mm(static_cast<int>(arg2), arg3, arg4, arg5);
		break;
	case PR_SET_CHILD_SUBREAPER:
		me->signal->is_child_subreaper = !!arg2;
		if (arg2)
			walk_process_tree(me, propagate_has_child_subreaper, nullptr);
		break;
	case PR_GET_CHILD_SUBREAPER:
		error = put_user(static_cast<int>(me->signal->is_child_subreaper), user_ptr<int>::from_addr(arg2));
		break;
	case PR_SET_NO_NEW_PRIVS:
		if (arg2 != 1 || arg3 || arg4 || arg5)
			return -EINVAL;
		set_bit(PFA_NO_NEW_PRIVS, &me->atomic_flags);
		break;
	case PR_GET_NO_NEW_PRIVS:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		return task_no_new_privs(me) ? 1 : 0;
	case PR_SET_THP_DISABLE:
		if (arg3 || arg4 || arg5)
			return -EINVAL;
		if (me->mm) {
			// INTERIM (docs/interim.md): no mapping lock to take yet.
			if (arg2)
				set_bit(MMF_DISABLE_THP, &me->mm->flags);
			else
				clear_bit(MMF_DISABLE_THP, &me->mm->flags);
		}
		break;
	case PR_GET_THP_DISABLE:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		error = me->mm && test_bit(MMF_DISABLE_THP, &me->mm->flags);
		break;
	case PR_GET_SPECULATION_CTRL:
		if (arg3 || arg4 || arg5)
			return -EINVAL;
		error = arch_prctl_spec_ctrl_get(me, arg2);
		break;
	case PR_SET_SPECULATION_CTRL:
		if (arg4 || arg5)
			return -EINVAL;
		error = arch_prctl_spec_ctrl_set(me, arg2, arg3);
		break;
	default:
		error = -EINVAL;
		break;
	}
	return error;
}

// Only the native execution domain exists; the word is kept as given.
long sys_personality(unsigned int personality)
{
	unsigned int old = current->personality;
	if (personality != 0xffffffff)
		current->personality = personality;
	return old;
}

// The /proc/execdomains body: the one native domain. INTERIM
// (docs/interim.md): written into a buffer; no procfs file
// (proc_execdomains_init) shows it yet.
int execdomains_proc_show(seq_buf *m, void *)
{
	seq_buf_puts(m, "0-0\tKorva           \t[kernel]\n");
	return 0;
}

#define BOTH(name, fn) SYSCALL_WRAPPER_64(name, fn) SYSCALL_WRAPPER_IA32(name, fn)
BOTH(prctl, sys_prctl)
BOTH(personality, sys_personality)
