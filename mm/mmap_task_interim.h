#pragma once
// INTERIM (docs/interim.md): what the mapping layer reads of the calling
// task until the task records carry it (M1-01: resource limits,
// capabilities, personality; 32-bit system calls of subsystem 3). The weak
// forms in mmap_interim.cpp answer for a 64-bit task with default limits.
#include <korva/sched.h>

constexpr int CAP_IPC_LOCK = 14, CAP_SYS_RAWIO = 17;
constexpr unsigned RLIMIT_DATA = 2, RLIMIT_STACK = 3, RLIMIT_MEMLOCK = 8, RLIMIT_AS = 9;
constexpr unsigned long RLIM_INFINITY = ~0ul;
struct rlimit {
	unsigned long rlim_cur;
	unsigned long rlim_max;
};
unsigned long rlimit(unsigned int limit);
unsigned long rlimit_max(unsigned int limit);

// Personality bits read here.
constexpr unsigned int READ_IMPLIES_EXEC = 0x0400000;
constexpr unsigned int ADDR_COMPAT_LAYOUT = 0x0200000;
constexpr unsigned int ADDR_LIMIT_3GB = 0x8000000;
unsigned int current_personality_interim(void);
// The task's mappings are randomised (set by the loader).
constexpr unsigned int PF_RANDOMIZE = 0x00400000;
bool current_randomized_interim(void);
// The task's heap start was randomised (set by the loader).
bool current_brk_randomized_interim(void);
bool in_compat_syscall(void);
// The task is a 32-bit one (its address space top).
bool test_thread_flag_ia32_interim(void);
extern struct rlimit mmap_rlimits_interim[16];
