// The committed-memory counter needs the per-CPU allocator.
#include <korva/init.h>
#include <korva/mmap.h>

// INTERIM (docs/interim.md): set up from an initcall until the task
// caches' start-up step (proc_caches_init, M1-01) calls mmap_init.
static int __init vm_commit_initcall(void)
{
	mmap_init();
	return 0;
}
core_initcall(vm_commit_initcall);
