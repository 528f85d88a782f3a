#pragma once
// Page-table isolation: while user code runs, the processor uses the user
// half of the 8 KiB top-level table, which maps user memory and only the
// kernel mappings needed to enter and leave the kernel.
#include <korva/types.h>

enum pti_mode { PTI_AUTO = 0, PTI_FORCE_OFF = 1, PTI_FORCE_ON = 2 };

// The start-up decision: the mode, whether the feature is turned on, and
// the reason to log after "Kernel/User page tables isolation: " (null when
// nothing is logged).
struct pti_choice {
	pti_mode mode;
	bool enable;
	const char *reason;
};
pti_choice pti_choose(const char *cmdline, bool insecure, bool xen_pv, bool mitigations_off);

// The entry to store in the kernel's table when pgd is written at pgdp, a
// slot of an 8 KiB table pair: user-half slots are mirrored into the user
// table, and with no-execute support the kernel's copy of user memory is
// not executable.
u64 pti_user_pgtbl_entry(u64 *pgdp, u64 pgd, bool nx_supported);

extern enum pti_mode pti_mode;
extern "C" u64 init_top_pgt_user[512];

void pti_check_boottime_disable(void);
void pti_init(void);
void pti_finalize(void);
u64 __pti_set_user_pgtbl(u64 *pgdp, u64 pgd);
// Writes a top-level entry, keeping the user half in step.
void set_pgd(u64 *pgdp, u64 pgd);
u64 *pti_user_pagetable_walk_p4d(unsigned long address);
u64 *pti_user_pagetable_walk_pmd(unsigned long address);
void pti_clone_pgtable(unsigned long start, unsigned long end);
