#pragma once
// Panic, oops bracketing and the taint mask.
#include <korva/atomic.h>
#include <korva/printk.h>
#include <korva/types.h>

constexpr unsigned TAINT_PROPRIETARY_MODULE = 0;
constexpr unsigned TAINT_FORCED_MODULE = 1;
constexpr unsigned TAINT_CPU_OUT_OF_SPEC = 2;
constexpr unsigned TAINT_FORCED_RMMOD = 3;
constexpr unsigned TAINT_MACHINE_CHECK = 4;
constexpr unsigned TAINT_BAD_PAGE = 5;
constexpr unsigned TAINT_USER = 6;
constexpr unsigned TAINT_DIE = 7;
constexpr unsigned TAINT_OVERRIDDEN_ACPI_TABLE = 8;
// TAINT_WARN (9) is in korva/bug.h.
constexpr unsigned TAINT_CRAP = 10;
constexpr unsigned TAINT_FIRMWARE_WORKAROUND = 11;
constexpr unsigned TAINT_OOT_MODULE = 12;
constexpr unsigned TAINT_UNSIGNED_MODULE = 13;
constexpr unsigned TAINT_SOFTLOCKUP = 14;
constexpr unsigned TAINT_LIVEPATCH = 15;
constexpr unsigned TAINT_AUX = 16;
constexpr unsigned TAINT_RANDSTRUCT = 17;
constexpr unsigned TAINT_FLAGS_COUNT = 18;

constexpr bool LOCKDEP_STILL_OK = false;
constexpr bool LOCKDEP_NOW_UNRELIABLE = true;

struct taint_flag {
	char c_true;
	char c_false;
	bool module;
};
extern const taint_flag taint_flags[TAINT_FLAGS_COUNT];

extern unsigned long tainted_mask;
extern int panic_timeout;
extern int panic_on_oops;
extern int panic_on_warn;
extern int pause_on_oops;
extern bool crash_kexec_post_notifiers;
extern atomic_t panic_cpu;
constexpr int PANIC_CPU_INVALID = -1;
extern long (*panic_blink)(int state);
extern int debug_locks;
extern int debug_locks_silent;

void add_taint(unsigned flag, bool lockdep_ok);
void add_taint(unsigned flag);
int test_taint(unsigned flag);
unsigned long get_taint(void);
const char *print_tainted(void);
struct pt_regs;
void nmi_panic(pt_regs *regs, const char *msg);
void oops_enter(void);
void oops_exit(void);
bool oops_may_print(void);
void print_oops_end_marker(void);
int debug_locks_off(void);
void bust_spinlocks(int yes);
