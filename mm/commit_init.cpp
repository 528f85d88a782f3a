// The committed-memory counter needs the per-CPU allocator.
#include <korva/init.h>
#include <korva/mman.h>

static int __init vm_commit_initcall(void) { return vm_commit_init(); }
core_initcall(vm_commit_initcall);
