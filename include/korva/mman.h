#pragma once
// Committed virtual memory and the overcommit policies.
#include <korva/percpu_counter.h>
#include <korva/sysctl.h>
#include <korva/types.h>

constexpr int OVERCOMMIT_GUESS = 0, OVERCOMMIT_ALWAYS = 1, OVERCOMMIT_NEVER = 2;

extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
extern unsigned long sysctl_user_reserve_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
extern percpu_counter vm_committed_as;
extern ctl_table overcommit_sysctls[];

// Sets up vm_committed_as; 0 or -ENOMEM.
int vm_commit_init(void);
struct mm_struct;
// Charges pages to the committed total: 0, or -ENOMEM (nothing charged)
// when the policy refuses them.
int __vm_enough_memory(mm_struct *mm, long pages, int cap_sys_admin);
// The strict policy's limit, in pages.
unsigned long vm_commit_limit(void);
unsigned long vm_memory_committed(void);
proc_handler overcommit_ratio_handler;
proc_handler overcommit_kbytes_handler;
