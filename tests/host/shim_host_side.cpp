// The host C library side of the test shim.
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" void korva_host_write(const char *text, unsigned long n)
{
	fwrite(text, 1, n, stdout);
	fflush(stdout);
}
extern "C" void korva_host_abort(void) { abort(); }

#include <sys/wait.h>
// Runs fn in a child process: true when it ended by a signal (a bug trap
// aborts), false when fn returned.
extern "C" bool korva_host_dies(void (*fn)(void *), void *arg)
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		fn(arg);
		_exit(0);
	}
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return false;
	return WIFSIGNALED(status);
}
// kmalloc's caches for multiples of a cache line hand out line-aligned
// objects; callers that pad records to a line rely on it.
extern "C" void *korva_host_malloc(unsigned long n)
{
	if (n >= 64 && n % 64 == 0)
		return aligned_alloc(64, n);
	return malloc(n);
}
extern "C" void korva_host_free(void *p) { free(p); }
extern "C" unsigned long korva_host_malloc_size(void *p) { return malloc_usable_size(p); }

#include <pthread.h>
#include <sched.h>
// Lets another thread run: tests stand in for preemption with it.
extern "C" void korva_host_yield(void) { sched_yield(); }
struct korva_thread_arg {
	unsigned int index;
	void (*fn)(unsigned int, void *);
	void *arg;
};
static void *korva_thread_main(void *p)
{
	korva_thread_arg *a = static_cast<korva_thread_arg *>(p);
	a->fn(a->index, a->arg);
	return nullptr;
}
extern "C" void korva_host_run_threads(unsigned int n, void (*fn)(unsigned int, void *), void *arg)
{
	pthread_t *threads = static_cast<pthread_t *>(calloc(n, sizeof(pthread_t)));
	korva_thread_arg *args = static_cast<korva_thread_arg *>(calloc(n, sizeof(korva_thread_arg)));
	for (unsigned int i = 0; i < n; i++) {
		args[i] = {i, fn, arg};
		if (pthread_create(&threads[i], nullptr, korva_thread_main, &args[i]))
			abort();
	}
	for (unsigned int i = 0; i < n; i++)
		pthread_join(threads[i], nullptr);
	free(threads);
	free(args);
}

// Parking of host threads that stand in for sleeping tasks: one lock and
// one condition for all, since tests have few threads.
static pthread_mutex_t korva_park_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t korva_park_cond = PTHREAD_COND_INITIALIZER;
extern "C" void korva_host_wait_while_nonzero(volatile long *word)
{
	pthread_mutex_lock(&korva_park_lock);
	while (__atomic_load_n(word, __ATOMIC_ACQUIRE) != 0)
		pthread_cond_wait(&korva_park_cond, &korva_park_lock);
	pthread_mutex_unlock(&korva_park_lock);
}
extern "C" void korva_host_wake_all(void)
{
	pthread_mutex_lock(&korva_park_lock);
	pthread_cond_broadcast(&korva_park_cond);
	pthread_mutex_unlock(&korva_park_lock);
}
struct korva_detached_arg {
	void (*fn)(void *);
	void *arg;
};
static void *korva_detached_main(void *p)
{
	korva_detached_arg a = *static_cast<korva_detached_arg *>(p);
	free(p);
	a.fn(a.arg);
	return nullptr;
}
extern "C" void korva_host_start_detached(void (*fn)(void *), void *arg)
{
	korva_detached_arg *a = static_cast<korva_detached_arg *>(malloc(sizeof(*a)));
	*a = {fn, arg};
	pthread_t t;
	if (pthread_create(&t, nullptr, korva_detached_main, a) || pthread_detach(t))
		abort();
}

// A page followed by a PROT_NONE guard page, for tests that must fault on a
// read past a page end; made once and reused.
#include <sys/mman.h>
extern "C" char *korva_host_guarded_page(void)
{
	static char *page;
	if (!page) {
		long size = sysconf(_SC_PAGESIZE);
		void *p = mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED || mprotect(static_cast<char *>(p) + size, size, PROT_NONE))
			abort();
		page = static_cast<char *>(p);
	}
	return page;
}

// Files for host tests whose output an outside tool reads back.
extern "C" int korva_host_write_file(const char *path, const char *data, unsigned long n)
{
	FILE *f = fopen(path, "wb");
	if (!f)
		return -1;
	size_t done = fwrite(data, 1, n, f);
	return fclose(f) == 0 && done == n ? 0 : -1;
}
extern "C" const char *korva_host_getenv(const char *name) { return getenv(name); }
