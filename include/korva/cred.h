#pragma once
// Credentials: the identities and capabilities a task acts with. Records are
// copy-on-write: once installed in a task a record never changes; a change
// is prepare_creds, edit, commit_creds (or abort_creds).
#include <korva/atomic.h>
#include <korva/rcu_types.h>
#include <korva/refcount.h>
#include <korva/types.h>

struct task_struct;
struct key;
struct inode;

struct kuid_t {
	u32 val;
};
struct kgid_t {
	u32 val;
};
constexpr kuid_t GLOBAL_ROOT_UID = {0};
constexpr kgid_t GLOBAL_ROOT_GID = {0};
constexpr kuid_t INVALID_UID = {~0u};
constexpr kgid_t INVALID_GID = {~0u};
constexpr bool uid_eq(kuid_t a, kuid_t b) { return a.val == b.val; }
constexpr bool gid_eq(kgid_t a, kgid_t b) { return a.val == b.val; }
constexpr bool uid_valid(kuid_t u) { return u.val != ~0u; }
constexpr bool gid_valid(kgid_t g) { return g.val != ~0u; }
constexpr u32 overflowuid = 65534, overflowgid = 65534;

// Capabilities: 38 of them, number n is bit n%32 of word n/32.
constexpr int CAP_CHOWN = 0, CAP_KILL = 5, CAP_SETGID = 6, CAP_SETUID = 7, CAP_SETPCAP = 8,
	      CAP_SYS_PTRACE = 19, CAP_SYSLOG = 34, CAP_LAST_CAP = 37;
constexpr int CAP_SYS_RESOURCE = 24;
constexpr int _KERNEL_CAPABILITY_U32S = 2;
struct kernel_cap_t {
	u32 cap[_KERNEL_CAPABILITY_U32S];
};
constexpr kernel_cap_t CAP_EMPTY_SET = {{0, 0}};
constexpr kernel_cap_t CAP_FULL_SET = {{~0u, (1u << (CAP_LAST_CAP - 31)) - 1}};
constexpr bool cap_raised(kernel_cap_t c, int flag) { return (c.cap[flag / 32] >> (flag % 32)) & 1; }
inline void cap_raise(kernel_cap_t &c, int flag) { c.cap[flag / 32] |= 1u << (flag % 32); }
inline void cap_lower(kernel_cap_t &c, int flag) { c.cap[flag / 32] &= ~(1u << (flag % 32)); }
constexpr bool cap_issubset(kernel_cap_t a, kernel_cap_t set)
{
	return !(a.cap[0] & ~set.cap[0]) && !(a.cap[1] & ~set.cap[1]);
}
constexpr kernel_cap_t cap_combine(kernel_cap_t a, kernel_cap_t b)
{
	return {{a.cap[0] | b.cap[0], a.cap[1] | b.cap[1]}};
}
constexpr kernel_cap_t cap_intersect(kernel_cap_t a, kernel_cap_t b)
{
	return {{a.cap[0] & b.cap[0], a.cap[1] & b.cap[1]}};
}

// Per-user accounting record (the real uid's).
struct user_struct {
	refcount_t __count;
	atomic_t processes;
	atomic_t sigpending;
	kuid_t uid;
	struct user_struct *next; // in the per-user list
};
extern user_struct root_user;
user_struct *alloc_uid(kuid_t uid);
user_struct *find_user(kuid_t uid);
void free_uid(user_struct *up);
inline user_struct *get_uid(user_struct *u)
{
	refcount_inc(&u->__count);
	return u;
}

// The user namespace the IDs count in: only the initial one exists, with
// the identity map.
struct user_namespace {
	atomic_t count;
	int level;
	user_namespace *parent;
	kuid_t owner;
	kgid_t group;
	bool setgroups_allowed;
};
extern user_namespace init_user_ns;
inline user_namespace *get_user_ns(user_namespace *ns)
{
	if (ns)
		atomic_inc(&ns->count);
	return ns;
}
void put_user_ns(user_namespace *ns);
kuid_t make_kuid(user_namespace *ns, u32 uid);
kgid_t make_kgid(user_namespace *ns, u32 gid);
u32 from_kuid(user_namespace *ns, kuid_t uid);
u32 from_kgid(user_namespace *ns, kgid_t gid);
u32 from_kuid_munged(user_namespace *ns, kuid_t uid);
u32 from_kgid_munged(user_namespace *ns, kgid_t gid);
bool kuid_has_mapping(user_namespace *ns, kuid_t uid);
bool kgid_has_mapping(user_namespace *ns, kgid_t gid);
bool userns_may_setgroups(const user_namespace *ns);

