#pragma once
// Notifier chains: priority-ordered callbacks run when an event happens.
#include <korva/errno.h>
#include <korva/mutex.h>
#include <korva/rwlock.h>
#include <korva/spinlock.h>
#include <korva/types.h>

struct notifier_block;
typedef int (*notifier_fn_t)(notifier_block *nb, unsigned long action, void *data);

struct notifier_block {
	notifier_fn_t notifier_call;
	notifier_block *next;
	int priority;
};

struct atomic_notifier_head {
	spinlock_t lock;
	notifier_block *head;
};

// Walkers share the semaphore; changes take it for writing.
struct blocking_notifier_head {
	rw_semaphore rwsem;
	notifier_block *head;
};

struct raw_notifier_head {
	notifier_block *head;
};

#define ATOMIC_NOTIFIER_HEAD(name) atomic_notifier_head name = {__SPIN_LOCK_UNLOCKED(name.lock), nullptr}
#define BLOCKING_NOTIFIER_HEAD(name) blocking_notifier_head name = {__RWSEM_INITIALIZER(name.rwsem), nullptr}
#define RAW_NOTIFIER_HEAD(name) raw_notifier_head name = {nullptr}

constexpr int NOTIFY_DONE = 0x0000;
constexpr int NOTIFY_OK = 0x0001;
constexpr int NOTIFY_STOP_MASK = 0x8000;
constexpr int NOTIFY_BAD = NOTIFY_STOP_MASK | 0x0002;
constexpr int NOTIFY_STOP = NOTIFY_OK | NOTIFY_STOP_MASK;
// The names the chain documentation uses.
constexpr int NOTIFIER_DONE = NOTIFY_DONE, NOTIFIER_OK = NOTIFY_OK, NOTIFIER_STOP = NOTIFY_STOP,
	      NOTIFIER_BAD = NOTIFY_BAD, NOTIFIER_STOP_MASK = NOTIFY_STOP_MASK;

// An error travels through a chain with the stop bit set.
inline int notifier_from_errno(int err)
{
	if (err)
		return NOTIFY_STOP_MASK | (NOTIFY_OK - err);
	return NOTIFY_OK;
}

inline int notifier_to_errno(int ret)
{
	ret &= ~NOTIFY_STOP_MASK;
	return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

int atomic_notifier_chain_register(atomic_notifier_head *nh, notifier_block *nb);
int atomic_notifier_chain_unregister(atomic_notifier_head *nh, notifier_block *nb);
int __atomic_notifier_call_chain(atomic_notifier_head *nh, unsigned long val, void *v,
				 int nr_to_call, int *nr_calls);
int atomic_notifier_call_chain(atomic_notifier_head *nh, unsigned long val, void *v);

int blocking_notifier_chain_register(blocking_notifier_head *nh, notifier_block *nb);
int blocking_notifier_chain_cond_register(blocking_notifier_head *nh, notifier_block *nb);
int blocking_notifier_chain_unregister(blocking_notifier_head *nh, notifier_block *nb);
int __blocking_notifier_call_chain(blocking_notifier_head *nh, unsigned long val, void *v,
				   int nr_to_call, int *nr_calls);
int blocking_notifier_call_chain(blocking_notifier_head *nh, unsigned long val, void *v);

int raw_notifier_chain_register(raw_notifier_head *nh, notifier_block *nb);
int raw_notifier_chain_unregister(raw_notifier_head *nh, notifier_block *nb);
int __raw_notifier_call_chain(raw_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
			      int *nr_calls);
int raw_notifier_call_chain(raw_notifier_head *nh, unsigned long val, void *v);

// The die chain: traps and oopses, for debuggers and monitors.
struct pt_regs;
struct die_args {
	pt_regs *regs;
	const char *str;
	long err;
	int trapnr;
	int signr;
};
enum die_val {
	DIE_OOPS = 1,
	DIE_INT3,
	DIE_DEBUG,
	DIE_PANIC,
	DIE_NMI,
	DIE_DIE,
	DIE_KERNELDEBUG,
	DIE_TRAP,
	DIE_GPF,
	DIE_CALL,
	DIE_PAGE_FAULT,
	DIE_NMIUNKNOWN,
};
int register_die_notifier(notifier_block *nb);
int unregister_die_notifier(notifier_block *nb);
int notify_die(die_val val, const char *str, pt_regs *regs, long err, int trap, int sig);

extern atomic_notifier_head panic_notifier_list;
