// Credential records: every holder counts one reference, private records
// die at once, shared ones after a grace period; a fork shares or copies
// and counts the user's processes.
#include <korva/cred.h>
#include <korva/ktest.h>
#include <korva/rcupdate.h>
#include <korva/sched.h>
#include <korva/string.h>

namespace {
// Host programs' initial task has no credentials of its own.
void ensure_creds()
{
	if (!current->cred)
		current->cred = current->real_cred = get_cred(get_cred(&init_cred));
}
int usage(const cred *c) { return atomic_read(&c->usage); }
} // namespace

KTEST(cred, prepare_abort_and_override_count_references)
{
	ensure_creds();
	const cred *cur = current_cred();
	int cur_usage = usage(cur);
	cred *n = prepare_creds();
	KASSERT_TRUE(n != nullptr);
	KEXPECT_EQ(usage(n), 1);
	KEXPECT_EQ(usage(cur), cur_usage);
	// A group list of the record's own, with one more reference held here.
	group_info *gi = groups_alloc(0);
	set_groups(n, gi);
	KEXPECT_EQ(atomic_read(&gi->usage), 2);
	// An override holds the record for the task; reverting lets it go.
	const cred *old = override_creds(n);
	KEXPECT_EQ(old, cur);
	KEXPECT_EQ(current_cred(), n);
	KEXPECT_EQ(usage(n), 2);
	revert_creds(old);
	KEXPECT_EQ(current_cred(), cur);
	KEXPECT_EQ(usage(n), 1);
	// The last put of a record that was seen frees it after a grace period,
	// and with it its references.
	abort_creds(n);
	rcu_barrier();
	KEXPECT_EQ(atomic_read(&gi->usage), 1);
	put_group_info(gi);
	// get_task_cred takes one more on the objective record.
	const cred *t = get_task_cred(current);
	KEXPECT_EQ(usage(t), cur_usage + 1);
	put_cred(t);
	KEXPECT_EQ(usage(cur), cur_usage);
}

KTEST(cred, commit_installs_one_reference_per_pointer)
{
	ensure_creds();
	const cred *old = get_cred(current_cred());
	int old_usage = usage(old);
	cred *n = prepare_creds();
	KASSERT_TRUE(n != nullptr);
	KEXPECT_EQ(commit_creds(n), 0);
	KEXPECT_EQ(current_cred(), n);
	KEXPECT_EQ(current->real_cred, n);
	KEXPECT_EQ(usage(n), 2);
	// The old record lost both task pointers; the test's own is left.
	KEXPECT_EQ(usage(old), old_usage - 2);
	put_cred(old);
}

KTEST(cred, fork_shares_for_threads_and_counts_processes)
{
	ensure_creds();
	static task_struct child;
	const cred *cur = current_cred();
	user_struct *u = cur->user;
	int procs = atomic_read(&u->processes), cur_usage = usage(cur);

	child.cred = child.real_cred = cur;
	KEXPECT_EQ(copy_creds(&child, CLONE_THREAD), 0);
	KEXPECT_EQ(child.cred, cur);
	KEXPECT_EQ(usage(cur), cur_usage + 2);
	KEXPECT_EQ(atomic_read(&u->processes), procs + 1);
	atomic_dec(&u->processes);
	exit_creds(&child);
	KEXPECT_EQ(usage(cur), cur_usage);

	child.cred = child.real_cred = cur;
	KEXPECT_EQ(copy_creds(&child, 0), 0);
	KEXPECT_TRUE(child.cred != cur);
	KEXPECT_EQ(child.cred, child.real_cred);
	KEXPECT_EQ(usage(child.cred), 2);
	KEXPECT_EQ(atomic_read(&u->processes), procs + 1);
	KEXPECT_TRUE(uid_eq(child.cred->euid, cur->euid));
	atomic_dec(&u->processes);
	exit_creds(&child);
	rcu_barrier();
	KEXPECT_EQ(usage(cur), cur_usage);
}
