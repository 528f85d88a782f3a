#pragma once
// FPU context management: saving, restoring and switching a thread's
// register state. Everything here that touches the registers runs with
// preemption disabled.
#include <asm/fpu/types.h>
#include <korva/percpu.h>

// Floating-point si_code values.
constexpr int FPE_FLTDIV = 3;
constexpr int FPE_FLTOVF = 4;
constexpr int FPE_FLTUND = 5;
constexpr int FPE_FLTRES = 6;
constexpr int FPE_FLTINV = 7;

DECLARE_PER_CPU(fpu *, fpu_fpregs_owner_ctx);
DECLARE_PER_CPU(bool, in_kernel_fpu);

extern u32 mxcsr_feature_mask;
extern int arch_task_struct_size;

int fpu__exception_code(fpu *fpu, int trap_nr);

void fpu__init_cpu(void);
void fpu__init_system(void);
void fpu__init_cpu_xstate(void);
void fpu__xstate_clear_all_cpu_caps(void);
void fpu__resume_cpu(void);

void fpu__initialize(fpu *fpu);
void fpu__save(fpu *fpu);
void fpu__restore(fpu *fpu);
int fpu__copy(fpu *dst_fpu, fpu *src_fpu);
void fpu__drop(fpu *fpu);
void fpu__clear(fpu *fpu);
void fpu__prepare_read(fpu *fpu);
void fpu__prepare_write(fpu *fpu);
void fpu__init_check_bugs(void);
void kernel_fpu_resched(void);
struct task_struct;
int arch_set_user_pkey_access(task_struct *tsk, int pkey, unsigned long init_val);

// Save into / load from a state record with the boot processor's best form.
void copy_fpregs_to_fpstate(fpu *fpu);
void copy_kernel_to_fpregs(union fpregs_state *fpstate);

// The context-switch halves: switch-out saves the outgoing thread's
// registers, switch-in loads the incoming thread's unless they are still
// live on this processor.
void switch_fpu_prepare(fpu *old_fpu, int cpu);
void switch_fpu_finish(fpu *new_fpu, int cpu);

inline bool fpregs_state_valid(fpu *fpu, unsigned int cpu)
{
	return fpu == this_cpu_read(fpu_fpregs_owner_ctx) && cpu == fpu->last_cpu;
}

// The running thread's FPU record.
fpu *current_fpu(void);
