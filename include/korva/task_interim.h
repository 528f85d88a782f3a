#pragma once
// INTERIM (docs/interim.md): there are no tasks yet. The few per-task fields
// that library code reads (the user address limit and user-access error flag
// of the thread state, the page-fault-disabled count of the task) belong to
// the one flow of control and live here until the task and thread records
// (subsystems 10, 9 and 3) replace them.
#include <korva/sched/wake_q.h>
#include <korva/types.h>

struct mm_segment_t {
	unsigned long seg;
};

struct interim_task {
	mm_segment_t addr_limit;
	int uaccess_err;
	int pagefault_disabled;
};

// Start-up runs as a kernel thread: its address limit is the kernel's.
inline constinit interim_task boot_task = {{~0ul}, 0, 0};

inline void pagefault_disable() { boot_task.pagefault_disabled++; }
inline void pagefault_enable() { boot_task.pagefault_disabled--; }
inline bool pagefault_disabled() { return boot_task.pagefault_disabled != 0; }
