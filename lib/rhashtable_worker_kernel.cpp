// INTERIM (docs/interim.md): the thread that runs queued resizes of every
// resizable hash table until the system work queue exists.
#include <korva/wait.h>

#include <korva/init.h>
#include <korva/rhashtable.h>
#include <korva/sched.h>
#include <korva/string.h>

static DECLARE_WAIT_QUEUE_HEAD(rht_worker_wait);
static unsigned long rht_worker_kicks;

void rht_worker_kick()
{
	__atomic_add_fetch(&rht_worker_kicks, 1, __ATOMIC_RELEASE);
	wake_up(&rht_worker_wait);
}

static int rht_worker_thread(void *)
{
	strscpy(current->comm, "rht_worker", sizeof(current->comm));
	unsigned long seen = 0;
	for (;;) {
		wait_event(rht_worker_wait, __atomic_load_n(&rht_worker_kicks, __ATOMIC_ACQUIRE) != seen);
		seen = __atomic_load_n(&rht_worker_kicks, __ATOMIC_ACQUIRE);
		rht_run_deferred_interim();
	}
	return 0;
}

static int __init rht_worker_init()
{
	int pid = kernel_thread(rht_worker_thread, nullptr, CLONE_FS | CLONE_FILES);
	return pid < 0 ? pid : 0;
}
core_initcall(rht_worker_init);
