#pragma once
// The processor-specific half of a task: what a switch saves and restores.
#include <asm/desc_defs.h>
#include <asm/fpu/types.h>
#include <korva/types.h>

struct perf_event;

struct thread_struct {
	desc_struct tls_array[3];
	unsigned long sp;
	unsigned short es, ds, fsindex, gsindex;
	unsigned long fsbase, gsbase;
	perf_event *ptrace_bps[4];
	unsigned long debugreg6;
	unsigned long ptrace_dr7;
	unsigned long cr2, trap_nr, error_code;
	unsigned long *io_bitmap_ptr;
	unsigned long iopl;
	u32 io_bitmap_max;
	unsigned long addr_limit;
	unsigned int sig_on_uaccess_err : 1;
	unsigned int uaccess_err : 1;
	alignas(64) struct fpu fpu;
};

// What the switch leaves on a switched-out task's stack, lowest address first.
struct inactive_task_frame {
	unsigned long flags;
	unsigned long r15, r14, r13, r12, bx, bp;
	unsigned long ret_addr;
};
static_assert(sizeof(inactive_task_frame) == 64);
