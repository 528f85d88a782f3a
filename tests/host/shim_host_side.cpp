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
extern "C" void *korva_host_malloc(unsigned long n) { return malloc(n); }
extern "C" void korva_host_free(void *p) { free(p); }
extern "C" unsigned long korva_host_malloc_size(void *p) { return malloc_usable_size(p); }

#include <pthread.h>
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
