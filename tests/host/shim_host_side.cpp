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
