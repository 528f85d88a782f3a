// Supplementary groups: a sorted, shared list installed with new
// credentials, and the membership tests of permission checks.
#include <korva/cred.h>
#include <korva/errno.h>
#include <korva/sched/task.h>
#include <korva/slab.h>
#include <korva/sort.h>
#include <korva/syscall_wrapper.h>
#include <korva/uaccess.h>
#include <korva/vmalloc.h>

group_info *groups_alloc(int gidsetsize)
{
	size_t size = sizeof(group_info) + sizeof(kgid_t) * static_cast<size_t>(gidsetsize);
	auto *gi = static_cast<group_info *>(kmalloc(size, GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY));
	if (!gi)
		gi = static_cast<group_info *>(vmalloc(size));
	if (!gi)
		return nullptr;
	atomic_set(&gi->usage, 1);
	gi->ngroups = gidsetsize;
	return gi;
}

void groups_free(group_info *gi)
{
	if (is_vmalloc_addr(gi))
		vfree(gi);
	else
		kfree(gi);
}

static int gid_cmp(const void *a, const void *b)
{
	u32 x = static_cast<const kgid_t *>(a)->val, y = static_cast<const kgid_t *>(b)->val;
	return (x > y) - (x < y);
}

void groups_sort(group_info *gi) { sort(gi->gid, static_cast<size_t>(gi->ngroups), sizeof(kgid_t), gid_cmp, nullptr); }

int groups_search(const group_info *gi, kgid_t grp)
{
	if (!gi)
		return 0;
	unsigned left = 0, right = static_cast<unsigned>(gi->ngroups);
	while (left < right) {
		unsigned mid = (left + right) / 2;
		if (grp.val > gi->gid[mid].val)
			left = mid + 1;
		else if (grp.val < gi->gid[mid].val)
			right = mid;
		else
			return 1;
	}
	return 0;
}

int set_groups(cred *n, group_info *gi)
{
	put_group_info(n->group_info);
	get_group_info(gi);
	n->group_info = gi;
	return 0;
}

int set_current_groups(group_info *gi)
{
	cred *n = prepare_creds();
	if (!n)
		return -ENOMEM;
	set_groups(n, gi);
	return commit_creds(n);
}

static int groups_to_user(user_ptr<u32> list, const group_info *gi)
{
	user_namespace *ns = current_user_ns();
	for (int i = 0; i < gi->ngroups; i++)
		if (put_user(from_kgid_munged(ns, gi->gid[i]), list + i))
			return -EFAULT;
	return 0;
}

static int groups_from_user(group_info *gi, user_ptr<const u32> list)
{
	user_namespace *ns = current_user_ns();
	for (int i = 0; i < gi->ngroups; i++) {
		u32 gid;
		if (get_user(gid, list + i))
			return -EFAULT;
		kgid_t kgid = make_kgid(ns, gid);
		if (!gid_valid(kgid))
			return -EINVAL;
		gi->gid[i] = kgid;
	}
	return 0;
}

long sys_getgroups(int gidsetsize, user_ptr<u32> grouplist)
{
	if (gidsetsize < 0)
		return -EINVAL;
	const cred *c = current_cred();
	int i = c->group_info->ngroups;
	if (gidsetsize) {
		if (i > gidsetsize)
			return -EINVAL;
		if (groups_to_user(grouplist, c->group_info))
			return -EFAULT;
	}
	return i;
}

bool may_setgroups(void)
{
	user_namespace *user_ns = current_user_ns();
	return ns_capable(user_ns, CAP_SETGID) && userns_may_setgroups(user_ns);
}

long sys_setgroups(int gidsetsize, user_ptr<const u32> grouplist)
{
	if (!may_setgroups())
		return -EPERM;
	if (static_cast<unsigned>(gidsetsize) > NGROUPS_MAX)
		return -EINVAL;
	group_info *gi = groups_alloc(gidsetsize);
	if (!gi)
		return -ENOMEM;
	int retval = groups_from_user(gi, grouplist);
	if (retval) {
		put_group_info(gi);
		return retval;
	}
	groups_sort(gi);
	retval = set_current_groups(gi);
	put_group_info(gi);
	return retval;
}

int in_group_p(kgid_t grp)
{
	const cred *c = current_cred();
	return gid_eq(grp, c->fsgid) || groups_search(c->group_info, grp);
}

int in_egroup_p(kgid_t grp)
{
	const cred *c = current_cred();
	return gid_eq(grp, c->egid) || groups_search(c->group_info, grp);
}

SYSCALL_WRAPPER_64(getgroups, sys_getgroups)
SYSCALL_WRAPPER_IA32(getgroups, sys_getgroups)
SYSCALL_WRAPPER_64(setgroups, sys_setgroups)
SYSCALL_WRAPPER_IA32(setgroups, sys_setgroups)
