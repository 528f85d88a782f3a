// What the mapping layer reaches of the machine on the host: all page-table
// bits supported, no vsyscall page, no profiling.
#include <korva/mmap.h>
#include <korva/types.h>

u64 __supported_pte_mask = ~0ull;
vm_area_struct *get_gate_vma(mm_struct *) { return nullptr; }
void profile_munmap(unsigned long) {}