// Supplementary groups, sorted once installed.
struct group_info {
	atomic_t usage;
	int ngroups;
	kgid_t gid[];
};
constexpr int NGROUPS_MAX = 65536;
extern group_info init_groups;
group_info *groups_alloc(int gidsetsize);
void groups_free(group_info *gi);
void groups_sort(group_info *gi);
int groups_search(const group_info *gi, kgid_t grp);
inline group_info *get_group_info(group_info *gi)
{
	atomic_inc(&gi->usage);
	return gi;
}
inline void put_group_info(group_info *gi)
{
	if (atomic_dec_and_test(&gi->usage))
		groups_free(gi);
}

struct cred {
	atomic_t usage;
	kuid_t uid;
	kgid_t gid;
	kuid_t suid;
	kgid_t sgid;
	kuid_t euid;
	kgid_t egid;
	kuid_t fsuid;
	kgid_t fsgid;
	unsigned securebits;
	kernel_cap_t cap_inheritable;
	kernel_cap_t cap_permitted;
	kernel_cap_t cap_effective;
	kernel_cap_t cap_bset;
	kernel_cap_t cap_ambient;
	unsigned char jit_keyring;
	key *session_keyring;
	key *process_keyring;
	key *thread_keyring;
	key *request_key_auth;
	void *security;
	user_struct *user;
	user_namespace *user_ns;
	struct group_info *group_info;
	union {
		int non_rcu;
		rcu_head rcu;
	};
};

extern cred init_cred;

void cred_init(void);
cred *prepare_creds(void);
cred *prepare_exec_creds(void);
int commit_creds(cred *new_cred);
void abort_creds(cred *new_cred);
const cred *override_creds(const cred *new_cred);
void revert_creds(const cred *old);
cred *prepare_kernel_cred(task_struct *daemon);
cred *cred_alloc_blank(void);
int copy_creds(task_struct *p, unsigned long clone_flags);
void exit_creds(task_struct *tsk);
const cred *get_task_cred(task_struct *task);
void __put_cred(cred *c);
int set_security_override(cred *new_cred, u32 secid);
int set_security_override_from_ctx(cred *new_cred, const char *secctx);
int set_groups(cred *new_cred, group_info *gi);
int set_current_groups(group_info *gi);
bool may_setgroups(void);
int in_group_p(kgid_t grp);
int in_egroup_p(kgid_t grp);

inline cred *get_new_cred(cred *c)
{
	atomic_inc(&c->usage);
	return c;
}
inline const cred *get_cred(const cred *c)
{
	cred *nc = const_cast<cred *>(c);
	nc->non_rcu = 0;
	return get_new_cred(nc);
}
inline void put_cred(const cred *c)
{
	cred *nc = const_cast<cred *>(c);
	if (atomic_dec_and_test(&nc->usage))
		__put_cred(nc);
}

// Set by a privileged task only; dumpability applied when IDs change.
extern int suid_dumpable;

// Credentials of the running task.
const cred *current_cred(void);
const cred *current_real_cred(void);
kuid_t current_uid(void);
kgid_t current_gid(void);
kuid_t current_euid(void);
kgid_t current_egid(void);
kuid_t current_fsuid(void);
kgid_t current_fsgid(void);
user_namespace *current_user_ns(void);
const cred *__task_cred(const task_struct *t);
kuid_t task_uid(task_struct *t);
kuid_t task_euid(task_struct *t);

// Capability checks.
bool capable(int cap);
bool ns_capable(user_namespace *ns, int cap);
bool ns_capable_noaudit(user_namespace *ns, int cap);
bool has_ns_capability(task_struct *t, user_namespace *ns, int cap);
bool has_capability(task_struct *t, int cap);
bool has_ns_capability_noaudit(task_struct *t, user_namespace *ns, int cap);
bool has_capability_noaudit(task_struct *t, int cap);
bool ptracer_capable(task_struct *tsk, user_namespace *ns);
extern int file_caps_enabled;

// Security-module hooks of credential changes (least forms until the
// security framework exists).
constexpr unsigned CAP_OPT_NONE = 0, CAP_OPT_NOAUDIT = 2;
int security_capable(const cred *c, user_namespace *ns, int cap, unsigned opts);
int security_prepare_creds(cred *new_cred, const cred *old, gfp_t gfp);
void security_cred_free(cred *c);
int security_cred_alloc_blank(cred *c, gfp_t gfp);
int security_task_fix_setuid(cred *new_cred, const cred *old, int flags);
int security_capget(task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
		    kernel_cap_t *permitted);
int security_capset(cred *new_cred, const cred *old, const kernel_cap_t *effective,
		    const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
int security_kernel_act_as(cred *new_cred, u32 secid);
int security_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid);
int security_kernel_create_files_as(cred *new_cred, inode *inode);
void key_fsuid_changed(cred *new_cred);
void key_fsgid_changed(cred *new_cred);
void key_put(key *k);
key *key_get(key *k);
int install_thread_keyring_to_cred(cred *new_cred);
