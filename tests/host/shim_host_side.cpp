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
